/*
 * Checks that Windows path equality ignores letter case, separator style, doubled separators and
 * "." parts, while a ".." part or another file name keeps two paths different.
 */
#include <gtest/gtest.h>

#include "platform/pending_queue.h"

namespace vantrel::platform {
namespace {

TEST(PathsEqual, CaseIgnoredAndEitherSeparatorOnWindows) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"C:\\Users\\A\\f.txt", "c:/users/a/F.TXT", true},
      {"C:\\Users\\a\\f.txt", "C:\\\\Users\\.\\a\\f.txt", true},
      {"C:\\Users\\a\\..\\f.txt", "C:\\Users\\f.txt", false},  // ".." is not resolved
      {"\\\\server\\share\\f.txt", "//SERVER/share/f.txt", true},
      {"C:\\Users\\a\\f.txt", "C:\\Users\\a\\g.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vantrel::platform
