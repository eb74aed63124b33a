/*
 * Checks size() in every unit it can print, and on negative counts, which come out as plain bytes.
 */
#include <gtest/gtest.h>

#include "commands.h"

namespace vesk::cli {
namespace {

TEST(Size, DecimalUnitsOneDecimalTiesToEven) {
  struct Case {
    int64_t n;
    const char* text;
  };
  // The unit is picked before rounding, so 999999 stays in KB and prints as 1000.0.
  const Case cases[] = {
      {0, "0 B"},
      {999, "999 B"},
      {1000, "1.0 KB"},
      {1250, "1.2 KB"},
      {1500, "1.5 KB"},
      {999999, "1000.0 KB"},
      {1000000, "1.0 MB"},
      {999999999, "1000.0 MB"},
      {1000000000, "1.0 GB"},
      {1234567890123, "1234.6 GB"},
      {INT64_MAX, "9223372036.9 GB"},
      {-5, "-5 B"},
      {INT64_MIN, "-9223372036854775808 B"},
  };
  for (const Case& c : cases) EXPECT_EQ(size(c.n), c.text) << c.n;
}

}  // namespace
}  // namespace vesk::cli
