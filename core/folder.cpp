#include "core/folder.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/fs/names.h"
#include "core/text.h"

namespace vantrel::batch {
namespace {

// --- Case folding ------------------------------------------------------------------------

char32_t lower_letter(char32_t c) {
  const auto even_to_odd = [c](char32_t first, char32_t last) { return c >= first && c <= last && c % 2 == 0; };
  const auto odd_to_even = [c](char32_t first, char32_t last) { return c >= first && c <= last && c % 2 == 1; };
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  if (even_to_odd(0x100, 0x12F) || even_to_odd(0x132, 0x137) || odd_to_even(0x139, 0x148) ||
      even_to_odd(0x14A, 0x177) || odd_to_even(0x179, 0x17E) || even_to_odd(0x200, 0x21F) ||
      even_to_odd(0x222, 0x233))
    return c + 1;
  // Greek
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 0x20;
  // Cyrillic
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c == 0x4C0) return 0x4CF;
  if (even_to_odd(0x460, 0x481) || even_to_odd(0x48A, 0x4BF) || odd_to_even(0x4C1, 0x4CE) ||
      even_to_odd(0x4D0, 0x52F))
    return c + 1;
  // Armenian
  if (c >= 0x531 && c <= 0x556) return c + 0x30;
  // Latin Extended Additional (Vietnamese among others)
  if (even_to_odd(0x1E00, 0x1E95) || even_to_odd(0x1EA0, 0x1EFF)) return c + 1;
  // Full-width Latin
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

// --- Folder listing ----------------------------------------------------------------------

// Listed is one item below the root: its components from the root down, as written and
// lower-cased, and whether it is a regular file (after following a link).
struct Listed {
  std::vector<std::string> components;
  std::vector<std::string> keys;
  bool regular = false;
};

// Component lists compared one component at a time by code point (UTF-8 byte order is code
// point order); a list that is a prefix of the other comes first.
bool components_less(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

std::vector<Listed> list_tree(const std::filesystem::path& root) {
  std::vector<Listed> listed;
  // Folders still to read, each with its components below the root. A stack rather than
  // recursion, so that a deep tree cannot exhaust the thread's stack.
  std::vector<std::pair<std::filesystem::path, std::vector<std::string>>> pending{{root, {}}};
  while (!pending.empty()) {
    auto [folder, parents] = std::move(pending.back());
    pending.pop_back();
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) continue;  // unreadable: contributes nothing
    for (const std::filesystem::directory_iterator end; it != end; it.increment(error)) {
      if (error) break;
      const std::filesystem::directory_entry& item = *it;
      Listed entry;
      entry.components = parents;
      entry.components.push_back(fs::path_to_utf8(item.path().filename()));
      entry.keys.reserve(entry.components.size());
      for (const std::string& component : entry.components) entry.keys.push_back(lower_case(component));
      std::error_code status_error;
      entry.regular = item.is_regular_file(status_error) && !status_error;
      std::error_code folder_error;
      if (item.is_directory(folder_error) && !folder_error && !is_link(item.path()))
        pending.emplace_back(item.path(), entry.components);
      listed.push_back(std::move(entry));
    }
  }
  return listed;
}

// The root made absolute and normal, without a trailing separator unless it is a root.
std::filesystem::path normal_root(const std::filesystem::path& root) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(root, error);
  if (error) absolute = root;
  absolute = absolute.lexically_normal();
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

bool has_no_parent(const std::filesystem::path& root) {
  const std::filesystem::path relative = root.relative_path();
  if (relative.empty()) return true;  // "/" or "C:\"
  // A network share root ("\\server\share") names its share as the only level below the
  // server; that share is the root.
  const std::string name = fs::path_to_utf8(root.root_name());
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  const bool share = name.size() > 2 && separator(name[0]) && separator(name[1]);
  return share && std::distance(relative.begin(), relative.end()) == 1;
}

}  // namespace

std::string lower_case(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const auto c = text::decode_utf8(utf8, pos);
    if (!c) {
      out += utf8[pos++];  // not UTF-8: kept as it is
      continue;
    }
    text::append_utf8(out, lower_letter(c->code));
    pos += c->length;
  }
  return out;
}

std::string folder_prefix(const std::filesystem::path& root) {
  const std::filesystem::path normal = normal_root(root);
  if (has_no_parent(normal)) return {};
  return fs::path_to_utf8(normal.filename()) + "/";
}

std::vector<Entry> expand_folder(const std::filesystem::path& root) {
  const std::filesystem::path folder = normal_root(root);
  std::vector<Listed> listed = list_tree(folder);
  std::sort(listed.begin(), listed.end(), [](const Listed& a, const Listed& b) {
    if (a.keys != b.keys) return components_less(a.keys, b.keys);
    return components_less(a.components, b.components);  // names that differ only in case
  });
  const std::string prefix = folder_prefix(folder);
  std::vector<Entry> entries;
  for (const Listed& item : listed) {
    if (!item.regular) continue;
    std::filesystem::path path = folder;
    std::string name = prefix;
    for (std::size_t i = 0; i < item.components.size(); ++i) {
      path /= fs::path_from_utf8(item.components[i]);
      if (i > 0) name += '/';
      name += item.components[i];
    }
    entries.push_back(Entry{std::move(path), std::move(name)});
  }
  return entries;
}

PathEntries entries_for_path(const std::filesystem::path& path) {
  namespace stdfs = std::filesystem;
  std::error_code ec;
  const auto status = stdfs::status(path, ec);
  if (stdfs::is_regular_file(status)) return {PathKind::file, {{path, std::nullopt}}};
  if (stdfs::is_directory(status)) {
    // A trailing separator would give the folder an empty name.
    stdfs::path root = path;
    if (!root.has_filename() && root.has_parent_path() && root.parent_path() != root.root_path()) {
      root = root.parent_path();
    }
    return {PathKind::folder, expand_folder(root)};
  }
  if (ec || !stdfs::exists(status)) return {PathKind::missing, {}};
  return {PathKind::other, {}};
}

}  // namespace vantrel::batch
