// The dropbox file through which a later launch hands its files to the running instance:
// UTF-8, one absolute path per line, each line ended by CR LF. Writers and the reader take
// an exclusive lock on a file beside it for their whole read-modify-write or read-and-delete,
// so no handed-off path is lost or read twice whatever the interleaving.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::platform {

// How long a hand-off waits for the dropbox lock; launchers hold it for milliseconds.
inline constexpr std::chrono::milliseconds HANDOFF_LOCK_TIMEOUT{10000};
// How long a poll waits for it; a busy lock just moves the read to the next poll.
inline constexpr std::chrono::milliseconds POLL_LOCK_TIMEOUT{200};

// The dropbox file: Vantrel/pending_send.txt under LOCALAPPDATA on Windows and under
// XDG_DATA_HOME (default ~/.local/share) on Linux, or under the home folder when the variable
// is unset. Throws OtherError when no folder can be found at all.
std::filesystem::path _dropbox_path();

// The lock file beside the dropbox file.
std::filesystem::path dropbox_lock_path(const std::filesystem::path& dropbox);

// Appends `files` to the dropbox file. Failures are logged as one WARNING on the root logger
// and the paths of this hand-off are dropped.
void _handoff_files_to_running_instance(const std::vector<std::filesystem::path>& files);
// The same with an explicit dropbox file.
void handoff_files(const std::filesystem::path& dropbox, const std::vector<std::filesystem::path>& files);

// The text a hand-off writes: the existing text (its lines that are not valid UTF-8 dropped,
// every line end read alike) followed by one line per file, every line ended by CR LF.
std::string extend_dropbox_text(std::string_view existing, const std::vector<std::string>& utf8_files);

// The lines of a dropbox text split at every line break (LF, CR LF, CR and the other Unicode
// line and paragraph separators), white space stripped, empty lines dropped.
std::vector<std::string> dropbox_lines(std::string_view text);

// The poll's half: when the dropbox file exists, reads it, deletes it and returns its paths
// (possibly none). Nothing when there was no file, or when it could not be read or decoded
// (then it stays for the next poll and one DEBUG line goes to `vantrel.ui`).
std::optional<std::vector<std::filesystem::path>> claim_dropbox(const std::filesystem::path& dropbox);
std::optional<std::vector<std::filesystem::path>> claim_dropbox();

}  // namespace vantrel::platform
