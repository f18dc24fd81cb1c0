/*
 * Rebuilds the argument list from the process's own UTF-16 command line, ignoring the narrow argv,
 * and yields an empty list when splitting fails.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/launcher.h"

namespace vantrel::platform {

std::vector<std::filesystem::path> command_line_args(int, char**) {
  std::vector<std::filesystem::path> args;
  int count = 0;
  wchar_t** wide_args = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide_args == nullptr) return args;
  for (int i = 0; i < count; ++i) args.emplace_back(wide_args[i]);
  LocalFree(wide_args);
  return args;
}

}  // namespace vantrel::platform
