// Instants as the service writes them: RFC 3339 texts whose zone offset is kept with the
// instant and used again whenever it is written or shown. Nothing is ever converted to the
// local zone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/export.h"

namespace vesk {

struct Time {
  // 0001-01-01T00:00:00Z, the zero time that stands for "no time".
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // seconds since the Unix epoch, UTC
  int32_t nanos = 0;               // 0 … 999,999,999 within that second
  int32_t offset = 0;              // zone offset, seconds east of UTC

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses "YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)". Empty on any deviation.
VESK_EXPORT std::optional<Time> ParseRFC3339(std::string_view text);

// The writer's form: fraction to at most nine digits without trailing zeros, "Z" for offset 0.
VESK_EXPORT std::string FormatRFC3339(const Time& t);

// "YYYY-MM-DD HH:MM:SS" and "HH:MM:SS", as the clock read in the time's own offset.
VESK_EXPORT std::string FormatDateTime(const Time& t);
VESK_EXPORT std::string FormatClock(const Time& t);

// b − a in nanoseconds (saturating).
VESK_EXPORT int64_t NanosBetween(const Time& a, const Time& b);

}  // namespace vesk
