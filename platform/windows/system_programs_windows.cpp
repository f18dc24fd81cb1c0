/*
 * Resolves a bare program name to a full path by trying the system folder, then the Windows
 * folder, each read by folder_of.
 */
#include <windows.h>

#include <string>
#include <system_error>

#include "core/errors.h"
#include "platform/windows/system_programs_windows.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {
namespace {

std::filesystem::path folder_of(UINT (*query)(LPWSTR, UINT)) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT n = query(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    // On success n leaves out the terminator; when the buffer is too small, n is the size needed.
    // From the initial 260 characters, an answer of 300 grows the buffer to 301 for the next
    // attempt.
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n + 1);
  }
  return {};
}

// These wrappers give both queries the plain signature folder_of takes; the API functions use the
// WINAPI calling convention.
UINT system_folder(LPWSTR buffer, UINT size) { return GetSystemDirectoryW(buffer, size); }
UINT windows_folder(LPWSTR buffer, UINT size) { return GetWindowsDirectoryW(buffer, size); }

}  // namespace

std::filesystem::path system_program(std::string_view name) {
  std::filesystem::path program(wide(std::string(name)));
  if (program.has_parent_path()) return program;
  if (!program.has_extension()) program += L".exe";
  for (const auto query : {system_folder, windows_folder}) {
    const std::filesystem::path folder = folder_of(query);
    if (folder.empty()) continue;
    std::error_code ec;
    if (std::filesystem::is_regular_file(folder / program, ec)) return folder / program;
  }
  throw OtherError("cannot find " + std::string(name) + " in the system folders");
}

}  // namespace vantrel::platform
