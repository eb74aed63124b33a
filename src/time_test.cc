/*
 * Checks parsing, formatting and the distance between two times against fixed texts and numbers.
 * Most checks go through ParseRFC3339 first, so the formatting tests also depend on the parser.
 * Times built by hand cover the default value and distances too large for 64 bits.
 */
#include "vesk/time.h"

#include <gtest/gtest.h>

namespace vesk {
namespace {

TEST(Time, ParseAndWriteBack) {
  // Where the two texts differ, the writer has normalised the input: trailing zeros of the
  // fraction go, a zero offset of either sign becomes "Z", and digits past the ninth are cut, not
  // rounded.
  const struct {
    const char* in;
    const char* out;  // the writer's form
  } cases[] = {
      {"2024-05-06T07:08:09.120+02:00", "2024-05-06T07:08:09.12+02:00"},
      {"2024-05-06T07:08:09+00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09-00:00", "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.000000001Z", "2024-05-06T07:08:09.000000001Z"},
      {"2024-05-06T07:08:09.000Z", "2024-05-06T07:08:09Z"},
      {"2024-02-29T23:59:59-09:30", "2024-02-29T23:59:59-09:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0000-03-01T00:00:00Z", "0000-03-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999+23:59", "9999-12-31T23:59:59.999999999+23:59"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
      {"2024-05-06T07:08:09.1234567899Z", "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06T07:08:09.000000000000+01:00", "2024-05-06T07:08:09+01:00"},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Stops the test on a failed parse, since the next line dereferences the result.
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  // The default Time is the start of year 1, not 1970, so a Time whose seconds are 0 is not the
  // zero value.
  EXPECT_EQ(FormatRFC3339(Time{}), "0001-01-01T00:00:00Z");
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_EQ(ParseRFC3339("1970-01-01T01:00:00+01:00")->seconds, 0);
  // Nanoseconds count forward even before 1970: half a second before it is -1 second plus
  // 500000000 nanoseconds.
  EXPECT_EQ(ParseRFC3339("1969-12-31T23:59:59.5Z")->seconds, -1);
}

TEST(Time, ParseRejects) {
  // Covers wrong separators and letter case, field widths, calendar and clock ranges, leap second
  // 60, incomplete offsets and text after the end.
  for (const char* bad : {"",
                          "2024-05-06",
                          "2024-05-06T07:08:09",
                          "2024-05-06 07:08:09Z",
                          "2024-05-06t07:08:09Z",
                          "2024-05-06T07:08:09z",
                          "24-05-06T07:08:09Z",
                          "2024-5-06T07:08:09Z",
                          "2024-13-06T07:08:09Z",
                          "2024-00-06T07:08:09Z",
                          "2023-02-29T07:08:09Z",
                          "2024-04-31T07:08:09Z",
                          "2024-05-06T24:00:00Z",
                          "2024-05-06T07:60:09Z",
                          "2024-05-06T07:08:60Z",
                          "2024-05-06T07:08:09.Z",
                          "2024-05-06T07:08:09+0200",
                          "2024-05-06T07:08:09+24:00",
                          "2024-05-06T07:08:09+02:60",
                          "2024-05-06T07:08:09+02",
                          "2024-05-06T07:08:09Z ",
                          "+2024-05-06T07:08:09Z",
                          "2024-05-06T07:08:09,5Z",
                          "2024-05-06T07:08:09.5"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

TEST(Time, ClockInItsOwnOffset) {
  auto t = *ParseRFC3339("2024-05-06T23:30:05.9-02:00");
  EXPECT_EQ(FormatDateTime(t), "2024-05-06 23:30:05");
  EXPECT_EQ(FormatClock(t), "23:30:05");
  // Changing the offset keeps the instant and moves just the reading: 23:30:05 at -02:00 is
  // 01:30:05 UTC on the next day.
  t.offset = 0;
  EXPECT_EQ(FormatDateTime(t), "2024-05-07 01:30:05");
  EXPECT_EQ(FormatDateTime(Time{}), "0001-01-01 00:00:00");
  EXPECT_EQ(FormatClock(Time{}), "00:00:00");
}

TEST(Time, NanosBetween) {
  auto a = *ParseRFC3339("2024-05-06T07:08:09.9+02:00");
  auto b = *ParseRFC3339("2024-05-06T05:08:10.1Z");
  // In UTC the times are 05:08:09.9 and 05:08:10.1, so one second minus 800000000 nanoseconds
  // remains.
  EXPECT_EQ(NanosBetween(a, b), 200000000);
  EXPECT_EQ(NanosBetween(b, a), -200000000);
  Time far;
  // This many seconds fit in 64 bits, but as nanoseconds they do not, so both directions must
  // clamp.
  far.seconds = INT64_MAX / 2;
  EXPECT_EQ(NanosBetween(Time{}, far), INT64_MAX);
  EXPECT_EQ(NanosBetween(far, Time{}), INT64_MIN);
}

}  // namespace
}  // namespace vesk
