// Links on Windows: every reparse point (symbolic links and junctions alike), which the
// standard library of some compilers does not report as a link.
#include <windows.h>

#include "core/folder.h"

namespace vantrel::batch {

bool is_link(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace vantrel::batch
