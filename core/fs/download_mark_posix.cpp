#include "core/fs/download_mark.h"

namespace vantrel::fs {

// POSIX systems keep no such mark.
std::optional<std::string> mark_as_downloaded(const std::filesystem::path&) { return std::nullopt; }

}  // namespace vantrel::fs
