#include <windows.h>

#include "platform/app_info.h"
#include "platform/pending_queue.h"
#include "platform/windows/wide_windows.h"

namespace vantrel::platform {

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  const std::wstring left = wide(path_compare_form(utf8(a), PathRules::Windows));
  const std::wstring right = wide(path_compare_form(utf8(b), PathRules::Windows));
  // Ordinal with the system's upper-case table: how the file system compares names.
  return CompareStringOrdinal(left.c_str(), static_cast<int>(left.size()), right.c_str(),
                              static_cast<int>(right.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace vantrel::platform
