#include <windows.h>

#include "core/sys/library_search.h"

namespace vantrel::sys {

void restrict_library_search() {
  (void)::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // The current folder also leaves the search of calls that name no such flags.
  (void)::SetDllDirectoryW(L"");
}

}  // namespace vantrel::sys
