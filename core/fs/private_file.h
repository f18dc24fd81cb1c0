// Files that hold secrets: readable and writable by the user alone, and replaced whole or not at
// all, so that a crash never leaves half a file behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::fs {

// Writes `bytes` to `path` through a temporary file beside it that is created for the user alone,
// flushed to the disk and then renamed over `path`. The folders above that are missing are made,
// for the user alone as well. Throws OtherError.
void write_private_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a regular file of at most `limit` bytes; nothing when nothing exists at
// `path`. Throws OtherError when it cannot be read or is larger.
std::optional<std::string> read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vantrel::fs
