#include "platform/dropbox.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "core/errors.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/app_info.h"
#include "platform/file_lock.h"

namespace vantrel::platform {
namespace {

const log::Logger& ui_log() {
  static const log::Logger logger("vantrel.ui");
  return logger;
}

// True for the white space a reader strips from both ends of a line: ASCII white space, the
// separators 0x1c-0x1f, NEL, no-break space and the Unicode space characters.
bool is_line_space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `line` without the white space at its ends; bytes that are not UTF-8 count as text.
std::string_view strip(std::string_view line) {
  std::size_t begin = 0;
  while (begin < line.size()) {
    const auto c = text::decode_utf8(line, begin);
    if (!c || !is_line_space(c->code)) break;
    begin += c->length;
  }
  std::size_t end = begin;  // just past the last character that is not white space
  for (std::size_t i = begin; i < line.size();) {
    const auto c = text::decode_utf8(line, i);
    const std::size_t length = c ? c->length : 1;
    i += length;
    if (!c || !is_line_space(c->code)) end = i;
  }
  return line.substr(begin, end - begin);
}

// Lines separated by LF, CR LF or CR only, ends removed; the last one may be unterminated.
std::vector<std::string_view> split_plain_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.push_back(text.substr(start, i - start));
      i += (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A path's name in UTF-8 exactly as the system holds it (`native`: UTF-16 on Windows, bytes on
// Linux): a name that is not text (a lone surrogate in a Windows name, bytes that are not UTF-8
// in a Linux one) gives text that utf8_error() refuses, where a conversion would replace or fail.
template <typename Native>
std::string exact_utf8(const Native& native) {
  if constexpr (sizeof(typename Native::value_type) == sizeof(char16_t)) {
    return text::utf8_from_utf16(std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size()));
  } else {
    return std::string(native);
  }
}

std::string read_whole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw OtherError("cannot open " + utf8(file) + " for reading");
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) throw OtherError("cannot read " + utf8(file));
  return out.str();
}

// Replaces `file` by `text` through a new file and a rename, so that a launcher that dies
// half-way leaves the earlier hand-offs intact.
void replace_whole(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path temp = file;
  temp += ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) throw OtherError("cannot open " + utf8(temp) + " for writing");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) throw OtherError("cannot write " + utf8(temp));
  }
  std::error_code ec;
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    throw OtherError("cannot replace " + utf8(file) + ": " + ec.message());
  }
}

}  // namespace

std::filesystem::path dropbox_lock_path(const std::filesystem::path& dropbox) {
  std::filesystem::path lock = dropbox;
  lock += ".lock";
  return lock;
}

std::string extend_dropbox_text(std::string_view existing, const std::vector<std::string>& utf8_files) {
  std::string text;
  for (std::string_view line : split_plain_lines(existing)) {
    // Text that is not UTF-8 can never be read by a poll; keeping it would block every later
    // hand-off, so only its undecodable lines are dropped.
    if (!text::is_valid_utf8(line)) continue;
    text.append(line);
    text += "\r\n";
  }
  for (const std::string& file : utf8_files) {
    text += dropbox_line(file);
    text += "\r\n";
  }
  return text;
}

std::string dropbox_line(std::string_view utf8_path) {
  bool plain = !utf8_path.empty() && utf8_path.front() != '"' && strip(utf8_path).size() == utf8_path.size();
  for (std::size_t i = 0; plain && i < utf8_path.size();) {
    const auto c = text::decode_utf8(utf8_path, i);
    plain = c && !text::is_hidden_control(c->code);
    i += c ? c->length : 1;
  }
  return plain ? std::string(utf8_path) : text::json_quote(utf8_path);
}

DropboxText read_dropbox_text(std::string_view text) {
  DropboxText read;
  std::size_t number = 0;
  for (std::string_view raw : split_plain_lines(text)) {
    ++number;
    const std::string_view line = strip(raw);
    if (line.empty()) continue;
    const std::string where = "line " + std::to_string(number) + " (" + text::escape_for_display(line) + ")";
    std::string path;
    try {
      path = line.front() == '"' ? text::json_unquote(line) : std::string(line);
    } catch (const FormatError& e) {
      read.refused.push_back(where + ": " + e.what());
      continue;
    }
    // The system would read a name only up to a NUL: another file than the one written.
    if (path.empty() || path.find('\0') != std::string::npos) {
      read.refused.push_back(where + ": names no file (empty, or a NUL in it)");
      continue;
    }
    read.paths.push_back(std::move(path));
  }
  return read;
}

void handoff_files(const std::filesystem::path& dropbox, const std::vector<std::filesystem::path>& files) {
  try {
    std::error_code ec;
    std::filesystem::create_directories(dropbox.parent_path(), ec);
    if (ec) throw OtherError("cannot create " + utf8(dropbox.parent_path()) + ": " + ec.message());
    const FileLock lock(dropbox_lock_path(dropbox), HANDOFF_LOCK_TIMEOUT);
    std::string existing;
    if (std::filesystem::is_regular_file(dropbox, ec)) existing = read_whole(dropbox);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& file : files) {
      std::string name = exact_utf8(file.native());
      if (const auto error = text::utf8_error(name)) {
        log::root().warning("Could not hand off %s: its name is not valid text (%s)",
                            text::escape_for_display(name).c_str(), error->c_str());
        continue;
      }
      names.push_back(std::move(name));
    }
    if (names.empty()) return;
    replace_whole(dropbox, extend_dropbox_text(existing, names));
  } catch (const std::exception& e) {
    log::root().warning("Could not hand off shared files: %s", e.what());
  }
}

void _handoff_files_to_running_instance(const std::vector<std::filesystem::path>& files) {
  try {
    handoff_files(_dropbox_path(), files);
  } catch (const std::exception& e) {
    log::root().warning("Could not hand off shared files: %s", e.what());
  }
}

std::optional<std::vector<std::filesystem::path>> claim_dropbox(const std::filesystem::path& dropbox) {
  try {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(dropbox, ec)) return std::nullopt;
    const FileLock lock(dropbox_lock_path(dropbox), POLL_LOCK_TIMEOUT);
    // A poll between a writer's rename and this lock may find the file gone already.
    if (!std::filesystem::is_regular_file(dropbox, ec)) return std::nullopt;
    const std::string text = read_whole(dropbox);
    if (const auto error = text::utf8_error(text)) throw OtherError("not UTF-8 text: " + *error);
    std::filesystem::remove(dropbox, ec);  // a failure only means the paths come again
    const DropboxText read = read_dropbox_text(text);
    for (const std::string& why : read.refused) ui_log().warning("Pending dropbox entry refused: %s", why.c_str());
    std::vector<std::filesystem::path> paths;
    for (const std::string& path : read.paths) paths.push_back(from_utf8(path));
    return paths;
  } catch (const std::exception& e) {
    ui_log().debug("Pending dropbox poll failed: %s", e.what());
    return std::nullopt;
  }
}

std::optional<std::vector<std::filesystem::path>> claim_dropbox() {
  try {
    return claim_dropbox(_dropbox_path());
  } catch (const std::exception& e) {
    ui_log().debug("Pending dropbox poll failed: %s", e.what());
    return std::nullopt;
  }
}

}  // namespace vantrel::platform

namespace vantrel::platform {

std::filesystem::path _dropbox_path() { return local_data_folder() / APP_NAME / "pending_send.txt"; }

}  // namespace vantrel::platform
