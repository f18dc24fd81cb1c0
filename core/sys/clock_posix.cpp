/*
 * Converts through localtime_r, which fills the caller's own std::tm.
 */
#include "core/sys/clock.h"

namespace vantrel::sys {

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace vantrel::sys
