#include "platform/dropbox.h"

#include <gtest/gtest.h>

#include "platform/app_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::LogCapture;
using test::TempDir;

struct ExtendCase {
  const char* name;
  std::string existing;
  std::vector<std::string> files;
  std::string expected;
};

TEST(DropboxText, ExtendKeepsOrderAndEndsEveryLineWithCrLf) {
  const std::vector<ExtendCase> cases = {
      {"empty file", "", {"/a", "/b"}, "/a\r\n/b\r\n"},
      {"earlier hand-off first", "/old\r\n", {"/new"}, "/old\r\n/new\r\n"},
      {"no line end at the end", "/old", {"/new"}, "/old\r\n/new\r\n"},
      {"LF and CR read like CR LF", "/x\n/y\r/z\r\n", {"/n"}, "/x\r\n/y\r\n/z\r\n/n\r\n"},
      {"blank lines kept for the reader", "/x\n\n", {"/n"}, "/x\r\n\r\n/n\r\n"},
      {"undecodable line dropped, others kept", "/ok\r\n/bad\xff\xfe\r\n/ok2\r\n", {"/n"}, "/ok\r\n/ok2\r\n/n\r\n"},
      {"non-ASCII and apostrophes as they are", "", {"/home/o'brien/r\xc3\xa9sum\xc3\xa9.txt"},
       "/home/o'brien/r\xc3\xa9sum\xc3\xa9.txt\r\n"},
      {"no files leaves the text", "/old\r\n", {}, "/old\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(extend_dropbox_text(c.existing, c.files), c.expected) << c.name;
}

struct LinesCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

TEST(DropboxText, LinesSplitAtEveryBreakAndStripSpace) {
  const std::vector<LinesCase> cases = {
      {"CR LF", "/a\r\n/b\r\n", {"/a", "/b"}},
      {"LF, CR and no final end", "/a\n/b\r/c", {"/a", "/b", "/c"}},
      {"CR LF is one break, not two", "/a\r\n\r\n/b", {"/a", "/b"}},
      {"Unicode line and paragraph separators, NEL", "/a\xe2\x80\xa8/b\xe2\x80\xa9/c\xc2\x85/d", {"/a", "/b", "/c", "/d"}},
      {"vertical tab, form feed, record separator", "/a\v/b\f/c\x1e/d", {"/a", "/b", "/c", "/d"}},
      {"spaces around a path stripped, inner kept", "  /my file.txt \t\r\n", {"/my file.txt"}},
      {"Unicode spaces stripped", "\xc2\xa0/a\xe3\x80\x80\r\n", {"/a"}},
      {"only blank lines", " \r\n\r\n\t\n", {}},
      {"non-ASCII path kept whole", "/\xe6\x96\x87\xe4\xbb\xb6.txt\n", {"/\xe6\x96\x87\xe4\xbb\xb6.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dropbox_lines(c.text), c.expected) << c.name;
}

class DropboxFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path dropbox = dir.path() / "Vantrel" / "pending_send.txt";
};

TEST_F(DropboxFile, HandOffCreatesTheFolderAndClaimReturnsThePathsOnce) {
  const std::vector<std::filesystem::path> files = {
      from_utf8("/srv/o'brien/r\xc3\xa9sum\xc3\xa9.pdf"), from_utf8("/srv/\xe6\x96\x87\xe4\xbb\xb6 two.txt")};
  LogCapture logs;
  handoff_files(dropbox, {files[0]});
  handoff_files(dropbox, {files[1]});
  EXPECT_EQ(TempDir::read(dropbox), utf8(files[0]) + "\r\n" + utf8(files[1]) + "\r\n");

  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, files);
  EXPECT_FALSE(std::filesystem::exists(dropbox));
  EXPECT_FALSE(claim_dropbox(dropbox).has_value()) << "a second claim finds nothing";
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(DropboxFile, BlankFileIsDeletedWithoutPaths) {
  dir.write("Vantrel/pending_send.txt", " \r\n\r\n");
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->empty());
  EXPECT_FALSE(std::filesystem::exists(dropbox));
}

TEST_F(DropboxFile, UndecodableFileStaysAndIsLoggedThenAHandOffRepairsIt) {
  dir.write("Vantrel/pending_send.txt", "/bad\xc3\x28\r\n/kept\r\n");
  {
    LogCapture logs;
    EXPECT_FALSE(claim_dropbox(dropbox).has_value());
    EXPECT_TRUE(std::filesystem::exists(dropbox)) << "the next poll tries again";
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] DEBUG: Pending dropbox poll failed: ", 0), 0u)
        << logs.messages()[0];
  }
  LogCapture logs;
  handoff_files(dropbox, {from_utf8("/new")});
  EXPECT_TRUE(logs.messages().empty());
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, (std::vector<std::filesystem::path>{"/kept", "/new"}));
}

TEST_F(DropboxFile, HandOffIntoAnUncreatableFolderLogsOneWarning) {
  // A file where the folder should be: creating the folder fails (also for root, whom
  // permission bits would not stop).
  dir.write("blocker", "not a folder");
  LogCapture logs;
  handoff_files(dir.path() / "blocker" / "Vantrel" / "pending_send.txt", {"/a"});
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[root] WARNING: Could not hand off shared files: ", 0), 0u)
      << logs.messages()[0];
}

}  // namespace
}  // namespace vantrel::platform
