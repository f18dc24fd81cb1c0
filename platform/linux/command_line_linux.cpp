/*
 * Copies argv into paths byte for byte, as Linux paths need no decoding.
 */
#include "platform/launcher.h"

namespace vantrel::platform {

std::vector<std::filesystem::path> command_line_args(int argc, char** argv) {
  std::vector<std::filesystem::path> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

}  // namespace vantrel::platform
