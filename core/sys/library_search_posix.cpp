#include "core/sys/library_search.h"

namespace vantrel::sys {

// The dynamic loader never searches the current folder unless told to.
void restrict_library_search() {}

}  // namespace vantrel::sys
