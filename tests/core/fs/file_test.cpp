// File behaviour that both system backends must share, in a temporary folder.
#include "core/fs/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/errors.h"
#include "tests/support/temp_dir.h"

namespace vantrel::fs {
namespace {

// Reads until read returns 0, which marks the end of the file. Only the got bytes are appended,
// since a read may fill just part of the buffer and the content may hold zero bytes.
std::string read_all(File& file) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const std::size_t got = file.read(buffer, sizeof buffer);
    if (got == 0) return out;
    out.append(buffer, got);
  }
}

TEST(File, CreateWriteAndReadBack) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::size_t size;
  };
  // The sizes cover no data, less than one buffer of read_all, and many buffers: 1024 * 1024 + 3
  // bytes need at least 257 reads of 4096. The last name is spelled in UTF-8 bytes, which u8path
  // has to turn into the system's own form.
  const Case cases[] = {{"empty.bin", 0}, {"small.txt", 5}, {"large.bin", 1024 * 1024 + 3},
                        {"\xc3\xa9t\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac.txt", 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / std::filesystem::u8path(c.name);
    std::string content(c.size, '\0');
    // Byte 0 is 1, byte 1 is 14, and byte 59 is 59 * 13 + 1 = 768, which wraps to 0, so in the
    // large file a write or read that stopped at a zero byte would show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
    {
      // The block ends the life of the created file, so its handle is gone before the path is read
      // back.
      auto created = File::create_new(path);
      ASSERT_TRUE(created.has_value());
      created->write_all(content.data(), content.size());
    }
    EXPECT_EQ(test::TempDir::read(path), content);
    auto file = File::open_read(path);
    EXPECT_EQ(file.size(), content.size());
    EXPECT_EQ(read_all(file), content);
  }
}

TEST(File, CreateNewGivesNothingWhenTheNameIsTaken) {
  test::TempDir dir;
  const auto existing = dir.write("taken.txt", "keep me");
  // A taken name is an expected outcome and gives an empty optional, while a missing parent folder
  // throws, as FailuresNameThePath checks.
  EXPECT_FALSE(File::create_new(existing).has_value());
  EXPECT_EQ(test::TempDir::read(existing), "keep me");

  std::filesystem::create_directory(dir.path() / "folder");
  EXPECT_FALSE(File::create_new(dir.path() / "folder").has_value());
}

TEST(File, CreateNewNeverFollowsALinkAtTheName) {
  test::TempDir dir;
  const auto target = dir.write("target.txt", "original");
  const auto link = dir.path() / "link.txt";
  std::error_code ec;
  std::filesystem::create_symlink(target, link, ec);
  if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  EXPECT_FALSE(File::create_new(link).has_value());
  EXPECT_EQ(test::TempDir::read(target), "original");
}

// A staged file takes its name only when nothing is there: no file, folder or link is ever
// replaced, and a link on the way to the name is not entered; unplaced, it is removed.
TEST(File, StagedFileNeverReplacesAnything) {
  namespace stdfs = std::filesystem;
  struct Case {
    const char* what;
    const char* target;
    bool placed;
  };
  const Case cases[] = {
      {"free name in the same folder", "sub/final.bin", true},
      {"free name in another folder", "final.bin", true},
      {"a file there", "sub/taken.txt", false},
      {"a folder there", "sub/folder", false},
      {"a dangling link there", "sub/dangling", false},
      {"a link on the way", "linked/final.bin", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("sub/taken.txt", "keep me");
    stdfs::create_directory(dir.path() / "sub" / "folder");
    std::error_code ec;
    stdfs::create_symlink(dir.path() / "nowhere", dir.path() / "sub" / "dangling", ec);
    stdfs::create_directory_symlink(dir.path() / "sub", dir.path() / "linked", ec);
    // Only the two rows with "link" in their description need links, so the other four still run
    // where links can't be made.
    if (ec && std::string(c.what).find("link") != std::string::npos) continue;  // no links on this system
    {
      auto staged = StagedFile::create_below(dir.path(), "sub/.hidden.part");
      ASSERT_TRUE(staged.has_value());
      // The staging name is claimed exclusively too: a second claim gives nothing while the first
      // is held.
      EXPECT_FALSE(StagedFile::create_below(dir.path(), "sub/.hidden.part").has_value());
      staged->file().write_all("data", 4);
      EXPECT_EQ(staged->place_below(dir.path(), c.target), c.placed);
      // Placing moves the staged file away from its hidden name. A refused placement leaves it
      // there until staged goes out of scope, and the check after the block then expects it gone.
      EXPECT_EQ(stdfs::exists(dir.path() / "sub" / ".hidden.part"), !c.placed);
    }
    EXPECT_FALSE(stdfs::exists(dir.path() / "sub" / ".hidden.part")) << "left behind";
    if (c.placed) {
      EXPECT_EQ(test::TempDir::read(dir.path() / c.target), "data");
    }
    EXPECT_EQ(test::TempDir::read(dir.path() / "sub" / "taken.txt"), "keep me");
    // symlink_status does not follow links, so a link put in the folder's place would not count as
    // a folder.
    EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(dir.path() / "sub" / "folder")));
  }
}

