/*
 * Checks which symbolic links given on the command line end up in the collected file list, and
 * under which path.
 */
#include <gtest/gtest.h>

#include "platform/launcher.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

TEST(CollectCliFiles, LinksToFilesCountAndAreResolved) {
  test::TempDir dir;
  const auto target = std::filesystem::canonical(dir.write("real/target.txt", "x"));
  std::filesystem::create_symlink(target, dir.path() / "link.txt");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "dirlink");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // Four arguments follow the program name: the folder link and the dangling link yield nothing,
  // while the other two resolve to one file, kept twice.
  const auto files = _collect_cli_files(
      {"prog", dir.path() / "link.txt", dir.path() / "dirlink" / "target.txt", dir.path() / "dirlink", dir.path() / "dangling"});
  EXPECT_EQ(files, (std::vector<std::filesystem::path>{target, target}));
}

}  // namespace
}  // namespace vantrel::platform
