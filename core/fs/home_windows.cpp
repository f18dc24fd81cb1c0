#include <cstdlib>

#include "core/fs/home.h"

namespace vantrel::fs {

std::filesystem::path home_folder() {
  if (const wchar_t* profile = ::_wgetenv(L"USERPROFILE"); profile != nullptr && *profile != L'\0') return profile;
  const wchar_t* drive = ::_wgetenv(L"HOMEDRIVE");
  const wchar_t* path = ::_wgetenv(L"HOMEPATH");
  if (drive != nullptr && path != nullptr) return std::filesystem::path(drive) / path;
  return std::filesystem::path(L".");
}

}  // namespace vantrel::fs
