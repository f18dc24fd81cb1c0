// What a drop becomes: one batch in the order given (folders expanded as the send-folder action
// expands them), the same files for the pending queue, and a refused drop.
#include "app/logic/drop.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

using batch::Entry;

TEST(DropBatch, ItemsInTheOrderGivenWithFoldersExpanded) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  const auto b = dir.write("b.txt", "b");
  dir.write("Photos/2024/x.jpg", "x");
  dir.write("Photos/y.jpg", "y");
  const auto photos = dir.path() / "Photos";
  const auto batch = drop_batch({b, photos, a});
  ASSERT_TRUE(batch);
  const std::vector<Entry> expected = {
      {b, std::nullopt},
      {photos / "2024" / "x.jpg", "Photos/2024/x.jpg"},
      {photos / "y.jpg", "Photos/y.jpg"},
      {a, std::nullopt},
  };
  EXPECT_EQ(*batch, expected);
  // The folder's part is exactly what the send-folder action sends.
  EXPECT_EQ(*drop_batch({photos}), batch::expand_folder(photos));
  // A folder given with a trailing separator keeps its name.
  EXPECT_EQ(*drop_batch({photos / ""}), batch::expand_folder(photos));

  const auto files = drop_files({b, photos, a});
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, (std::vector<std::filesystem::path>{b, photos / "2024" / "x.jpg", photos / "y.jpg", a}));
}

TEST(DropBatch, RefusedWhole) {
  test::TempDir dir;
  const auto a = dir.write("a.txt", "a");
  std::filesystem::create_directory(dir.path() / "empty");
  const struct {
    const char* what;
    std::vector<DroppedItem> items;
  } cases[] = {
      {"nothing", {}},
      {"a web address or text among files", {a, std::nullopt}},
      {"only something that is not a local file", {std::nullopt}},
      {"an empty path", {std::filesystem::path()}},
      {"a path that does not exist", {a, dir.path() / "gone.txt"}},
      {"only empty folders", {dir.path() / "empty"}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(drop_batch(c.items)) << c.what;
    EXPECT_FALSE(drop_files(c.items)) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::app
