/*
 * Checks that paired devices survive the trip through the store's text file, that hostile names
 * cannot alter its records, and that a damaged file is put aside whole. Working in temporary
 * folders, the tests change a DeviceStore and then load another from the same folder or read the
 * file itself, so that what they compare has gone through the disk and not just memory. Fixed ids
 * and a fixed time make the written text known in advance, and listing the folder shows files left
 * behind or moved.
 */
#include "core/secure/devices.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace vantrel::secure {
namespace {

using namespace std::chrono;

DeviceId id_of(std::uint8_t seed) {
  DeviceId id;
  // Consecutive bytes from seed * 7, wrapping at 256: seed 2 gives 0x0e to 0x2d. The ranges of
  // neighbouring seeds overlap, but their first bytes differ, so the ids do too.
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(seed * 7 + i);
  return id;
}

// A leap day, so reading it back needs the leap rule; month, minute and second have one digit and
// need their leading zeros in the file.
const sys_seconds WHEN = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // directory_iterator promises no order, so the names are sorted before they are compared with a
  // list.
  std::sort(names.begin(), names.end());
  return names;
}

// Names as a peer on the network might send them, meant to end a line or make fields of their own.
TEST(DeviceStore, HostileNamesComeBackAsTheyWereAndForgeNothing) {
  // A complete record after a line break, its auto-accept flag set to 1: written unescaped, it
  // would load as a device that nobody paired.
  const std::string forged_line = "\n" + std::string(64, 'A') + " 2024-01-01T00:00:00Z 1 forged";
  // The percent sign needs escaping as well, or "%41" would come back as "A".
  const std::vector<std::string> names = {
      "Kitchen laptop",
      "a" + forged_line,
      "name=evil auto=1",
      "tab\there\rcr\x01\x1f\x7f del",
      "100% %41 %",
      "",
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",  // Japanese, kept as UTF-8
      std::string(300, 'n'),
  };
  const test::TempDir dir;
  {
    DeviceStore store = DeviceStore::load(dir.path());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The file keeps whole seconds, so the 400 ms must be gone when the time is compared below.
      store.remember(id_of(static_cast<std::uint8_t>(i)), names[i], system_clock::time_point{WHEN} + 400ms);
    }
  }
  // Capturing starts before the load, so that a warning from it is caught.
  const test::LogCapture log;
  const DeviceStore again = DeviceStore::load(dir.path());
  EXPECT_FALSE(log.contains("WARNING"));
  ASSERT_EQ(again.all().size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(i);
    const auto device = again.find(id_of(static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(device);
    EXPECT_EQ(device->name, names[i]);
    EXPECT_EQ(device->paired, WHEN);  // to the second
    EXPECT_FALSE(device->auto_accept);
  }
  DeviceId forged;
  // The id that the forged line's 64 letters A spell in hex.
  forged.bytes.fill(0xaa);
  EXPECT_FALSE(again.find(forged));
  // One line per device after the header, whatever the names held.
  const std::string text = test::TempDir::read(dir.path() / DeviceStore::FILE_NAME);
  // Eight names and the header make nine line ends; the break in the second name, let through,
  // would make ten.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<std::ptrdiff_t>(names.size() + 1));
}

TEST(DeviceStore, NamesAreCleanedAndCut) {
  const test::TempDir dir;
  DeviceStore store = DeviceStore::load(dir.path());
  // A long name cut inside a two-byte character, and invalid UTF-8.
  store.remember(id_of(1), std::string(DeviceStore::MAX_NAME_BYTES - 1, 'x') + "\xc3\xa9tail", WHEN);
  store.remember(id_of(2), "bad \xff", WHEN);
  // The two-byte character starts at the last byte allowed, so a plain cut would keep half of it.
  // It is dropped whole, and the name ends one byte under the limit.
  EXPECT_EQ(store.find(id_of(1))->name, std::string(DeviceStore::MAX_NAME_BYTES - 1, 'x'));
  // The invalid byte becomes U+FFFD, which is these three bytes in UTF-8.
  EXPECT_EQ(store.find(id_of(2))->name, "bad \xef\xbf\xbd");
  // The store in memory holds the cleaned names too, so it equals what a restart would load.
  EXPECT_EQ(DeviceStore::load(dir.path()).all(), store.all());
}

TEST(DeviceStore, AutoAcceptForgetAndPairingAgain) {
  const test::TempDir dir;
  DeviceStore store = DeviceStore::load(dir.path());
  EXPECT_FALSE(store.set_auto_accept(id_of(1), true));  // not paired
  store.remember(id_of(1), "one", WHEN);
  store.remember(id_of(2), "two", WHEN);
  EXPECT_TRUE(store.set_auto_accept(id_of(1), true));
  // A fresh load shows that set_auto_accept wrote the change to disk itself, and for that device
  // alone.
  EXPECT_TRUE(DeviceStore::load(dir.path()).find(id_of(1))->auto_accept);
  EXPECT_FALSE(DeviceStore::load(dir.path()).find(id_of(2))->auto_accept);
  // Paired again: a new name and date, the same setting.
  store.remember(id_of(1), "one renamed", system_clock::time_point{WHEN + hours{1}});
  // Copied into a value, because the loaded store is a temporary that ends with this statement.
  const Device renamed = *DeviceStore::load(dir.path()).find(id_of(1));
  EXPECT_EQ(renamed.name, "one renamed");
  EXPECT_EQ(renamed.paired, WHEN + hours{1});
  EXPECT_TRUE(renamed.auto_accept);

  EXPECT_TRUE(store.forget(id_of(1)));
  EXPECT_FALSE(store.forget(id_of(1)));
  EXPECT_FALSE(store.find(id_of(1)));
  const DeviceStore again = DeviceStore::load(dir.path());
  EXPECT_FALSE(again.find(id_of(1)));
  ASSERT_EQ(again.all().size(), 1u);
  EXPECT_EQ(again.all()[0].name, "two");
}

TEST(DeviceStore, FileIsForTheUserAloneWithNothingLeftBeside) {
  const test::TempDir dir;
  // This folder does not exist yet: load has to cope with that, and it must be there once remember
  // has written.
  const auto folder = dir.path() / "data";
  DeviceStore store = DeviceStore::load(folder);
  EXPECT_FALSE(std::filesystem::exists(folder / DeviceStore::FILE_NAME));  // nothing written until a change
  store.remember(id_of(1), "one", WHEN);
  EXPECT_EQ(names_in(folder), std::vector<std::string>{DeviceStore::FILE_NAME});
  // id_of(1) holds the bytes 0x07 to 0x26.
  const std::string hex = "0708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F20212223242526";
  EXPECT_EQ(test::TempDir::read(folder / DeviceStore::FILE_NAME),
            std::string(DeviceStore::FILE_HEADER) + "\n" + hex + " 2024-02-29T23:05:09Z 0 one\n");
#if !defined(_WIN32)
  struct stat st {};
  ASSERT_EQ(::stat((folder / DeviceStore::FILE_NAME).c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving read and write for the
  // owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
}

TEST(DeviceStore, ADamagedFileIsSetAsideWithAWarning) {
  const std::string header = std::string(DeviceStore::FILE_HEADER) + "\n";
  const std::string good = std::string(64, 'A') + " 2024-01-01T00:00:00Z 0 name\n";
  // Most cases spoil a valid file in one place: `good.substr(2)`, for one, leaves 62 hex digits,
  // 31 bytes instead of 32. The binary text gives its length because a string made from the
  // pointer alone would end at the leading zero byte.
  const struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"no header", good},
      {"another version", "vantrel-devices 2\n" + good},
      {"cut inside a line", header + good.substr(0, 40)},
      {"short id", header + good.substr(2)},
      {"id not hex", header + std::string(64, 'G') + good.substr(64)},
      {"impossible date", header + std::string(64, 'A') + " 2023-02-29T00:00:00Z 0 name\n"},
      {"flag neither 0 nor 1", header + std::string(64, 'A') + " 2024-01-01T00:00:00Z 2 name\n"},
      {"a raw space in the name", header + good.substr(0, good.size() - 1) + " more\n"},
      {"escape cut short", header + good.substr(0, good.size() - 1) + "%4\n"},
      {"same id twice", header + good + good},
      {"binary", std::string("\x00\xff\x10", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const test::TempDir dir;
    dir.write(DeviceStore::FILE_NAME, c.text);
    const test::LogCapture log;
    DeviceStore store = DeviceStore::load(dir.path());
    EXPECT_TRUE(log.contains("WARNING"));
    // One bad line discards the whole file: even a repeated id leaves no device loaded, not the
    // first of the two.
    EXPECT_TRUE(store.all().empty());
    // Only the suffixed name remains, so the file was moved, not copied.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{std::string(DeviceStore::FILE_NAME) + DeviceStore::DAMAGED_SUFFIX});
    EXPECT_EQ(test::TempDir::read(dir.path() / (std::string(DeviceStore::FILE_NAME) + DeviceStore::DAMAGED_SUFFIX)),
              c.text);
    // The store goes on working and writes a sound file.
    store.remember(id_of(3), "three", WHEN);
    EXPECT_EQ(DeviceStore::load(dir.path()).all().size(), 1u);
  }
  // The control: the good line alone loads.
  const test::TempDir dir;
  dir.write(DeviceStore::FILE_NAME, header + good);
  // Shows that the header and line behind the cases are accepted, so those cases fail through
  // their own change.
  EXPECT_EQ(DeviceStore::load(dir.path()).all().size(), 1u);
}

}  // namespace
}  // namespace vantrel::secure
