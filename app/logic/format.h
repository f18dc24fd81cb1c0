// Number formatting shared by the window's status, progress and history texts.
#pragma once
#include <cstdint>
#include <string>

namespace vantrel::app {

// A byte count with one decimal and the units B, KB, MB, GB, TB, PB of 1024: 1536 gives
// "1.5 KB". The value is rounded only when printed, so 1024 * 1024 - 1 gives "1024.0 KB".
// Uses no state; safe on any thread.
std::string _format_size(double size_bytes);

}  // namespace vantrel::app
