/*
 * Tests the elapsed time and byte count formatters through their public functions. Lasting builds
 * a run of a chosen length, which took() then has to measure, round and write out.
 */
#include "format.h"

#include <gtest/gtest.h>

namespace vesk::cli {
namespace {

// A run that started at a fixed instant and lasted `nanos`; the end carries another offset,
// which must not matter.
vesk::Run Lasting(int64_t nanos) {
  vesk::Run r;
  Time start{1'700'000'000, 500'000'000, 3600};
  int64_t total = start.nanos + nanos;
  // Division rounds toward negative infinity, so that the nanoseconds left over stay between 0 and
  // 999,999,999. For -61 s the total is -60.5 s, which gives -61 seconds and 500,000,000
  // nanoseconds.
  int64_t secs = total >= 0 ? total / 1'000'000'000 : -((-total + 999'999'999) / 1'000'000'000);
  Time end{start.seconds + secs, int32_t(total - secs * 1'000'000'000), -7200};
  r.StartedAt = start;
  r.EndedAt = end;
  return r;
}

TEST(Took, RoundsToTenthsAndWritesDurationForm) {
  struct Case {
    int64_t nanos;
    std::string text;
  };
  // Rounding happens before the split into units, so 59.96 s becomes 60.0 s and prints as "1m0s".
  // A small negative time that rounds to zero loses its sign.
  const Case cases[] = {
      {0, "0s"},
      {40'000'000, "0s"},
      {49'999'999, "0s"},
      {50'000'000, "100ms"},
      {900'000'000, "900ms"},
      {949'999'999, "900ms"},
      {950'000'000, "1s"},
      {4'249'000'000, "4.2s"},
      {4'250'000'000, "4.3s"},
      {59'900'000'000, "59.9s"},
      {59'960'000'000, "1m0s"},
      {65'300'000'000, "1m5.3s"},
      {3'600'000'000'000, "1h0m0s"},
      {7'201'100'000'000, "2h0m1.1s"},
      {108'000'000'000'000, "30h0m0s"},
      {-300'000'000, "-300ms"},
      {-250'000'000, "-300ms"},  // halfway rounds away from zero
      {-1'500'000'000, "-1.5s"},
      {-49'000'000, "0s"},
      {-61'000'000'000, "-1m1s"},
  };
  for (const Case& c : cases) EXPECT_EQ(took(Lasting(c.nanos)), c.text) << c.nanos;
}

TEST(Took, EmptyWithoutBothInstants) {
  vesk::Run r = Lasting(1'000'000'000);
  r.EndedAt.reset();
  // Each instant is removed on its own, from a fresh run, so both halves of the check are
  // exercised.
  EXPECT_EQ(took(r), "");
  r = Lasting(1'000'000'000);
  r.StartedAt.reset();
  EXPECT_EQ(took(r), "");
}

TEST(Size, DecimalUnitsOneDecimalTiesToEven) {
  struct Case {
    int64_t n;
    const char* text;
  };
  // 1250 is an exact tie, since 1.25 has an exact binary form, and goes to the even digit: 1.2.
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
