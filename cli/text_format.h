// Texts the command-line front end builds from numbers: sizes, speeds and remaining times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::cli {

// A byte count with one decimal in units of 1024 (B, KB, MB, GB, TB, PB), as the desktop
// window shows sizes: 1536 -> "1.5 KB", 0 -> "0.0 B".
std::string format_size(std::uint64_t size_bytes);

// A speed in bytes per second in the same units followed by "/s": "12.3 MB/s".
std::string format_speed(double bytes_per_second);

// A remaining time as "M:SS", or "H:MM:SS" from one hour on; "--:--" when unknown.
std::string format_time_left(std::optional<double> seconds);

}  // namespace vantrel::cli
