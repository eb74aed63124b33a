// The JSON syntax, shared by the reader and the writer: one iterative parser
// that checks a text and reports what it finds to a handler (a token list, a generic value, or
// nothing at all). The parser never recurses, so nesting depth costs heap, not stack.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "text.h"
#include "utf8.h"
#include "vesk/status.h"

namespace vesk::json::detail {

constexpr size_t kMaxDepth = 10000;

// Bytes that end the fast scan of a string: quote, backslash, control characters, non-ASCII.
struct StringStops {
  bool stop[256];
  constexpr StringStops() : stop() {
    for (int c = 0; c < 256; ++c) stop[c] = c < 0x20 || c == '"' || c == '\\' || c >= 0x80;
  }
};
inline constexpr StringStops kStringStops;

// The high bit of each byte of `v` that kStringStops marks: v itself for bytes from 0x80; after
// flipping bit 1, which turns the quote into 0x20 and keeps control bytes below it, y - 0x21
// for the quote and control bytes (and others from 0xA1, already marked); x - 1 & ~x for the
// bytes that are zero after the xor with the backslash. A borrow can mark bytes above a true
// stop as well, never below one, so the lowest mark is always exact.
inline uint64_t StopMask(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const uint64_t y = v ^ (kOnes * 0x02);
  const uint64_t slash = v ^ (kOnes * '\\');
  return (v | (y - kOnes * 0x21) | ((slash - kOnes) & ~slash)) & kHigh;
}

// The offset of the first byte at or after `p` that kStringStops marks, or `n`. Eight bytes at
// a time while none of them is a stop: long runs of plain text are the common case.
inline size_t SkipPlain(const unsigned char* u, size_t p, size_t n) {
  if constexpr (std::endian::native == std::endian::little) {
    for (; p + 8 <= n; p += 8) {
      uint64_t v;
      std::memcpy(&v, u + p, 8);
      if (const uint64_t stops = StopMask(v)) {
        return p + static_cast<size_t>(std::countr_zero(stops)) / 8;
      }
    }
  }
  while (p < n && !kStringStops.stop[u[p]]) ++p;
  return p;
}

// Like SkipPlain, but valid UTF-8 sequences count as plain text too.
[[gnu::always_inline]] inline size_t SkipText(const unsigned char* u, size_t p, size_t n) {
  for (;;) {
    p = SkipPlain(u, p, n);
    if (p == n || u[p] < 0x80) return p;
    uint32_t cp;
    const size_t len = DecodeUTF8(u + p, n - p, cp);
    if (len == 0) return p;
    p += len;
  }
}

// The offset of the quote that closes a string whose text runs from `p`, or `n` when none does.
// Only an estimate of the string's length: the string's other bytes are checked as it is read.
inline size_t FindClosingQuote(std::string_view s, size_t p) {
  for (;;) {
    const void* q = p < s.size() ? std::memchr(s.data() + p, '"', s.size() - p) : nullptr;
    if (!q) return s.size();
    const size_t at = static_cast<const char*>(q) - s.data();
    size_t slashes = 0;
    while (at - slashes > p && s[at - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
    p = at + 1;
  }
}

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Text appended to the end of a string through a pointer, with the room expected made first;
// the string grows only when more is needed after all.
class TextSink {
 public:
  TextSink(std::string& s, size_t expected) : s_(s), base_(s.size()) {
    s_.resize(base_ + expected);
    d_ = s_.data() + base_;
    end_ = s_.data() + s_.size();
  }
  // The place of the next k bytes, which the caller writes.
  char* Room(size_t k) {
    if (static_cast<size_t>(end_ - d_) < k) [[unlikely]]
      Grow(k);
    char* r = d_;
    d_ += k;
    return r;
  }
  // Copies the bytes from u[p] up to the first byte that kStringStops marks (or n) and returns
  // that byte's offset. Eight bytes at a time are stored before they are tested: what follows
  // the stop is overwritten or trimmed later.
  size_t CopyPlain(const unsigned char* u, size_t p, size_t n) {
    if constexpr (std::endian::native == std::endian::little) {
      for (; p + 8 <= n; p += 8) {
        if (static_cast<size_t>(end_ - d_) < 8) [[unlikely]]
          Grow(8);
        uint64_t v;
        std::memcpy(&v, u + p, 8);
        std::memcpy(d_, &v, 8);
        if (const uint64_t stops = StopMask(v)) {
          const size_t k = static_cast<size_t>(std::countr_zero(stops)) / 8;
          d_ += k;
          return p + k;
        }
        d_ += 8;
      }
    }
    for (; p < n && !kStringStops.stop[u[p]]; ++p) *Room(1) = static_cast<char>(u[p]);
    return p;
  }
  // Trims the string to what was written and returns the appended text.
  std::string_view Finish() {
    s_.resize(static_cast<size_t>(d_ - s_.data()));
    return std::string_view(s_).substr(base_);
  }

 private:
  [[gnu::noinline]] void Grow(size_t k) {
    const size_t w = static_cast<size_t>(d_ - s_.data());
    s_.resize(std::max(2 * s_.size(), w + k));
    d_ = s_.data() + w;
    end_ = s_.data() + s_.size();
  }

  std::string& s_;
  size_t base_;
  char* d_;
  char* end_;
};

// Checks `text` and reports its values to `h` in document order:
//   h.Null(b, e), h.Bool(v, b, e), h.Number(b, e), h.String(text, in_buffer, b, e),
//   h.Key(text, in_buffer, b, e), h.StartObject(b), h.EndObject(e), h.StartArray(b),
//   h.EndArray(e)
// where b and e are source offsets. A string without escapes or invalid UTF-8 is reported as a
// view of the source (`in_buffer` false). Any other string is unescaped straight onto the end of
// the handler's buffer, h.Buffer(key), a std::string& the parser appends to, and `text` views
// the appended bytes (`in_buffer` true): a handler that hands out the string it stores into
// needs no copy. Stream mode stops after the first value. The handler may receive events before
// a syntax error is found; callers that must not store anything on error build into a scratch
// target.
template <class H>
class Parser {
 public:
  Parser(std::string_view text, bool stream, H& h) : s_(text), stream_(stream), h_(h) {}

  Status Run() {
    SkipSpace();
    if (p_ == s_.size()) return Status::Other(stream_ ? "EOF" : "unexpected end of JSON input");
    enum { kValue, kKey, kAfter } state = kValue;
    for (;;) {
      switch (state) {
        case kValue: {
          if (p_ == s_.size()) return Truncated();
          const char c = s_[p_];
          if (c == '{' || c == '[') {
            if (stack_.size() >= kMaxDepth) {
              return Status::Other("json: nesting deeper than 10000 levels at offset " +
                                   std::to_string(p_));
            }
            stack_.push_back(c);
            const size_t b = p_++;
            if (c == '{') {
              h_.StartObject(b);
            } else {
              h_.StartArray(b);
            }
            SkipSpace();
            if (p_ == s_.size()) return Truncated();
            if (s_[p_] == (c == '{' ? '}' : ']')) {
              ++p_;
              stack_.pop_back();
              if (c == '{') {
                h_.EndObject(p_);
              } else {
                h_.EndArray(p_);
              }
              state = kAfter;
            } else {
              state = c == '{' ? kKey : kValue;
            }
            break;
          }
          if (c == '"') {
            if (Status st = String(false); !st.ok()) return st;
          } else if (c == '-' || IsDigit(c)) {
            if (Status st = Number(); !st.ok()) return st;
          } else if (c == 't' || c == 'f' || c == 'n') {
            if (Status st = Literal(); !st.ok()) return st;
          } else {
            return Invalid("looking for beginning of value");
          }
          state = kAfter;
          break;
        }
        case kKey: {
          if (p_ == s_.size()) return Truncated();
          if (s_[p_] != '"') return Invalid("looking for beginning of object key string");
          if (Status st = String(true); !st.ok()) return st;
          SkipSpace();
          if (p_ == s_.size()) return Truncated();
          if (s_[p_] != ':') return Invalid("after object key");
          ++p_;
          SkipSpace();
          state = kValue;
          break;
        }
        case kAfter: {
          if (stack_.empty()) {
            if (stream_) return Status();
            SkipSpace();
            if (p_ != s_.size()) return Invalid("after top-level value");
            return Status();
          }
          SkipSpace();
          if (p_ == s_.size()) return Truncated();
          const char c = s_[p_];
          if (stack_.back() == '{') {
            if (c == ',') {
              ++p_;
              SkipSpace();
              state = kKey;
            } else if (c == '}') {
              ++p_;
              stack_.pop_back();
              h_.EndObject(p_);
            } else {
              return Invalid("after object key:value pair");
            }
          } else {
            if (c == ',') {
              ++p_;
              SkipSpace();
              state = kValue;
            } else if (c == ']') {
              ++p_;
              stack_.pop_back();
              h_.EndArray(p_);
            } else {
              return Invalid("after array element");
            }
          }
          break;
        }
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ < s_.size() && IsSpace(s_[p_])) ++p_;
  }

  Status Truncated() const {
    return Status::Other(stream_ ? "unexpected EOF" : "unexpected end of JSON input");
  }

  Status Invalid(const char* context) const {
    return Status::Other("json: invalid character " + QuoteChar(s_, p_) + " " + context +
                         " at offset " + std::to_string(p_));
  }

  Status Literal() {
    const char c = s_[p_];
    const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
    const size_t b = p_;
    for (char w : word) {
      if (p_ == s_.size()) return Truncated();
      if (s_[p_] != w) return Invalid("in literal");
      ++p_;
    }
    if (c == 'n') {
      h_.Null(b, p_);
    } else {
      h_.Bool(c == 't', b, p_);
    }
    return Status();
  }

  Status Number() {
    const size_t b = p_;
    const size_t n = s_.size();
    if (s_[p_] == '-') {
      ++p_;
      if (p_ == n) return Truncated();
      if (!IsDigit(s_[p_])) return Invalid("in numeric literal");
    }
    if (s_[p_] == '0') {
      ++p_;
    } else {
      while (p_ < n && IsDigit(s_[p_])) ++p_;
    }
    if (p_ < n && s_[p_] == '.') {
      ++p_;
      if (p_ == n) return Truncated();
      if (!IsDigit(s_[p_])) return Invalid("after decimal point in numeric literal");
      while (p_ < n && IsDigit(s_[p_])) ++p_;
    }
    if (p_ < n && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < n && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (p_ == n) return Truncated();
      if (!IsDigit(s_[p_])) return Invalid("in exponent of numeric literal");
      while (p_ < n && IsDigit(s_[p_])) ++p_;
    }
    // A whole document that ends with a number is complete; so is a stream.
    h_.Number(b, p_);
    return Status();
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads four hexadecimal digits after "\u" at p_; -1 with `err` set on failure.
  int32_t U4(Status& err) {
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (p_ == s_.size()) {
        err = Truncated();
        return -1;
      }
      const int h = Hex(s_[p_]);
      if (h < 0) {
        err = Invalid("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
      ++p_;
    }
    return v;
  }

  Status String(bool key) {
    const size_t b = p_++;
    const size_t start = p_;
    const size_t n = s_.size();
    const auto* u = reinterpret_cast<const unsigned char*>(s_.data());
    // Fast path: plain ASCII and valid UTF-8 are viewed in place.
    p_ = SkipText(u, p_, n);
    if (p_ == n) return Truncated();
    if (u[p_] == '"') {
      const std::string_view text = s_.substr(start, p_ - start);
      ++p_;
      Emit(key, text, false, b);
      return Status();
    }
    // Slow path: unescape onto the end of the handler's buffer. Escapes only shrink the text,
    // so the source up to the closing quote is room enough; only invalid bytes, each replaced by
    // the three bytes of U+FFFD, can need more. Eight bytes more let the last word be copied
    // whole.
    TextSink out(h_.Buffer(key), FindClosingQuote(s_, p_) - start + 8);
    std::memcpy(out.Room(p_ - start), s_.data() + start, p_ - start);
    for (;;) {
      p_ = out.CopyPlain(u, p_, n);
      if (p_ == n) return Truncated();
      const unsigned char c = u[p_];
      if (c == '"') {
        ++p_;
        Emit(key, out.Finish(), true, b);
        return Status();
      }
      if (c < 0x20) return Invalid("in string literal");
      if (c >= 0x80) {
        uint32_t cp;
        const size_t len = DecodeUTF8(u + p_, n - p_, cp);
        if (len == 0) {
          std::memcpy(out.Room(3), "\xEF\xBF\xBD", 3);
          ++p_;
        } else {
          std::memcpy(out.Room(len), s_.data() + p_, len);
          p_ += len;
        }
        continue;
      }
      // A backslash escape.
      ++p_;
      if (p_ == n) return Truncated();
      const char e = s_[p_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *out.Room(1) = e;
          break;
        case 'b':
          *out.Room(1) = '\b';
          break;
        case 'f':
          *out.Room(1) = '\f';
          break;
        case 'n':
          *out.Room(1) = '\n';
          break;
        case 'r':
          *out.Room(1) = '\r';
          break;
        case 't':
          *out.Room(1) = '\t';
          break;
        case 'u': {
          Status err;
          int32_t cp = U4(err);
          if (cp < 0) return err;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate counts only when a low one follows at once.
            int32_t low = -1;
            if (p_ + 1 < n && s_[p_] == '\\' && s_[p_ + 1] == 'u') {
              const size_t save = p_;
              p_ += 2;
              low = U4(err);
              if (low < 0) return err;
              if (low < 0xDC00 || low >= 0xE000) {
                low = -1;
                p_ = save;
              }
            }
            cp = low < 0 ? 0xFFFD : 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          char utf8[4];
          const size_t len = EncodeUTF8(utf8, static_cast<uint32_t>(cp));
          std::memcpy(out.Room(len), utf8, len);
          break;
        }
        default:
          --p_;
          return Invalid("in string escape code");
      }
    }
  }

  void Emit(bool key, std::string_view text, bool in_buffer, size_t b) {
    if (key) {
      h_.Key(text, in_buffer, b, p_);
    } else {
      h_.String(text, in_buffer, b, p_);
    }
  }

  std::string_view s_;
  bool stream_;
  H& h_;
  size_t p_ = 0;
  std::string stack_;  // the open brackets; shallow documents need no allocation
};

// A handler that stores nothing: for checking syntax alone.
struct NullHandler {
  std::string& Buffer(bool) {
    scratch.clear();
    return scratch;
  }
  void Null(size_t, size_t) {}
  void Bool(bool, size_t, size_t) {}
  void Number(size_t, size_t) {}
  void String(std::string_view, bool, size_t, size_t) {}
  void Key(std::string_view, bool, size_t, size_t) {}
  void StartObject(size_t) {}
  void EndObject(size_t) {}
  void StartArray(size_t) {}
  void EndArray(size_t) {}

  std::string scratch;
};

}  // namespace vesk::json::detail
