/*
 * Builds real folder trees in a temporary folder and checks which files folder expansion yields,
 * under which relative names and in which order. The tree tests write files, call expand_folder on
 * the root and compare names and order through names_of, or expect an empty result. The last two
 * tests take fixed inputs and cover the prefix put before names and the letter folding that the
 * expected order depends on.
 */
#include "core/folder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace vantrel::batch {
namespace {

std::vector<std::string> names_of(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.relative_name.value_or("<none>"));
  return out;
}

TEST(FolderExpansion, SortsLikeWindowsAndNamesFromTheFoldersParent) {
  test::TempDir dir;
  for (const char* name : {"b.txt", "A/z.txt", "a.txt", "C.txt", "_x.txt"}) dir.write(std::string("Photos/") + name, name);
  const auto entries = expand_folder(dir.path() / "Photos");
  // Names compare folded and part by part. "_" (0x5F) comes before "a" (0x61) but would follow "A"
  // (0x41), and folder "A" comes before "a.txt" because "a" is a prefix of it. Compared as whole
  // strings, "a.txt" would be first, since "." (0x2E) is below "/" (0x2F).
  EXPECT_EQ(names_of(entries),
            (std::vector<std::string>{"Photos/_x.txt", "Photos/A/z.txt", "Photos/a.txt", "Photos/b.txt", "Photos/C.txt"}));
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[1].file_path, dir.path() / "Photos" / "A" / "z.txt");
  // A path that ends in a slash has an empty filename(), yet the names must still start with
  // Photos/.
  EXPECT_EQ(names_of(expand_folder(dir.path() / "Photos/")), names_of(entries));
}

TEST(FolderExpansion, HiddenFilesCountAndLettersSortByCodePoint) {
  test::TempDir dir;
  const auto root = dir.path() / "Share";
  dir.write("Share/.hidden", "h");
  dir.write("Share/Sub/.config/x", "x");
  dir.write("Share/Émile.txt", "e");
  dir.write("Share/eve.txt", "e");
  dir.write("Share/zoe.txt", "z");
  std::filesystem::create_directories(root / "Empty" / "Deeper");
  // Folded É is U+00E9, above z at U+007A, so it sorts last. Empty and Deeper hold no file and
  // leave no entry.
  EXPECT_EQ(names_of(expand_folder(root)), (std::vector<std::string>{"Share/.hidden", "Share/eve.txt",
                                                                      "Share/Sub/.config/x", "Share/zoe.txt",
                                                                      "Share/Émile.txt"}));
}

TEST(FolderExpansion, LinksToFilesCountLinksToFoldersAreNotFollowed) {
  test::TempDir dir;
  const auto root = dir.path() / "Share";
  dir.write("Share/own.txt", "o");
  dir.write("Outside/far.txt", "far");
  try {
    std::filesystem::create_directory_symlink(dir.path() / "Outside", root / "linked_folder");
    std::filesystem::create_symlink(dir.path() / "Outside" / "far.txt", root / "linked_file.txt");
    std::filesystem::create_symlink(dir.path() / "nowhere", root / "broken_link");
  } catch (const std::filesystem::filesystem_error& failure) {
    GTEST_SKIP() << "no symbolic links here: " << failure.what();
  }
  EXPECT_EQ(names_of(expand_folder(root)), (std::vector<std::string>{"Share/linked_file.txt", "Share/own.txt"}));
}

TEST(FolderExpansion, NothingToSend) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "Only" / "empty" / "folders");
  std::filesystem::create_directories(dir.path() / "Only" / "more");
  EXPECT_TRUE(expand_folder(dir.path() / "Only").empty());
  EXPECT_TRUE(expand_folder(dir.path() / "missing").empty());
}

TEST(FolderExpansion, PrefixIsTheRootsOwnNameUnlessItHasNoParent) {
  const std::pair<std::filesystem::path, std::string> cases[] = {
      {"/", ""},
      {"/home/me/Photos", "Photos/"},
      {"/home/me/Photos/", "Photos/"},
      {"/home/me/Photos/.", "Photos/"},
      {"/home/me/Photos/../Music", "Music/"},
      {"/Photos", "Photos/"},
  };
  for (const auto& [root, prefix] : cases) EXPECT_EQ(folder_prefix(root), prefix) << root;
}

TEST(FolderExpansion, LowerCaseFoldsLettersOnly) {
  // × sits among the capitals À to Þ but has no lower case, and a lone 0xFF byte is not valid
  // UTF-8, so both must come through unchanged. That last literal is split because \xffB would be
  // read as one hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {"ABC_xyz-09", "abc_xyz-09"},
      {"ÀÉÎÕÜ×Þ", "àéîõü×þ"},
      {"ĀĞİŁŸŽ", "āğiłÿž"},
      {"ΑΒΓΆΏ", "αβγάώ"},
      {"ДЖЁЇ", "джёї"},
      {"ԱԲ", "աբ"},
      {"ＡＢ", "ａｂ"},
      {"漢字📁", "漢字📁"},
      {"A\xff" "B", "a\xff" "b"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(lower_case(text), expected) << text;
}

}  // namespace
}  // namespace vantrel::batch
