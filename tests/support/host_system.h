// Facts about the system a test runs on, for the few cases whose outcome depends on it.
#pragma once

namespace vantrel::test {

// True when a Windows build runs under Wine, whose files live on the host's file system and
// whose /proc is the host's: limits in bytes rather than UTF-16 units, and no per-process
// thread list.
bool under_wine();

}  // namespace vantrel::test
