// Opening files and folders with the desktop's default handler.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::platform {

// Opens a file in its associated application or a folder in the file manager; when the
// default handler fails, falls back to the file manager. A failure of both gives the ERROR line
// "Failed to open path %s: %s" on `vantrel.ui`.
void _open_path(const std::filesystem::path& path);

// Shows a file in the file manager: its folder opened with the file selected where the system
// allows (Linux: the desktop's org.freedesktop.FileManager1; Windows: explorer /select), else its
// folder opened as _open_path does. A failure of both gives the ERROR line "Failed to show path
// %s: %s" on `vantrel.ui`.
void _show_in_folder(const std::filesystem::path& file);

// The argument of "explorer" that opens the folder of `file` with the file selected:
// /select,"<file>" with the path between double quotes, so that spaces and commas in it stay
// part of it. Nothing for a path that no quoting can carry (one holding a double quote or a
// control character, which Windows names never contain), or an empty one.
std::optional<std::string> explorer_select_argument(std::string_view file_utf8);
// The argument of "explorer" that opens `path` itself: the path between double quotes, under
// the same refusals.
std::optional<std::string> explorer_open_argument(std::string_view path_utf8);

// Opens the download folder: the running receiver's folder when given (the window passes its
// receiver's download_dir, or nothing before the services have started), else
// DEFAULT_DOWNLOAD_DIR; creates it first. A failure gives "Failed to open received folder: %s"
// at ERROR.
void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir);
// The same with another default folder.
void _open_received_folder(const std::optional<std::filesystem::path>& receiver_download_dir,
                           const std::filesystem::path& default_dir);

}  // namespace vantrel::platform
