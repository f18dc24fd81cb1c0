// The Windows file-name rules; built and run only on Windows.
#include <gtest/gtest.h>

#include "core/fs/names.h"

namespace vantrel {
namespace {

// Each forbidden character becomes one underscore, as does each dot or space at the end. Device
// names match in any case and with an extension, and get a leading underscore; "COM10" and
// "CONSOLE" merely begin like one and stay.
TEST(WindowsNames, UnsafeCharactersAndDeviceNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b>c:d\"e|f?g*h.txt", "a_b_c_d_e_f_g_h.txt"},
      {"C:", "C_"},
      {"end.", "end_"},
      {"space ", "space_"},
      {"...", "___"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Nul", "_Nul"},
      {"COM1", "_COM1"},
      {"lpt9.log", "_lpt9.log"},
      {"COM\xc2\xb9", "_COM\xc2\xb9"},
      {"COM10", "COM10"},
      {"CONSOLE", "CONSOLE"},
      {"tab\there", "tab_here"},
  };
  for (const auto& [level, safe] : cases) EXPECT_EQ(fs::replace_unsafe(level), safe) << level;
}

// Case folding covers letters beyond ASCII, and is_inside must ignore case at each level too.
TEST(WindowsNames, NamesCompareWithoutCase) {
  EXPECT_TRUE(fs::same_level("Report.PDF", "report.pdf"));
  EXPECT_TRUE(fs::same_level("\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89"));  // Été / éTÉ
  EXPECT_FALSE(fs::same_level("a", "b"));
  EXPECT_TRUE(fs::is_inside(std::filesystem::path(L"C:\\Users\\Me\\Downloads\\Vantrel"),
                            std::filesystem::path(L"c:\\users\\me\\DOWNLOADS\\vantrel\\x.txt")));
}

TEST(WindowsNames, LengthCountsUtf16Units) {
  EXPECT_EQ(fs::name_units("\xf0\x9f\x93\x81"), 2u);  // one character outside the BMP
  std::string many;
  // 200 characters make 400 units but 800 bytes. A clipped size divisible by four shows that no
  // character was cut in half.
  for (int i = 0; i < 200; ++i) many += "\xf0\x9f\x93\x81";
  const std::string clipped = fs::safe_level(many);
  EXPECT_LE(fs::name_units(clipped), fs::MAX_LEVEL_UNITS);
  EXPECT_EQ(clipped.size() % 4, 0u);
}

}  // namespace
}  // namespace vantrel
