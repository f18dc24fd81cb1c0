// Small clock helpers that differ between operating systems.
#pragma once

#include <ctime>

namespace vantrel::sys {

// Broken-down local time for a time_t, thread-safe.
std::tm local_time(std::time_t t);

}  // namespace vantrel::sys
