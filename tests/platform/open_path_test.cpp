// The explorer arguments that open a path or show a file selected: the path quoted whole, and
// no argument for a path no quoting can carry.
#include "platform/open_path.h"

#include <gtest/gtest.h>

namespace vantrel::platform {
namespace {

TEST(ExplorerSelectArgument, QuotesThePathWhole) {
  const struct {
    std::string path;
    std::optional<std::string> argument;
  } cases[] = {
      {R"(C:\Users\ana\Downloads\Vantrel\a.txt)", R"(/select,"C:\Users\ana\Downloads\Vantrel\a.txt")"},
      {R"(C:\Users\ana\Downloads\Vantrel\my file, v2 (final).txt)",
       R"(/select,"C:\Users\ana\Downloads\Vantrel\my file, v2 (final).txt")"},
      {"C:\\Users\\\xe5\xa4\xaa\xe9\x83\x8e\\Downloads\\Vantrel\\\xe5\x86\x99\xe7\x9c\x9f.jpg",
       "/select,\"C:\\Users\\\xe5\xa4\xaa\xe9\x83\x8e\\Downloads\\Vantrel\\\xe5\x86\x99\xe7\x9c\x9f.jpg\""},
      {R"(\\nas\share\a&b^c%PATH%.txt)", R"(/select,"\\nas\share\a&b^c%PATH%.txt")"},
      {"C:\\x\\,\\root,C:\\Windows \xe2\x80\x99$(calc)`.txt", "/select,\"C:\\x\\,\\root,C:\\Windows \xe2\x80\x99$(calc)`.txt\""},
      {R"(C:\x\say "hi".txt)", std::nullopt},
      {"C:\\x\\a\nb.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explorer_select_argument(c.path), c.argument) << c.path;
    // Opening the path itself takes the same quoted path, without the switch.
    const auto open = explorer_open_argument(c.path);
    EXPECT_EQ(open, c.argument ? std::optional(c.argument->substr(std::string("/select,").size())) : std::nullopt)
        << c.path;
  }
}

}  // namespace
}  // namespace vantrel::platform
