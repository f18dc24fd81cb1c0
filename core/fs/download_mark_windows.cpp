#include <windows.h>

#include "core/fs/download_mark.h"
#include "core/sys/win_error.h"

namespace vantrel::fs {

std::optional<std::string> mark_as_downloaded(const std::filesystem::path& file) {
  // CREATE_NEW: the stream is written for a file just made; one that already carries a mark
  // keeps it.
  const std::filesystem::path stream = zone_identifier_path(file);
  HANDLE handle = ::CreateFileW(stream.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return sys::win_error_text(::GetLastError());
  DWORD written = 0;
  const BOOL ok = ::WriteFile(handle, ZONE_IDENTIFIER_TEXT.data(), static_cast<DWORD>(ZONE_IDENTIFIER_TEXT.size()),
                              &written, nullptr);
  const DWORD error = ::GetLastError();
  ::CloseHandle(handle);
  if (!ok || written != ZONE_IDENTIFIER_TEXT.size()) {
    ::DeleteFileW(stream.c_str());
    return sys::win_error_text(error);
  }
  return std::nullopt;
}

}  // namespace vantrel::fs
