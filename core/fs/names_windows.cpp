// File-name rules of Windows (NTFS through the Win32 layer): no control characters or
// <>:"/\|?*, trailing dots and spaces silently dropped, device names reserved in every
// folder, 255 UTF-16 units per level, names compared without regard to case.
#include <windows.h>

#include <array>

#include "core/fs/names.h"
#include "core/sys/wide.h"

namespace vantrel::fs {
namespace {

using sys::wide;

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Device names that open a device instead of a file, whatever the folder and the extension.
bool is_reserved(std::string_view level) {
  std::string_view base = level.substr(0, level.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (const char c : base) upper += ascii_upper(c);
  static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  for (const auto name : plain)
    if (upper == name) return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
      upper[3] <= '9')
    return true;
  // COM and LPT followed by a superscript digit one, two or three (UTF-8 C2 B9, C2 B2, C2 B3).
  if (upper.size() == 5 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] == '\xc2' &&
      (upper[4] == '\xb9' || upper[4] == '\xb2' || upper[4] == '\xb3'))
    return true;
  return false;
}

}  // namespace

const std::size_t MAX_LEVEL_UNITS = 255;  // UTF-16 units
const std::size_t MAX_PATH_UNITS = 259;   // UTF-16 units (MAX_PATH without the terminator)

std::size_t name_units(std::string_view utf8) { return wide(utf8).size(); }

std::string replace_unsafe(std::string_view level) {
  std::string out(level);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
    switch (c) {
      case '<': case '>': case ':': case '"': case '|': case '?': case '*': case '\\': case '/':
        c = '_';
        break;
      default:
        break;
    }
  }
  for (auto it = out.rbegin(); it != out.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  if (is_reserved(out)) out.insert(out.begin(), '_');
  return out;
}

bool same_level(std::string_view a, std::string_view b) {
  const std::wstring wa = wide(a);
  const std::wstring wb = wide(b);
  return ::CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace vantrel::fs
