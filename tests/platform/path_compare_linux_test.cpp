#include <gtest/gtest.h>

#include "platform/pending_queue.h"

namespace vantrel::platform {
namespace {

TEST(PathsEqual, ExactNamesAfterSeparatorsAndDotsOnLinux) {
  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"/home/a/f.txt", "/home//a/./f.txt", true},
      {"/home/a/f.txt", "/home/a/F.txt", false},     // names differing in case are different files
      {"/home/a\\f.txt", "/home/a/f.txt", false},    // "\" is a name character
      {"/home/a/../f.txt", "/home/f.txt", false},    // ".." is not resolved
      {"/home/a/f.txt", "/home/a/g.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace vantrel::platform
