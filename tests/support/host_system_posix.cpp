/*
 * Answers no on every call, since Wine runs Windows programs.
 */
#include "tests/support/host_system.h"

namespace vantrel::test {

bool under_wine() { return false; }

}  // namespace vantrel::test
