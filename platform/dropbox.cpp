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

// Length of the line break starting at text[i] (0 when none): LF, CR LF, CR, VT, FF, the
// file/group/record separators, NEL and the Unicode line and paragraph separators.
std::size_t line_break_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || (c >= 0x1c && c <= 0x1e)) return 1;
  const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xc2 && next(1) == 0x85) return 2;
  if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) return 3;
  return 0;
}

// Length of the white-space character at text[i] (0 when none): ASCII white space, the
// separators 0x1c-0x1f, NEL, no-break space and the Unicode space characters.
std::size_t space_at(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
  if (c == 0xc2 && (next(1) == 0x85 || next(1) == 0xa0)) return 2;
  if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && next(1) == 0x80 &&
      (next(2) <= 0x8a || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf) && next(2) >= 0x80)
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::string_view strip(std::string_view line) {
  for (;;) {
    if (line.empty()) return line;
    const std::size_t n = space_at(line, 0);
    if (n == 0) break;
    line.remove_prefix(n);
  }
  // Trailing white space: find the last start of a non-space character.
  std::size_t end = 0;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = space_at(line, i);
    if (n == 0) {
      ++i;
      while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) ++i;
      end = i;
    } else {
      i += n;
    }
  }
  return line.substr(0, end);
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
    text += file;
    text += "\r\n";
  }
  return text;
}

std::vector<std::string> dropbox_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  const auto take = [&](std::size_t end) {
    const std::string_view line = strip(text.substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = line_break_at(text, i);
    if (n == 0) {
      ++i;
      continue;
    }
    take(i);
    i += n;
    start = i;
  }
  take(text.size());
  return lines;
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
    for (const auto& file : files) names.push_back(utf8(file));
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
    std::vector<std::filesystem::path> paths;
    for (const std::string& line : dropbox_lines(text)) paths.push_back(from_utf8(line));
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
