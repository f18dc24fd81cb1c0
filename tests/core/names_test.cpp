/*
 * Checks how one level of a path is made fit for use as a file name, and how whole paths are
 * compared and converted. Splitting off the suffix matters to clipping, which shortens the stem so
 * that the file type survives. The expected lengths are derived from MAX_LEVEL_UNITS, so they
 * follow a change of that limit.
 */
#include "core/fs/names.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace vantrel {
namespace {

namespace stdfs = std::filesystem;

// Leading dots belong to the stem, so ".bashrc" has no suffix, while "..a.b" splits before ".b".
// Stem and suffix joined give back the input in each row.
TEST(Names, SuffixStartsAtTheLastDotAfterLeadingDots) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"report.pdf", "report", ".pdf"}, {"archive.tar.gz", "archive.tar", ".gz"}, {"notes", "notes", ""},
      {".bashrc", ".bashrc", ""},       {"..a.b", "..a", ".b"},                   {"end.", "end", "."},
      {"...", "...", ""},               {"a..b", "a.", ".b"},                     {"", "", ""},
  };
  for (const auto& [level, stem, suffix] : cases) {
    EXPECT_EQ(fs::split_suffix(level), std::make_pair(stem, suffix)) << level;
  }
}

TEST(Names, LongLevelsAreClippedKeepingTheSuffix) {
  const std::size_t max = fs::MAX_LEVEL_UNITS;
  EXPECT_EQ(fs::safe_level(std::string(max, 'a')), std::string(max, 'a'));
  EXPECT_EQ(fs::safe_level(std::string(max + 1, 'a')), std::string(max, 'a'));
  EXPECT_EQ(fs::safe_level(std::string(400, 'a') + ".txt"), std::string(max - 4, 'a') + ".txt");
  // A numbered name keeps its number and suffix; the stem gives way.
  EXPECT_EQ(fs::fit_level(std::string(400, 'b'), " (12).txt"), std::string(max - 9, 'b') + " (12).txt");
  // A smaller limit, as at the top of a folder with a long path.
  EXPECT_EQ(fs::safe_level(std::string(400, 'a') + ".txt", 100), std::string(96, 'a') + ".txt");
  // A "suffix" too long to keep is clipped with the rest.
  EXPECT_EQ(fs::safe_level("a." + std::string(400, 'c')), "a." + std::string(max - 2, 'c'));

  // Clipping never splits a character.
  std::string wide;
  // Each character takes three bytes, so a cut at an arbitrary byte could leave invalid UTF-8.
  // Dropping whole characters may end below the limit, hence the LE check.
  for (int i = 0; i < 300; ++i) wide += "\xe2\x82\xac";  // U+20AC
  const std::string clipped = fs::safe_level(wide + ".pdf");
  EXPECT_TRUE(text::is_valid_utf8(clipped));
  EXPECT_LE(fs::name_units(clipped), max);
  EXPECT_TRUE(clipped.ends_with("\xe2\x82\xac.pdf"));
}

TEST(Names, ControlCharactersAndNulBecomeUnderscores) {
  // The explicit length of 10 carries the embedded NUL into the string.
  EXPECT_EQ(fs::safe_level(std::string("a\0b\x01\x1f\x7f.txt", 10)), "a_b___.txt");
  EXPECT_EQ(fs::safe_level("plain name.txt"), "plain name.txt");
  EXPECT_EQ(fs::safe_level("caf\xc3\xa9.txt"), "caf\xc3\xa9.txt");
  // Bidirectional controls too: the shown extension must be the real one.
  EXPECT_EQ(fs::safe_level("photo\xe2\x80\xaegpj.exe"), "photo_gpj.exe");
  // Each three-byte control becomes one underscore. The literal is split before "b" because that
  // letter would otherwise extend the hex escape.
  EXPECT_EQ(fs::safe_level("a\xe2\x81\xa6" "b\xe2\x81\xa9\xe2\x80\xaa.txt\xe2\x80\xac"), "a_b__.txt_");
  EXPECT_EQ(fs::fit_level("x\xe2\x80\xad", " (2).txt"), "x_ (2).txt");
}

TEST(Names, InsideMeansStrictlyBelowTheRoot) {
  const stdfs::path root = stdfs::path("/srv") / "dl";
  // "dl2" begins with the text "dl", so comparing paths as plain strings would wrongly accept it.
  const std::pair<stdfs::path, bool> cases[] = {
      {root / "a.txt", true},
      {root / "sub" / "a.txt", true},
      {root, false},
      {stdfs::path("/srv") / "dl2" / "a.txt", false},
      {stdfs::path("/srv") / "a.txt", false},
      {stdfs::path("/other"), false},
  };
  for (const auto& [candidate, inside] : cases) EXPECT_EQ(fs::is_inside(root, candidate), inside) << candidate;
  EXPECT_TRUE(fs::is_inside(stdfs::path("/srv/dl/"), root / "a.txt"));
}

TEST(Names, Utf8PathsRoundTrip) {
  const std::string name = "caf\xc3\xa9/\xf0\x9f\x93\x81.txt";
  EXPECT_EQ(fs::path_to_utf8(fs::path_from_utf8(name)), name);
}

}  // namespace
}  // namespace vantrel
