// The files to send and the expansion of a chosen folder into them: the whole tree, sorted the
// way Windows sorts paths, with relative names that begin with the folder's own name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::batch {

// Entry is one file to send: its local path and, when present and not empty, the name the
// receiver files it under ("/" between levels); otherwise the file's own name is offered.
struct Entry {
  std::filesystem::path file_path;
  std::optional<std::string> relative_name;
  bool operator==(const Entry&) const = default;
};

// The files below `root` at any depth as entries, in the order in which Windows sorts paths
// (case-insensitive, component by component, by code point, a folder's contents right after
// it), with relative names that begin with the root's own name ("Photos/2024/a.jpg"). Hidden
// files count; links to folders are not followed, links to files are; folders that cannot be
// read contribute nothing. Empty when there is no file.
std::vector<Entry> expand_folder(const std::filesystem::path& root);

// What one path named for sending stands for.
enum class PathKind { file, folder, missing, other };

// PathEntries are the entries of one path named for sending: a regular file as itself (no
// relative name), a folder expanded by expand_folder (a trailing separator ignored, so the
// folder keeps its name; possibly no entry), nothing for a missing path or one of another kind.
struct PathEntries {
  PathKind kind = PathKind::missing;
  std::vector<Entry> entries;
};
PathEntries entries_for_path(const std::filesystem::path& path);

// The text every relative name of expand_folder(root) starts with: the root's own name and
// "/", or nothing for a root that has no parent (a drive or share root is its own parent).
std::string folder_prefix(const std::filesystem::path& root);

// True when `path` itself is a link to somewhere else (a symbolic link, or on Windows any
// reparse point such as a junction) rather than a folder or file of its own; per operating
// system, since not every standard library sees junctions as links.
bool is_link(const std::filesystem::path& path);

// `utf8` in lower case, letter by letter (the Latin, Greek, Cyrillic and Armenian alphabets and
// the full-width Latin letters); other characters and invalid bytes are kept as they are.
std::string lower_case(std::string_view utf8);

}  // namespace vantrel::batch
