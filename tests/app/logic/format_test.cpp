#include "app/logic/format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vantrel::app {
namespace {

TEST(FormatSize, UnitEdges) {
  const double KiB = 1024.0;
  const struct {
    double bytes;
    const char* text;
  } cases[] = {
      {0, "0.0 B"},
      {1023, "1023.0 B"},
      {KiB, "1.0 KB"},
      {1536, "1.5 KB"},
      {KiB * KiB - 1, "1024.0 KB"},
      {KiB * KiB, "1.0 MB"},
      {std::pow(KiB, 4), "1.0 TB"},
      {std::pow(KiB, 5), "1.0 PB"},
      {std::pow(KiB, 6), "1024.0 PB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_format_size(c.bytes), c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace vantrel::app
