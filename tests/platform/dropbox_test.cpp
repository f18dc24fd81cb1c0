/*
 * Tests the text file through which a launcher hands file paths to a polling reader, first as pure
 * text and then on disk. The text tests feed strings to extend_dropbox_text and read_dropbox_text
 * and check that paths survive the round trip and that a malformed line costs only itself. The
 * DropboxFile tests run handoff_files and claim_dropbox on a file in a temporary folder: a
 * hand-off appends, and a successful claim takes the paths and deletes the file. Log messages are
 * part of the expected behaviour, so these tests capture them and compare how they begin.
 */
#include "platform/dropbox.h"

#include <gtest/gtest.h>

#include "platform/app_info.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::platform {
namespace {

using test::LogCapture;
using test::TempDir;

// One call of extend_dropbox_text: the text already in the file, the paths to add and the whole
// text expected afterwards. The name labels a failure.
struct ExtendCase {
  const char* name;
  std::string existing;
  std::vector<std::string> files;
  std::string expected;
};

TEST(DropboxText, ExtendKeepsOrderAndEndsEveryLineWithCrLf) {
  // An old text without a final line end must get one first, or "/old" and "/new" would merge into
  // one path. LF, CR and CR LF each count as one break and come out as CR LF. The bytes ff and fe
  // occur in no valid UTF-8, so that line is dropped while its neighbours stay.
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

// One call of read_dropbox_text that must refuse nothing; cases with refused lines are tested
// separately below.
struct ReadCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

// Plain lines, as older versions wrote every path and as people write them by hand.
TEST(DropboxText, PlainLinesEndAtLineEndsOnlyAndLoseTheSpaceAround) {
  // A line is trimmed after the cut and dropped if nothing is left. If it then starts with a
  // double quote it is a literal: the quotes go, but spaces inside them stay, so "/quoted " keeps
  // its last one. Some C++ strings are split after a hex escape because a following b, c, d or e
  // would be read as another hex digit.
  const std::vector<ReadCase> cases = {
      {"CR LF", "/a\r\n/b\r\n", {"/a", "/b"}},
      {"LF, CR and no final end", "/a\n/b\r/c", {"/a", "/b", "/c"}},
      {"CR LF is one break, not two", "/a\r\n\r\n/b", {"/a", "/b"}},
      {"spaces around a path stripped, inner kept", "  /my file.txt \t\r\n", {"/my file.txt"}},
      {"Unicode spaces stripped", "\xc2\xa0/a\xe3\x80\x80\r\n", {"/a"}},
      {"only blank lines", " \r\n\r\n\t\n", {}},
      {"non-ASCII path kept whole", "/\xe6\x96\x87\xe4\xbb\xb6.txt\n", {"/\xe6\x96\x87\xe4\xbb\xb6.txt"}},
      {"Windows paths keep their backslashes", "C:\\Users\\a\\x.txt\r\n\\\\srv\\share\\y\r\n",
       {"C:\\Users\\a\\x.txt", "\\\\srv\\share\\y"}},
      // Older writers put these characters on the line raw: they belong to the name.
      {"separators inside a line are part of the name", "/a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d\ve\ff\x1e" "g\r\n",
       {"/a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\xc2\x85" "d\ve\ff\x1e" "g"}},
      {"a literal beside plain lines", "/plain\r\n\"/quoted \"\r\n  \"/spaced\"  \r\n", {"/plain", "/quoted ", "/spaced"}},
  };
  for (const auto& c : cases) {
    const DropboxText read = read_dropbox_text(c.text);
    EXPECT_EQ(read.paths, c.expected) << c.name;
    EXPECT_TRUE(read.refused.empty()) << c.name;
  }
}

// The names a plain line cannot carry exactly: the reader must hand back each one unchanged,
// neither split nor trimmed.
TEST(DropboxText, EveryNameTheWriterWritesReadsBackUnchanged) {
  const std::vector<std::string> names = {
      "/home/a/notes.txt ",                                  // a trailing space is a valid name
      "/home/a/ lead",                                      // the name of a level may start with one
      "/home/a/tab\t",
      "/home/a/line\xe2\x80\xa8sep.txt",                    // U+2028
      "/home/a/para\xe2\x80\xa9sep.txt",                    // U+2029
      "/home/a/nel\xc2\x85.txt",                            // NEL
      "/home/a/vt\v.txt",
      "/home/a/ff\f.txt",
      "/home/a/two\nlines\r.txt",
      "/home/a/sep\x1c\x1d\x1e\x1f.txt",
      "/home/a/no-break\xc2\xa0",                           // Unicode spaces at the end
      "/home/a/ideographic\xe3\x80\x80",
      "/home/a/em\xe2\x80\x83",
      "\xe2\x80\x83/starts with a space",                   // not absolute, but a name all the same
      "\"/starts with a quote\"",
      "/home/a/photo\xe2\x80\xaegpj.exe",                   // bidi override
      "/home/a/c1\xc2\x9b.txt",
      "/home/a/del\x7f",
      "/home/a/plain name.txt",
      "C:\\Users\\a\\say \"hi\".txt",
      "/home/a/\xf0\x9f\x93\x81 \xe6\x96\x87\xe4\xbb\xb6",
  };
  const std::string text = extend_dropbox_text("", names);
  const DropboxText read = read_dropbox_text(text);
  // Compares order and bytes: a name split at a separator would add an entry, and a trimmed one
  // would lose its last character.
  EXPECT_EQ(read.paths, names);
  EXPECT_TRUE(read.refused.empty());
  // One line per name, and no control character of a name written raw, so that other readers
  // of the file (a person, a text editor) see the same lines.
  std::string rest;
  // The loop walks from one CR LF to the next, counting the line ends and leaving them out of
  // rest. A CR or LF found in rest afterwards can therefore only come from a name.
  std::size_t line_ends = 0;
  for (std::size_t at = 0; at < text.size();) {
    // Ends the test if the last line lacks its CR LF. Going on with npos would wrap the next
    // position around to 1 and scan the text again.
    const std::size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    rest += text.substr(at, end - at);
    ++line_ends;
    at = end + 2;
  }
  // The name holding both LF and CR must still take a single line, so the two counts agree.
  EXPECT_EQ(line_ends, names.size());
  EXPECT_EQ(rest.find_first_of("\n\r\t\v\f\x1c\x1d\x1e\x1f\x7f"), std::string::npos) << rest;
}

TEST(DropboxText, PlainNamesAreWrittenAsTheyAre) {
  // A backslash or a quote in the middle does no harm on a plain line. A trailing space would be
  // trimmed there, so that name becomes a quoted literal; U+2028 is quoted too and written as an
  // escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/o'brien/r\xc3\xa9sum\xc3\xa9.txt", "/home/o'brien/r\xc3\xa9sum\xc3\xa9.txt"},
      {"C:\\Users\\a\\x.txt", "C:\\Users\\a\\x.txt"},
      {"/a/mid\"quote", "/a/mid\"quote"},
      {"/a/trailing ", "\"/a/trailing \""},
      {"/a/b\xe2\x80\xa8" "c", "\"/a/b\\u2028c\""},
  };
  for (const auto& [name, line] : cases) EXPECT_EQ(dropbox_line(name), line) << name;
}

TEST(DropboxText, MalformedLiteralsAreRefusedAndTheOtherLinesKept) {
  // Each line is paired with part of the reason expected for it. Code units d800 and dc00 are the
  // two halves of a surrogate pair, and neither is a character alone. The raw NUL case passes its
  // length, 6 + 1 + 7 = 14, because a string built from the bare literal would end at the NUL and
  // read as the valid path /a/raw.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"/a/\\ud800.txt\"", "lone UTF-16 surrogate"},
      {"\"/a/\\udc00\"", "lone UTF-16 surrogate"},
      {"\"/a/unterminated", "no closing quote"},
      {"\"/a/x\" trailing", "text after the closing quote"},
      {"\"/a/nul\\u0000.txt\"", "names no file"},
      {"\"\"", "names no file"},
      {std::string("/a/raw\0nul.txt", 14), "names no file"},
  };
  for (const auto& [line, why] : cases) {
    // The neighbours prove that only the malformed line is lost. They also make it number 2, as
    // lines count from 1.
    const DropboxText read = read_dropbox_text("/before\r\n" + line + "\r\n/after\r\n");
    EXPECT_EQ(read.paths, (std::vector<std::string>{"/before", "/after"})) << line;
    // An assertion rather than an expectation, because the checks below index the first element.
    ASSERT_EQ(read.refused.size(), 1u) << line;
    // With position 0, rfind can match only at the start, so this tests how the message begins.
    EXPECT_EQ(read.refused[0].rfind("line 2 (", 0), 0u) << read.refused[0];
    EXPECT_NE(read.refused[0].find(why), std::string::npos) << read.refused[0];
  }
}

