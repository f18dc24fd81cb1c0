// The mark of a received file: the stream's name beside the file, and a best-effort write that
// either leaves exactly the mark (a volume with alternate streams) or changes nothing at all.
#include "core/fs/download_mark.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "tests/support/temp_dir.h"

namespace vantrel::fs {
namespace {

TEST(DownloadMark, StreamNameFollowsTheFileName) {
  const struct {
    const char* file;
    const char* stream;
  } cases[] = {
      {"C:\\Users\\Ann\\Downloads\\Vantrel\\report.pdf", "C:\\Users\\Ann\\Downloads\\Vantrel\\report.pdf:Zone.Identifier"},
      {"C:\\Users\\O'Brien\\Downloads\\Vantrel\\a b (1).tar.gz",
       "C:\\Users\\O'Brien\\Downloads\\Vantrel\\a b (1).tar.gz:Zone.Identifier"},
      {"C:\\Downloads\\no-extension", "C:\\Downloads\\no-extension:Zone.Identifier"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zone_identifier_path(std::filesystem::u8path(c.file)), std::filesystem::u8path(c.stream)) << c.file;
  EXPECT_EQ(ZONE_IDENTIFIER_TEXT, "[ZoneTransfer]\r\nZoneId=3\r\n");
}

std::set<std::string> listing(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(DownloadMark, WritesTheMarkOrChangesNothing) {
  test::TempDir dir;
  const std::string content = "MZ not really a program";
  const auto file = dir.write("setup.exe", content);
  const auto failure = mark_as_downloaded(file);
  // The file itself is untouched and no second file appears beside it (a volume that cannot
  // keep streams must not get a file named after the stream instead).
  EXPECT_EQ(test::TempDir::read(file), content);
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"setup.exe"});
  std::ifstream stream(zone_identifier_path(file), std::ios::binary);
#ifdef _WIN32
  if (failure) {
    // Wine's Unix folders and FAT volumes keep no streams; the receiver logs the reason.
    EXPECT_FALSE(failure->empty());
    EXPECT_FALSE(stream);
    return;
  }
  ASSERT_TRUE(stream);
  const std::string mark((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  EXPECT_EQ(mark, ZONE_IDENTIFIER_TEXT);
#else
  EXPECT_FALSE(failure);
  EXPECT_FALSE(stream) << "no file named after the stream";
#endif
}

}  // namespace
}  // namespace vantrel::fs
