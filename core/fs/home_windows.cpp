/*
 * Reads the wide environment, so names outside the ANSI code page survive, and treats an empty
 * variable like an unset one; the data folder falls back to what home_folder() finds.
 */
#include <cstdlib>
#include <string>

#include "core/errors.h"
#include "core/fs/home.h"

namespace vantrel::fs {

std::optional<std::filesystem::path> home_folder() {
  const auto variable = [](const wchar_t* name) -> std::wstring {
    const wchar_t* value = ::_wgetenv(name);
    return value != nullptr ? value : L"";
  };
  if (const std::wstring profile = variable(L"USERPROFILE"); !profile.empty()) return std::filesystem::path(profile);
  const std::wstring drive = variable(L"HOMEDRIVE");
  const std::wstring path = variable(L"HOMEPATH");
  // HOMEPATH carries no drive, so the two are joined as text: "C:" and "\Users\me" give
  // "C:\Users\me".
  if (!drive.empty() && !path.empty()) return std::filesystem::path(drive + path);
  return std::nullopt;
}

std::filesystem::path local_data_folder() {
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local != nullptr && *local != L'\0') {
    return std::filesystem::path(local);
  }
  if (auto home = home_folder()) return *home;
  throw OtherError("neither LOCALAPPDATA nor a home folder is known");
}

}  // namespace vantrel::fs