// Below a folder: missing folders are made, a link on the way is never entered, a file on the
// way and names that climb out are errors.
TEST(File, CreateNewBelowAFolder) {
  namespace stdfs = std::filesystem;
  test::TempDir dir;
  const stdfs::path root = dir.path() / "root";
  const stdfs::path outside = dir.path() / "outside";
  stdfs::create_directories(root);
  stdfs::create_directories(outside);
  dir.write("root/file", "in the way");
  std::error_code ec;
  stdfs::create_directory_symlink(outside, root / "link", ec);
  const bool links = !ec;

  {
    auto created = File::create_new_below(root, stdfs::path("a") / "b" / "c.txt");
    ASSERT_TRUE(created.has_value());
    created->write_all("abc", 3);
  }
  EXPECT_EQ(test::TempDir::read(root / "a" / "b" / "c.txt"), "abc");
  EXPECT_FALSE(File::create_new_below(root, stdfs::path("a") / "b" / "c.txt").has_value());  // taken
  if (links) {
    // A link on the way gives an empty result, not an exception. The deeper path also checks that
    // no folder is made behind the link.
    EXPECT_FALSE(File::create_new_below(root, stdfs::path("link") / "x.txt").has_value());
    EXPECT_FALSE(File::create_new_below(root, stdfs::path("link") / "deeper" / "x.txt").has_value());
    EXPECT_TRUE(stdfs::is_empty(outside));
  }
  // a/../../x.txt goes down one level and up two, so it would end beside root. The absolute path
  // is listed because joining root with an absolute path yields the absolute path alone.
  const stdfs::path refused[] = {stdfs::path("file") / "x.txt", stdfs::path(".."), stdfs::path("..") / "x.txt",
                                 stdfs::path("a") / ".." / ".." / "x.txt", stdfs::path("."), stdfs::path(),
                                 outside / "x.txt"};
  for (const auto& relative : refused) {
    EXPECT_THROW((void)File::create_new_below(root, relative), OtherError) << relative;
  }
  EXPECT_TRUE(stdfs::is_empty(outside));
  // This is where ../x.txt, taken from root, would land.
  EXPECT_FALSE(stdfs::exists(dir.path() / "x.txt"));
}

TEST(File, FailuresNameThePath) {
  test::TempDir dir;
  const auto missing = dir.path() / "missing.txt";
  try {
    (void)File::open_read(missing);
    FAIL() << "opened a missing file";
  } catch (const OtherError& e) {
    EXPECT_NE(std::string(e.what()).find("missing.txt"), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)File::create_new(dir.path() / "no-such-folder" / "x.txt"), OtherError);
}

TEST(File, MovedFromHandleIsEmptyAndCloseTwiceIsSafe) {
  test::TempDir dir;
  auto file = File::open_read(dir.write("a.txt", "abc"));
  File moved = std::move(file);
  // Only moved owns the handle now, so destroying both objects later does not close it twice.
  EXPECT_FALSE(file.valid());  // NOLINT(bugprone-use-after-move): moved-from state is the contract
  EXPECT_TRUE(moved.valid());
  moved.close();
  moved.close();
  EXPECT_FALSE(moved.valid());
}

}  // namespace
}  // namespace vantrel::fs
