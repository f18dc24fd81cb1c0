/*
 * Turns the settings into "key=value" lines and back, and keeps them as one file in a folder.
 * load() hands the file's text to from_text(), and save() writes what to_text() builds, so a line
 * with an unknown key travels through other_lines and comes out again after the known keys. A
 * failed read ends in the defaults, while a failed write reaches the caller of save().
 */
#include "core/settings.h"

#include <exception>

#include "core/fs/names.h"
#include "core/fs/private_file.h"
#include "core/log.h"
#include "core/text.h"

namespace vantrel::settings {
namespace {

const log::Logger& logger() {
  static const log::Logger instance("vantrel.settings");
  return instance;
}

constexpr std::string_view ONLY_ACCEPT = "only_accept_encrypted";
constexpr std::string_view ONLY_SEND = "only_send_encrypted";

}  // namespace

std::string to_text(const Settings& settings) {
  std::string out;
  out.append(ONLY_ACCEPT).append(settings.only_accept_encrypted ? "=1\n" : "=0\n");
  out.append(ONLY_SEND).append(settings.only_send_encrypted ? "=1\n" : "=0\n");
  for (const std::string& line : settings.other_lines) out.append(line).append("\n");
  return out;
}

Settings from_text(std::string_view text) {
  Settings settings;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Drops the CR of a CRLF line end, since "1\r" would match neither accepted value.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Without a '=' the whole line becomes the key and the value is empty, so a bare known key
    // fails the check below.
    const std::size_t equals = line.find('=');
    const std::string_view key = line.substr(0, equals);
    const std::string_view value = equals == std::string_view::npos ? std::string_view() : line.substr(equals + 1);
    bool* flag = key == ONLY_ACCEPT ? &settings.only_accept_encrypted
                 : key == ONLY_SEND ? &settings.only_send_encrypted
                                    : nullptr;
    // A key that appears twice takes its last valid value.
    if (flag != nullptr && (value == "0" || value == "1")) {
      *flag = value == "1";
      continue;
    }
    logger().warning("Settings: passed over the line '%s'", text::escape_for_display(line).c_str());
    // Another version's key is kept for it; a bad value of a known key is not.
    if (flag == nullptr) settings.other_lines.emplace_back(line);
  }
  return settings;
}

Settings load(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / FILE_NAME;
  try {
    const auto text = fs::read_small_file(path, MAX_FILE_BYTES);
    // No text gives the defaults without a warning, unlike an exception.
    return text ? from_text(*text) : Settings{};
  } catch (const std::exception& failure) {
    logger().warning("Settings not read from %s, the defaults hold: %s", fs::path_to_utf8(path).c_str(),
                     failure.what());
    return {};
  }
}

void save(const std::filesystem::path& folder, const Settings& settings) {
  fs::write_private_file(folder / FILE_NAME, to_text(settings));
}

}  // namespace vantrel::settings
