#include "app/logic/trust.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace vantrel::app {
namespace {

// Each setting goes to the settings file the moment it changes, the other one kept as it was,
// and a new start reads them back; the defaults are off.
TEST(LocalTrustTest, SettingsAreWrittenAtOnceAndReadBack) {
  test::TempDir dir;
  const std::filesystem::path folder = dir.path() / "data";  // made by the first write
  {
    LocalTrust trust(folder);
    EXPECT_FALSE(trust.only_accept_encrypted());
    EXPECT_FALSE(trust.only_send_encrypted());
    ASSERT_TRUE(trust.set_only_accept_encrypted(true));
    EXPECT_TRUE(trust.only_accept_encrypted());
    EXPECT_EQ(settings::load(folder), (settings::Settings{true, false}));
    ASSERT_TRUE(trust.set_only_send_encrypted(true));
    ASSERT_TRUE(trust.set_only_accept_encrypted(false));
    EXPECT_EQ(settings::load(folder), (settings::Settings{false, true}));
  }
  LocalTrust again(folder);
  EXPECT_FALSE(again.only_accept_encrypted());
  EXPECT_TRUE(again.only_send_encrypted());
}

// A setting that cannot be written stays as it was, in memory too: what the receiver obeys is
// what the file says.
TEST(LocalTrustTest, ASettingThatCannotBeSavedStaysAsItWas) {
  test::TempDir dir;
  const std::filesystem::path in_the_way = dir.write("not-a-folder", "x");
  LocalTrust trust(in_the_way);
  EXPECT_FALSE(trust.set_only_accept_encrypted(true));
  EXPECT_FALSE(trust.only_accept_encrypted());
  EXPECT_FALSE(trust.set_only_send_encrypted(true));
  EXPECT_FALSE(trust.only_send_encrypted());
}

// The Devices list's rows: the name escaped (it came from the network), the id in groups, the
// date of pairing in local time, the switch as stored, and the Forget question naming it.
TEST(DeviceRows, TextsOfEachDevice) {
  test::TempDir dir;
  LocalTrust trust(dir.path());
  EXPECT_TRUE(device_rows(*trust.devices()).empty());
  secure::DeviceId id;
  id.bytes.fill(0);
  const auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12};
  trust.devices()->remember(id, "Anna\x1b[2J", when);
  trust.devices()->set_auto_accept(id, true);
  const std::vector<DeviceRow> rows = device_rows(*trust.devices());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, id);
  EXPECT_EQ(rows[0].name, "Anna\\x1b[2J");
  EXPECT_EQ(rows[0].shown_id, "AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA-AAAA");
  EXPECT_EQ(rows[0].paired, "Paired " + local_date(std::chrono::floor<std::chrono::seconds>(when)));
  EXPECT_TRUE(rows[0].auto_accept);
  EXPECT_EQ(rows[0].forget_question,
            "Forget Anna\\x1b[2J? Its transfers will show as not verified until you pair again.");
}

// The date is the local one: noon UTC on 1 May is 1 May in every zone from UTC-11 to UTC+11.
TEST(DeviceRows, LocalDate) {
  const auto noon = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours{12};
  EXPECT_EQ(local_date(std::chrono::floor<std::chrono::seconds>(noon)), "2024-05-01");
}

}  // namespace
}  // namespace vantrel::app
