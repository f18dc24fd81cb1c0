#include <windows.h>

#include "core/fs/download_mark.h"
#include "core/sys/win_error.h"

namespace vantrel::fs {
namespace {

constexpr const char* NO_STREAMS = "the volume keeps no alternate streams";

// Whether the volume that holds `file` says it keeps named streams (NTFS and ReFS do, FAT does
// not).
bool volume_keeps_streams(const std::filesystem::path& file) {
  HANDLE handle = ::CreateFileW(file.c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  DWORD flags = 0;
  const BOOL ok = ::GetVolumeInformationByHandleW(handle, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
  ::CloseHandle(handle);
  return ok && (flags & FILE_NAMED_STREAMS) != 0;
}

// Whether `stream` was made as a folder entry of its own, a file named after the stream, as
// layers that only emulate the system's streams do (Wine's Unix folders): a real stream is no
// entry of its folder.
bool made_as_a_file(const std::filesystem::path& stream) {
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW(stream.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return true;
}

}  // namespace

std::optional<std::string> mark_as_downloaded(const std::filesystem::path& file) {
  if (!volume_keeps_streams(file)) return NO_STREAMS;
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
  if (made_as_a_file(stream)) {
    ::DeleteFileW(stream.c_str());
    return NO_STREAMS;
  }
  if (!ok || written != ZONE_IDENTIFIER_TEXT.size()) {
    ::DeleteFileW(stream.c_str());
    return sys::win_error_text(error);
  }
  return std::nullopt;
}

}  // namespace vantrel::fs
