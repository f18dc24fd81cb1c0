/*
 * Checks which command-line arguments are collected as files, using a temporary folder as the
 * current one so that relative arguments resolve there.
 */
#include "platform/launcher.h"

#include <gtest/gtest.h>

#include "platform/app_info.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

// CurrentFolder makes a folder the process's current folder while it lives.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& dir) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  // In the test this object is declared after the TempDir, so it is destroyed first and the
  // process leaves the folder before its removal.
  ~CurrentFolder() { std::filesystem::current_path(previous_); }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

TEST(CollectCliFiles, KeepsExistingFilesAsAbsolutePathsInOrder) {
  test::TempDir dir;
  const auto a = std::filesystem::canonical(dir.write("a.txt", "a"));
  const auto b = std::filesystem::canonical(dir.write("sub/r\xc3\xa9sum\xc3\xa9 o'brien.txt", "b"));
  const CurrentFolder here(dir.path());
  const std::vector<std::filesystem::path> args = {
      a,  // the program's own path is never collected
      "a.txt",
      std::filesystem::path("sub") / ".." / "sub" / from_utf8("r\xc3\xa9sum\xc3\xa9 o'brien.txt"),
      "sub",
      "missing.txt",
      "",
      a,
  };
  // Traced: the first a is skipped as the program, "a.txt" gives a, the dotted path gives b, the
  // folder, missing and empty entries drop out, and the last a stays as a duplicate.
  EXPECT_EQ(_collect_cli_files(args), (std::vector<std::filesystem::path>{a, b, a}));
  EXPECT_TRUE(_collect_cli_files({}).empty());
  EXPECT_TRUE(_collect_cli_files({a}).empty());
}

}  // namespace
}  // namespace vantrel::platform
