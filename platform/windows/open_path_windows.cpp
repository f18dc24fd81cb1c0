#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>

#include "core/log.h"
#include "platform/app_info.h"
#include "platform/open_path.h"
#include "platform/windows/system_programs_windows.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {
namespace {

// Starts explorer by its full path with `argument` as its one parameter string: explorer parses
// its own command line, so the argument is built and checked by the caller rather than quoted by
// the runtime's rules. Nothing when explorer could not be found; else ShellExecute's answer
// (above 32 on success).
std::optional<INT_PTR> run_explorer(const std::string& argument) {
  std::filesystem::path explorer;
  try {
    explorer = system_program("explorer.exe");
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").debug("%s", e.what());
    return std::nullopt;
  }
  const std::wstring parameters = wide(argument);
  return reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", explorer.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL));
}

}  // namespace

void _open_path(const std::filesystem::path& path) {
  // ShellExecute answers a value above 32 on success.
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  const auto argument = explorer_open_argument(utf8(path));
  const auto fallback = argument ? run_explorer(*argument) : std::nullopt;
  if (fallback && *fallback > 32) return;
  log::Logger("vantrel.ui").error("Failed to open path %s: %s", utf8(path).c_str(),
                                  argument ? error_text(GetLastError()).c_str() : "no quoting can carry this path");
}

void _show_in_folder(const std::filesystem::path& file) {
  if (const auto argument = explorer_select_argument(utf8(file))) {
    const auto result = run_explorer(*argument);
    if (result && *result > 32) return;
    log::Logger("vantrel.ui").debug("explorer /select failed for %s (%d)", utf8(file).c_str(),
                                    static_cast<int>(result.value_or(0)));
  }
  const std::filesystem::path folder = file.parent_path();
  const auto result = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return;
  log::Logger("vantrel.ui").error("Failed to show path %s: %s", utf8(file).c_str(),
                                  error_text(GetLastError()).c_str());
}

}  // namespace vantrel::platform
