// The dropbox file through which a later launch hands its files to the running instance:
// UTF-8, one absolute path per line, each line ended by CR LF. A path goes on its line as it
// is, unless a plain line could not carry it exactly (a line break or another control
// character in it, white space at either end, a leading double quote): then the line holds the
// path as a JSON string literal. Writers and the reader take an exclusive lock on a file beside
// it for their whole read-modify-write or read-and-delete, so no handed-off path is lost or
// read twice whatever the interleaving.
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

// Appends `files` to the dropbox file. A path whose name is not valid text (a lone UTF-16
// surrogate on Windows, bytes that are not UTF-8 on Linux) cannot be handed over under its own
// name: it is left out with a WARNING naming it, and the others go on. Other failures are
// logged as one WARNING on the root logger and the paths of this hand-off are dropped.
void _handoff_files_to_running_instance(const std::vector<std::filesystem::path>& files);
// The same with an explicit dropbox file.
void handoff_files(const std::filesystem::path& dropbox, const std::vector<std::filesystem::path>& files);

// The line (without its line end) that carries `utf8_path`, valid UTF-8 without NUL: the path
// itself, or its JSON string literal when read_dropbox_text() would not give the plain line back
// unchanged.
std::string dropbox_line(std::string_view utf8_path);

// The text a hand-off writes: the existing text (its lines that are not valid UTF-8 dropped,
// every line end read alike) followed by one dropbox_line() per file, every line ended by
// CR LF.
std::string extend_dropbox_text(std::string_view existing, const std::vector<std::string>& utf8_files);

// What the lines of a dropbox text name.
struct DropboxText {
  std::vector<std::string> paths;    // UTF-8, in file order
  std::vector<std::string> refused;  // why each line that names no path was left out
};

// Reads a dropbox text: lines end at LF, CR LF or CR (and nowhere else); white space at both
// ends of a line is stripped and blank lines are dropped; a line that then starts with a double
// quote is a JSON string literal, any other is the path itself. A literal that is malformed or
// holds a lone surrogate or a NUL is refused. Files of older versions, which wrote every path
// as it is, read the same way.
DropboxText read_dropbox_text(std::string_view text);

// The poll's half: when the dropbox file exists, reads it, deletes it and returns its paths
// (possibly none). Nothing when there was no file, or when it could not be read or decoded
// (then it stays for the next poll and one DEBUG line goes to `vantrel.ui`). Each refused line
// is left out with a WARNING on `vantrel.ui`.
std::optional<std::vector<std::filesystem::path>> claim_dropbox(const std::filesystem::path& dropbox);
std::optional<std::vector<std::filesystem::path>> claim_dropbox();

}  // namespace vantrel::platform
