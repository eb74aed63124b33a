// Small helpers shared by the local service's units: identifiers, the clock, and the JSON
// error bodies every refusal carries.
#pragma once

#include <string>
#include <string_view>

#include "vesk/time.h"

namespace vesk::local {

// A fresh identifier: `prefix` followed by `n` random bytes in lower-case hexadecimal. The part
// after the prefix never holds "_", so identifiers embedded in a key split unambiguously.
std::string NewID(std::string_view prefix, size_t n = 10);

// The current instant in UTC.
Time Now();
// Seconds since the Unix epoch.
int64_t UnixNow();

// {"error":"message"}, encoded by the JSON form.
std::string ErrorBody(std::string_view message);

// Escapes text for an HTML page.
std::string HTMLEscape(std::string_view text);

// True when `text` is `n` lower-case hexadecimal digits.
bool IsLowerHex(std::string_view text, size_t n);

}  // namespace vesk::local
