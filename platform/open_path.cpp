/*
 * Opens the download folder, creating it first, and builds quoted explorer arguments from UTF-8
 * paths. The two argument functions only make text and start nothing.
 */
#include "platform/open_path.h"

#include <system_error>

#include "core/errors.h"
#include "core/log.h"
#include "core/receiver.h"
#include "platform/app_info.h"

namespace vantrel::platform {

void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir,
                           const std::filesystem::path& default_dir) {
  const std::filesystem::path folder = receiver_download_dir ? *receiver_download_dir : default_dir;
  try {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // The result of create_directories is no guide, as it is also false for a folder that already
    // exists; only ec tells a failure.
    if (ec) throw OtherError("cannot create " + utf8(folder) + ": " + ec.message());
    _open_path(folder);
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to open received folder: %s", e.what());
  }
}

void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir) {
  _open_received_folder(receiver_download_dir, receiver::DEFAULT_DOWNLOAD_DIR);
}

std::optional<std::string> explorer_open_argument(std::string_view path_utf8) {
  if (path_utf8.empty()) return std::nullopt;
  for (const char c : path_utf8) {
    const auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xC3 would be negative and
    // pass for a control character.
    if (c == '"' || byte < 0x20 || byte == 0x7f) return std::nullopt;
  }
  return "\"" + std::string(path_utf8) + "\"";
}

std::optional<std::string> explorer_select_argument(std::string_view file_utf8) {
  const auto quoted = explorer_open_argument(file_utf8);
  if (!quoted) return std::nullopt;
  // C:\a,b\c.txt gives /select,"C:\a,b\c.txt"; the switch itself stays outside the quotes.
  return "/select," + *quoted;
}

}  // namespace vantrel::platform
