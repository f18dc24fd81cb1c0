/*
 * Treats two paths as equal when their comparison forms match; both sides must use the same rules.
 */
#include "platform/app_info.h"
#include "platform/pending_queue.h"

namespace vantrel::platform {

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return path_compare_form(a.native(), PathRules::Posix) == path_compare_form(b.native(), PathRules::Posix);
}

}  // namespace vantrel::platform
