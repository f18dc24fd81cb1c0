// The mark a received file carries on Windows to say that it came from another computer: the
// Zone.Identifier stream that browsers and mail programs write on what they save, which
// SmartScreen and Protected View read before running or editing the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::fs {

// The stream's content: zone 3, a file from elsewhere.
inline constexpr std::string_view ZONE_IDENTIFIER_TEXT = "[ZoneTransfer]\r\nZoneId=3\r\n";

// The stream of `file` that holds the mark: `<file>:Zone.Identifier`.
std::filesystem::path zone_identifier_path(const std::filesystem::path& file);

// Marks the complete file `file` as one from another computer (Windows; nothing elsewhere).
// Best effort: the reason when it could not be written (a volume without alternate streams,
// such as FAT), nothing when it was or when the system has no such mark.
std::optional<std::string> mark_as_downloaded(const std::filesystem::path& file);

}  // namespace vantrel::fs
