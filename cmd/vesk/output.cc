/*
 * Sends the tool's lines to standard output and standard error, with control characters made
 * visible when the stream is a terminal. Print and PrintErr each look up their stream's kind once
 * and hand it to Write, which passes terminal text through EscapeControls. That function steps by
 * whole UTF-8 sequences, so continuation bytes of valid characters are not mistaken for controls.
 */
#include "output.h"

#include <unistd.h>

namespace vesk::cli {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is not one
// (overlong forms, surrogates and values beyond U+10FFFF are not well-formed).
size_t SequenceLength(std::string_view s) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bounds check makes a sequence cut short by the end of the text give 0 instead of a read
  // past it.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void AppendHex(std::string& out, std::string_view prefix, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

void Write(FILE* f, bool terminal, std::string_view text) {
  if (terminal) {
    std::string safe = EscapeControls(text);
    fwrite(safe.data(), 1, safe.size(), f);
  } else {
    fwrite(text.data(), 1, text.size(), f);
  }
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
        AppendHex(out, "\\x", c);
      else
        out += char(c);
      i++;
      continue;
    }
    size_t n = SequenceLength(text.substr(i));
    if (n == 0) {
      // A stray byte from 0x80 to 0x9F can act as a control on an 8-bit terminal; higher stray
      // bytes pass through as they are.
      if (c <= 0x9F)
        AppendHex(out, "\\x", c);
      else
        out += char(c);
      i++;
      continue;
    }
    // A byte of 0x80 or more with n not 0 starts a sequence of at least two bytes, so i + 1 is in
    // range.
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    if (n == 2 && c == 0xC2 && c1 <= 0x9F)  // U+0080 … U+009F
      AppendHex(out, "\\u00", c1);
    else
      out.append(text, i, n);
    i += n;
  }
  return out;
}

void Print(std::string_view text) {
  // Asked on the first call and kept for the life of the process.
  static const bool terminal = IsTerminal(STDOUT_FILENO);
  Write(stdout, terminal, text);
}

void PrintErr(std::string_view text) {
  static const bool terminal = IsTerminal(STDERR_FILENO);
  Write(stderr, terminal, text);
  fflush(stderr);
}

}  // namespace vesk::cli
