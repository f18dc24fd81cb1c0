// File-name rules of the local file system, for turning a received relative name into a save
// path: the safe form of one level (one folder or file name), the limits on length, and name
// comparison as the file system does it. The rules that differ between systems live in
// names_posix.cpp and names_windows.cpp; the rest is shared.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::fs {

// --- Per operating system ---------------------------------------------------------------

// Longest level the file system holds, and longest whole path we create, both in name units.
extern const std::size_t MAX_LEVEL_UNITS;
extern const std::size_t MAX_PATH_UNITS;

// Length of UTF-8 text in the file system's own units: bytes on Linux, UTF-16 units on Windows.
std::size_t name_units(std::string_view utf8);

// `level` with every character the file system cannot hold, or would read differently,
// replaced by '_' (control characters and NUL everywhere; on Windows also <>:"|?*, trailing
// dots and spaces, and reserved device names such as CON or COM1, which get a leading '_').
std::string replace_unsafe(std::string_view level);

// True when the file system takes the two levels for the same name: exact comparison on Linux,
// case-insensitive on Windows.
bool same_level(std::string_view a, std::string_view b);

// --- Shared -------------------------------------------------------------------------------

std::filesystem::path path_from_utf8(std::string_view utf8);
std::string path_to_utf8(const std::filesystem::path& path);

// Splits a level into stem and suffix: leading dots never start a suffix; the suffix runs from
// the last dot after them to the end (possibly a dot alone), or is empty.
std::pair<std::string, std::string> split_suffix(std::string_view level);

// The level in its safe form: replace_unsafe(), bidirectional controls (which would make the
// shown extension lie) replaced by '_' too, then clipped to `max_units` at a UTF-8
// character boundary, keeping the suffix when it is short enough to keep.
std::string safe_level(std::string_view level, std::size_t max_units = MAX_LEVEL_UNITS);

// `stem` + `tail` in safe form, clipped at the end of the stem so that `tail` (for example
// " (3).pdf") survives whole whenever it fits.
std::string fit_level(std::string_view stem, std::string_view tail, std::size_t max_units = MAX_LEVEL_UNITS);

// The levels of `relative`, for walking it one level at a time below a folder. OtherError when
// there are none, or it is absolute or has a "." or ".." level.
std::vector<std::filesystem::path> levels_below(const std::filesystem::path& relative);

// True when `candidate` lies strictly below `root`, comparing level by level with
// same_level(). Both should already be absolute and resolved.
bool is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate);

}  // namespace vantrel::fs