// Gives each test a temporary folder of its own. The Vantrel folder in it does not exist at the
// start, so a hand-off has to create it. dir must stay declared above dropbox, whose initializer
// uses it.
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
  // A separate call, so it must append to what the first one left.
  handoff_files(dropbox, {files[1]});
  EXPECT_EQ(TempDir::read(dropbox), utf8(files[0]) + "\r\n" + utf8(files[1]) + "\r\n");

  // The claim keeps the hand-off order and removes the file, which is why the second claim has no
  // value. Finding no file is normal for a poll and logs nothing.
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, files);
  EXPECT_FALSE(std::filesystem::exists(dropbox));
  EXPECT_FALSE(claim_dropbox(dropbox).has_value()) << "a second claim finds nothing";
  EXPECT_TRUE(logs.messages().empty());
}

// Real files under such names, handed over and claimed as the launcher and the poll do.
TEST_F(DropboxFile, NamesWithSeparatorsAndSpacesArriveAsTheFilesTheyName) {
  std::vector<std::string> names = {"a\xe2\x80\xa8" "b.txt", " lead", "nel\xc2\x85", "nbsp\xc2\xa0"};
#ifndef _WIN32
  // Windows names hold no control characters nor double quotes, and lose trailing spaces.
  names.insert(names.end(), {"notes.txt ", "vt\v ff\f nel\xc2\x85", "cr\rlf\n", "\"quoted\""});
#endif
  std::vector<std::filesystem::path> files;
  for (const auto& name : names) files.push_back(dir.write(name, name));
  LogCapture logs;
  handoff_files(dropbox, files);
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, files);
  // Asks the file system as well, since a path altered on the way would no longer name the file
  // written above.
  for (const auto& path : *claimed) EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(DropboxFile, ANameThatIsNotTextIsLeftOutWithAWarningAndTheRestArrives) {
  const std::filesystem::path good = dir.write("good.txt", "g");
#ifdef _WIN32
  // Windows names are UTF-16, where a lone surrogate is what is not text.
  const std::filesystem::path bad = dir.path() / std::wstring(L"bad\xd800.txt");
  // The code unit d800 put into the three-byte UTF-8 pattern gives ed a0 80. Those bytes are not
  // valid text, so the log shows them as escapes.
  const char* shown = "bad\\xed\\xa0\\x80.txt";
#else
  const std::filesystem::path bad = dir.write("bad\xff\xed\xa0\x80.txt", "b");  // Linux takes any bytes
  const char* shown = "bad\\xff\\xed\\xa0\\x80.txt";
#endif
  LogCapture logs;
  handoff_files(dropbox, {good, bad});
  // One message in total: the name left out is reported, the good one is handed over silently.
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[root] WARNING: Could not hand off ", 0), 0u) << logs.messages()[0];
  EXPECT_NE(logs.messages()[0].find(shown), std::string::npos) << logs.messages()[0];
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value()) << "the dropbox stays readable";
  EXPECT_EQ(*claimed, (std::vector<std::filesystem::path>{good}));
}

