#include "format.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include "vesk/time.h"

namespace vesk::cli {

namespace {

constexpr int64_t kRoundTo = 100'000'000;  // 100 ms in nanoseconds

// `d` rounded to the nearest multiple of 100 ms, halfway values away from zero, saturating at
// the ends of the 64-bit range.
int64_t RoundDuration(int64_t d) {
  int64_t r = d % kRoundTo;
  auto lessThanHalf = [](int64_t x) { return uint64_t(x) + uint64_t(x) < uint64_t(kRoundTo); };
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r)) return d + r;
    if (d >= std::numeric_limits<int64_t>::min() + kRoundTo - r) return d - kRoundTo + r;
    return std::numeric_limits<int64_t>::min();
  }
  if (lessThanHalf(r)) return d - r;
  if (d <= std::numeric_limits<int64_t>::max() - kRoundTo + r) return d + kRoundTo - r;
  return std::numeric_limits<int64_t>::max();
}

// Writes the fraction of `v` (the `prec` lowest decimal digits) into out, without trailing
// zeros and without the point when they are all zero; returns v without them.
uint64_t Fraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

// A duration in nanoseconds, as RoundDuration gives it, as "1h2m3.4s", "300ms", "0s" and the
// like. Below a second it is a whole number of 100 ms, so milliseconds need no fraction.
std::string FormatDuration(int64_t d) {
  uint64_t u = uint64_t(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  std::string out = neg ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) return out + std::to_string(u / 1'000'000) + "ms";
  std::string frac;
  u = Fraction(frac, u, 9);
  uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (u >= 60) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds) + frac + "s";
}

}  // namespace

std::string took(const vesk::Run& r) {
  if (!r.StartedAt || !r.EndedAt) return "";
  return FormatDuration(RoundDuration(NanosBetween(*r.StartedAt, *r.EndedAt)));
}

std::string size(int64_t n) {
  struct Unit {
    int64_t at;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "GB"}, {1'000'000, "MB"}};
  char buf[64];
  for (const Unit& u : kUnits) {
    if (n >= u.at) {
      snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(n) / static_cast<double>(u.at),
               u.name);
      return buf;
    }
  }
  if (n < 1000) return std::to_string(n) + " B";
  snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1000.0);
  return buf;
}

}  // namespace vesk::cli
