/*
 * Converts through localtime_s, which takes the result pointer first here.
 */
#include "core/sys/clock.h"

namespace vantrel::sys {

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

}  // namespace vantrel::sys
