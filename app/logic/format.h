// Number and name formatting shared by the window's status, question, progress, history and
// peer texts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel::app {

// A byte count with one decimal and the units B, KB, MB, GB, TB, PB of 1024: 1536 gives
// "1.5 KB". The value is rounded only when printed, so 1024 * 1024 - 1 gives "1024.0 KB".
// Uses no state; safe on any thread.
std::string _format_size(double size_bytes);

// Characters a name from the network keeps where the window shows it.
inline constexpr std::size_t SHOWN_NAME_CHARS = 60;

// A name from the network (file or peer name) as the window shows it: control characters
// escaped, and a longer one than SHOWN_NAME_CHARS without its middle, so that its start and
// its extension both show. Safe on any thread.
std::string shown_name(std::string_view network_text);

}  // namespace vantrel::app
