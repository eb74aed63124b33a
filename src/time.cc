/*
 * Converts between RFC 3339 text and a Time, which holds UTC seconds since 1970, nanoseconds and
 * the offset the text was written in. Parsing checks each field, turns the date into a day count
 * with DaysFromCivil and subtracts the offset. Formatting reverses this: ToCivil adds the offset
 * back and splits the result into fields, which the small append helpers write out. NanosBetween
 * compares instants directly and ignores the offsets.
 */
#include "vesk/time.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace vesk {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last in
  // its year.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: -1 gives
  // -400 / 400 = -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: for
  // April, 155 / 5 = 31.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the day count from 0000-03-01 to
  // 1970-01-01. For the latter, era 4 and day 135080 give 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The clock reading of `t` in its own offset.
Civil ToCivil(const Time& t) {
  // Offsets are bounded (±24h) and seconds come from a parsed four-digit year or a caller;
  // saturate rather than overflow on absurd hand-made values.
  int64_t local;
  if (__builtin_add_overflow(t.seconds, static_cast<int64_t>(t.offset), &local)) {
    // The sum can only overflow in the direction of the offset, so its sign picks the limit.
    local =
        t.offset > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  int64_t z = local / kSecondsPerDay;
  int64_t sod = local % kSecondsPerDay;
  // Rounds down before 1970: -1 second gives day 0 and -1, corrected to day -1 and 86399, which is
  // 23:59:59 on 1969-12-31.
  if (sod < 0) {
    sod += kSecondsPerDay;
    --z;
  }
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing by 365. On the era's last day, 146096 - 100 + 4 - 1 =
  // 145999 gives year 399; without the last term it would give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month formula of DaysFromCivil: day 30 gives 152 / 153 = 0, March, and day 31
  // gives 157 / 153 = 1, April.
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year, undoing the shift in
  // DaysFromCivil.
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(sod / 3600);
  c.minute = static_cast<unsigned>(sod / 60 % 60);
  c.second = static_cast<unsigned>(sod % 60);
  return c;
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table; ParseRFC3339 tests it before calling.
unsigned DaysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` decimal digits at `p`; false if any is not a digit.
bool Digits(std::string_view s, size_t p, size_t n, unsigned& out) {
  if (p + n > s.size()) return false;
  out = 0;
  for (size_t i = p; i < p + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

void Two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

void Year(std::string& out, int64_t y) {
  if (y < 0) {
    out += '-';
    y = -y;
  }
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, y);
  for (auto len = end - buf; len < 4; ++len) out += '0';
  out.append(buf, end);
}

void Date(std::string& out, const Civil& c) {
  Year(out, c.year);
  out += '-';
  Two(out, c.month);
  out += '-';
  Two(out, c.day);
}

void Clock(std::string& out, const Civil& c) {
  Two(out, c.hour);
  out += ':';
  Two(out, c.minute);
  out += ':';
  Two(out, c.second);
}

}  // namespace

std::optional<Time> ParseRFC3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  // The length test must come before the separators are read. The shortest accepted text has 20
  // characters, so index 19 can also be read below.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  size_t p = 19;
  int32_t nanos = 0;
  if (s[p] == '.') {
    size_t n = 0;
    ++p;
    // RFC 3339 puts no bound on the fraction's digits; those beyond the nanosecond are cut.
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n++ < 9) nanos = nanos * 10 + (s[p] - '0');
      ++p;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".12" is read as 12 and becomes 120000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    unsigned oh, om;
    if (!Digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' ||
        !Digits(s, p + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = static_cast<int32_t>(oh * 3600 + om * 60);
    if (s[p] == '-') offset = -offset;
    p += 6;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;
  Time t;
  t.seconds = DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
              second - offset;
  t.nanos = nanos;
  t.offset = offset;
  return t;
}

std::string FormatRFC3339(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out;
  out.reserve(35);
  Date(out, c);
  out += 'T';
  Clock(out, c);
  // The range keeps the text to nine digits, which fit the buffer with its terminator, and ensures
  // a nonzero digit that stops the trimming loop.
  if (t.nanos > 0 && t.nanos < 1000000000) {
    char frac[10];
    std::snprintf(frac, sizeof frac, "%09d", t.nanos);
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  if (t.offset == 0) {
    out += 'Z';
  } else {
    // Seconds within the offset are dropped: -34200 gives -570 minutes, written "-09:30".
    int32_t minutes = t.offset / 60;
    out += minutes < 0 ? '-' : '+';
    if (minutes < 0) minutes = -minutes;
    Two(out, static_cast<unsigned>(minutes / 60));
    out += ':';
    Two(out, static_cast<unsigned>(minutes % 60));
  }
  return out;
}

std::string FormatDateTime(const Time& t) {
  const Civil c = ToCivil(t);
  std::string out;
  Date(out, c);
  out += ' ';
  Clock(out, c);
  return out;
}

std::string FormatClock(const Time& t) {
  std::string out;
  Clock(out, ToCivil(t));
  return out;
}

int64_t NanosBetween(const Time& a, const Time& b) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Seconds scaled to nanoseconds pass the 64-bit range after about 292 years, so the difference
  // is taken in 128 bits and then clamped.
  __int128 d = (static_cast<__int128>(b.seconds) - a.seconds) * 1000000000 +
               (static_cast<__int128>(b.nanos) - a.nanos);
  if (d > kMax) return kMax;
  if (d < kMin) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace vesk
