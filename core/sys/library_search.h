// Where the process may load libraries from.
#pragma once

namespace vantrel::sys {

// Makes the process load libraries only from its own folder and the system folders, never from
// the current folder (Windows, where a "Send to" may start a program in a folder of received
// files); nothing elsewhere. The first call of each program's main().
void restrict_library_search();

}  // namespace vantrel::sys
