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
    if (ec) throw OtherError("cannot create " + utf8(folder) + ": " + ec.message());
    _open_path(folder);
  } catch (const std::exception& e) {
    log::Logger("vantrel.ui").error("Failed to open received folder: %s", e.what());
  }
}

void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir) {
  _open_received_folder(receiver_download_dir, receiver::DEFAULT_DOWNLOAD_DIR);
}

}  // namespace vantrel::platform
