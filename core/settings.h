// The node's settings that outlive a run, kept in a small text file beside the identity (see
// secure::Identity::default_folder()), one "key=value" line each, values 0 or 1:
//
//   only_accept_encrypted=1
//   only_send_encrypted=0
//
// A missing file or key means the default; an unknown key or a line that cannot be read is
// passed over with a WARNING (a newer version may have written it), and kept when the file is
// written again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::settings {

inline constexpr const char* FILE_NAME = "settings.txt";
// Largest file read; a larger one is taken as damaged (defaults, with a WARNING).
inline constexpr std::size_t MAX_FILE_BYTES = 64 * 1024;

struct Settings {
  // Offers over plain connections are refused; their senders hear a refusal.
  bool only_accept_encrypted = false;
  // Files go only over encrypted connections: a peer that cannot take one is not sent to.
  bool only_send_encrypted = false;
  // Lines of the file this version does not know, written back as they were.
  std::vector<std::string> other_lines{};
  bool operator==(const Settings&) const = default;
};

std::string to_text(const Settings& settings);
Settings from_text(std::string_view text);

// The settings kept in `folder`; the defaults when the file is missing or cannot be read (with a
// WARNING for the latter).
Settings load(const std::filesystem::path& folder);
// Writes the whole file, for the user alone. Throws OtherError.
void save(const std::filesystem::path& folder, const Settings& settings);

}  // namespace vantrel::settings