TEST_F(DropboxFile, ALoneSurrogateIsRefusedWithAWarningNotTurnedIntoAnotherName) {
  dir.write("Vantrel/pending_send.txt", "/kept\r\n\"/x/\\ud800.txt\"\r\n");
  LogCapture logs;
  // A refused line does not make the claim fail; the value holds the remaining paths and the log
  // tells what was left out.
  const auto claimed = claim_dropbox(dropbox);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, (std::vector<std::filesystem::path>{"/kept"}));
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] WARNING: Pending dropbox entry refused: line 2 ", 0), 0u)
      << logs.messages()[0];
  EXPECT_NE(logs.messages()[0].find("lone UTF-16 surrogate"), std::string::npos) << logs.messages()[0];
}

TEST_F(DropboxFile, BlankFileIsDeletedWithoutPaths) {
  dir.write("Vantrel/pending_send.txt", " \r\n\r\n");
  const auto claimed = claim_dropbox(dropbox);
  // An empty list is not the same as no value: the file was there and has been consumed, but it
  // named nothing.
  ASSERT_TRUE(claimed.has_value());
  EXPECT_TRUE(claimed->empty());
  EXPECT_FALSE(std::filesystem::exists(dropbox));
}

TEST_F(DropboxFile, UndecodableFileStaysAndIsLoggedThenAHandOffRepairsIt) {
  // The byte c3 opens a two-byte UTF-8 sequence, but 28 is a plain parenthesis and cannot continue
  // it, so the text does not decode.
  dir.write("Vantrel/pending_send.txt", "/bad\xc3\x28\r\n/kept\r\n");
  {
    LogCapture logs;
    // Unlike a refused literal, undecodable bytes stop the whole claim. The file stays, so /kept
    // is not lost.
    EXPECT_FALSE(claim_dropbox(dropbox).has_value());
    EXPECT_TRUE(std::filesystem::exists(dropbox)) << "the next poll tries again";
    ASSERT_EQ(logs.messages().size(), 1u);
    EXPECT_EQ(logs.messages()[0].rfind("[vantrel.ui] DEBUG: Pending dropbox poll failed: ", 0), 0u)
        << logs.messages()[0];
  }
  LogCapture logs;
  // The hand-off drops the undecodable line, keeps /kept and adds /new, after which the file can
  // be claimed again.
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
  // The failure reaches the caller only through the log: the call returns normally.
  handoff_files(dir.path() / "blocker" / "Vantrel" / "pending_send.txt", {"/a"});
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_EQ(logs.messages()[0].rfind("[root] WARNING: Could not hand off shared files: ", 0), 0u)
      << logs.messages()[0];
}

}  // namespace
}  // namespace vantrel::platform
