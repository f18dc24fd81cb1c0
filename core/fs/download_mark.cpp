/*
 * Names a file's mark stream from its path alone.
 */
#include "core/fs/download_mark.h"

namespace vantrel::fs {

std::filesystem::path zone_identifier_path(const std::filesystem::path& file) {
  std::filesystem::path stream = file;
  // Unlike /=, += adds no separator, giving "a.txt:Zone.Identifier".
  stream += ":Zone.Identifier";
  return stream;
}

}  // namespace vantrel::fs
