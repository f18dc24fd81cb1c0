// Opening files and folders with the desktop's default handler.
#pragma once

#include <filesystem>
#include <optional>

namespace vantrel::platform {

// Opens a file in its associated application or a folder in the file manager; when the
// default handler fails, falls back to the file manager. A failure of both gives the ERROR line
// "Failed to open path %s: %s" on `vantrel.ui`.
void _open_path(const std::filesystem::path& path);

// Opens the download folder: the running receiver's folder when given (the window passes its
// receiver's download_dir, or nothing before the services have started), else
// DEFAULT_DOWNLOAD_DIR; creates it first. A failure gives "Failed to open received folder: %s"
// at ERROR.
void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir);
// The same with another default folder.
void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir,
                           const std::filesystem::path& default_dir);

}  // namespace vantrel::platform
