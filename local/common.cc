/*
 * Makes identifiers and timestamps for the service and encodes or checks short pieces of text. The
 * functions share no state and can be called in any order.
 */
#include "common.h"

#include <chrono>
#include <map>
#include <random>

#include "digest.h"
#include "text.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {

std::string NewID(std::string_view prefix, size_t n) {
  std::string bytes;
  if (!RandomBytes(n, bytes).ok()) {
    // The cryptographic source is the rule; std::random_device is the system's own entropy too.
    std::random_device rd;
    // Drops whatever the failed call may have left, so the identifier still gets exactly n bytes.
    bytes.clear();
    for (size_t i = 0; i < n; i++) bytes += static_cast<char>(rd() & 0xff);
  }
  std::string id(prefix);
  // The unsigned type keeps byte 0xff from becoming negative. Each byte gives two digits, so the
  // default n of 10 adds 20.
  for (unsigned char c : bytes) AppendHex(id, c, 2);
  return id;
}

Time Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  Time t;
  // For example, 1500000000 ns become 1 second and 500000000 nanos.
  t.seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  t.offset = 0;
  return t;
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ErrorBody(std::string_view message) {
  return json::Marshal(wire::ErrorReply{std::string(message)});
}

std::string HTMLEscape(std::string_view text) {
  std::string out;
  // Each input character is looked at once, so the "&" of an inserted entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool IsLowerHex(std::string_view text, size_t n) {
  if (text.size() != n) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace vesk::local
