#include "core/fs/names.h"

#include <iterator>
#include <utility>

#include "core/errors.h"
#include "core/text.h"

namespace vantrel::fs {
namespace {

// The longest prefix of `text` that fits into `max_units` and ends on a character boundary.
std::string_view clip_utf8(std::string_view text, std::size_t max_units) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80) ++next;
    used += name_units(text.substr(end, next - end));
    if (used > max_units) break;
    end = next;
  }
  return text.substr(0, end);
}

// replace_unsafe(), and also every bidirectional control replaced by '_': a name saved with
// one would show an extension it does not have ("photo<U+202E>gpj.exe" as "photoexe.jpg").
std::string replace_all_unsafe(std::string_view level) {
  std::string out;
  out.reserve(level.size());
  for (std::size_t i = 0; i < level.size();) {
    const auto c = text::decode_utf8(level, i);
    if (c && text::is_bidi_control(c->code)) {
      out += '_';
      i += c->length;
    } else {
      out += level[i++];
    }
  }
  return replace_unsafe(out);
}

}  // namespace

std::filesystem::path path_from_utf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::pair<std::string, std::string> split_suffix(std::string_view level) {
  const std::size_t first = level.find_first_not_of('.');
  if (first == std::string_view::npos) return {std::string(level), {}};
  const std::size_t dot = level.rfind('.');
  if (dot == std::string_view::npos || dot < first) return {std::string(level), {}};
  return {std::string(level.substr(0, dot)), std::string(level.substr(dot))};
}

std::string fit_level(std::string_view stem, std::string_view tail, std::size_t max_units) {
  std::string whole = replace_all_unsafe(std::string(stem) + std::string(tail));
  if (name_units(whole) <= max_units) return whole;
  // Keep the tail when it leaves room for a few characters of the stem; a "suffix" that long
  // is more likely part of the name than a type marker.
  std::string clipped;
  const std::string safe_tail = replace_all_unsafe(tail);
  if (name_units(safe_tail) + 16 <= max_units) {
    clipped = std::string(clip_utf8(replace_all_unsafe(stem), max_units - name_units(safe_tail))) + safe_tail;
  } else {
    clipped = std::string(clip_utf8(whole, max_units));
  }
  // Clipping may leave a character at the end that the file system would drop.
  return replace_all_unsafe(clipped);
}

std::string safe_level(std::string_view level, std::size_t max_units) {
  const auto [stem, suffix] = split_suffix(level);
  return fit_level(stem, suffix, max_units);
}

bool is_inside(const std::filesystem::path& root, const std::filesystem::path& candidate) {
  auto r = root.begin();
  auto c = candidate.begin();
  for (; r != root.end(); ++r, ++c) {
    // A trailing separator of the root shows up as an empty last level.
    if (r->empty() && std::next(r) == root.end()) break;
    if (c == candidate.end() || !same_level(path_to_utf8(*r), path_to_utf8(*c))) return false;
  }
  for (; c != candidate.end(); ++c)
    if (!c->empty()) return true;
  return false;
}

std::vector<std::filesystem::path> levels_below(const std::filesystem::path& relative) {
  std::vector<std::filesystem::path> levels;
  bool below = !relative.has_root_path();
  for (const auto& level : relative) {
    below = below && !level.empty() && level != "." && level != "..";
    levels.push_back(level);
  }
  if (!below || levels.empty()) throw OtherError("Not a name below a folder: '" + path_to_utf8(relative) + "'");
  return levels;
}

}  // namespace vantrel::fs
