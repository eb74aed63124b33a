/*
 * Writes text to the standard streams, escaping control characters when the stream is a terminal
 * and passing the bytes through otherwise. The print functions first erase any transient line
 * through ClearTransient, then hand the text to Write, which applies EscapeControls. The flag
 * transient_shown links ShowTransient to that erasing step.
 */
#include "output.h"

#include <unistd.h>

#include <string>

#include "text.h"

namespace vesk::cli {

namespace {

void EscapeHex(std::string& out, std::string_view prefix, unsigned char c) {
  out += prefix;
  AppendHex(out, c, 2);
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

// Back to the start of the line and clear it.
constexpr std::string_view kEraseLine = "\r\033[K";
// Keeps ClearTransient from sending the erase sequence to standard error when no transient line
// was drawn.
bool transient_shown = false;

void Write(FILE* f, bool terminal, std::string_view text, bool json = false) {
  if (terminal) {
    std::string safe = EscapeControls(text, json);
    fwrite(safe.data(), 1, safe.size(), f);
  } else {
    fwrite(text.data(), 1, text.size(), f);
  }
}

}  // namespace

std::string EscapeControls(std::string_view text, bool json) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F)
        EscapeHex(out, json ? "\\u00" : "\\x", c);
      else
        out += char(c);
      i++;
      continue;
    }
    size_t n = Utf8SequenceLength(text.substr(i));
    // Zero means that no valid sequence starts here. Just one byte is consumed, so the next is
    // judged by itself: E2 86 keeps E2 and shows \x86.
    if (n == 0) {
      if (c <= 0x9F)
        EscapeHex(out, "\\x", c);
      else
        out += char(c);
      i++;
      continue;
    }
    unsigned char c1 = static_cast<unsigned char>(text[i + 1]);
    if (n == 2 && c == 0xC2 && c1 <= 0x9F)  // U+0080 … U+009F
      EscapeHex(out, "\\u00", c1);
    else
      out.append(text, i, n);
    i += n;
  }
  return out;
}

void ShowTransient(std::string_view line) {
  // Lines already written to standard output come first on a shared screen.
  fflush(stdout);
  std::string out(kEraseLine);
  out += line;
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  transient_shown = true;
}

void ClearTransient() {
  if (!transient_shown) return;
  transient_shown = false;
  fwrite(kEraseLine.data(), 1, kEraseLine.size(), stderr);
  fflush(stderr);
}

void Print(std::string_view text) {
  // Evaluated on the first call and then kept, so a later redirection of the descriptor is not
  // noticed.
  static const bool terminal = IsTerminal(STDOUT_FILENO);
  ClearTransient();
  Write(stdout, terminal, text);
}

void PrintJson(std::string_view json) {
  static const bool terminal = IsTerminal(STDOUT_FILENO);
  ClearTransient();
  Write(stdout, terminal, json, true);
}

void PrintErr(std::string_view text) {
  static const bool terminal = IsTerminal(STDERR_FILENO);
  ClearTransient();
  Write(stderr, terminal, text);
  fflush(stderr);
}

}  // namespace vesk::cli
