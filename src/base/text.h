// Text formatting for the tool's lines: padding by code points, %q quoting and the shortening
// of event texts.
#pragma once

#include <string>
#include <string_view>

namespace vesk::cli {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one (a stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF or a sequence cut short). `s` must not be empty.
size_t Utf8SequenceLength(std::string_view s);

// `s` left-aligned and filled with blanks to at least `width` code points; never cut.
std::string PadRight(std::string_view s, size_t width);

// `s` in double quotes with escapes, as printf's %q writes it.
std::string Quote(std::string_view s);

// `s` without the white space at either end, white space being the six ASCII characters blank,
// tab, line feed, vertical tab, form feed and carriage return. Bytes beyond ASCII stay.
std::string_view TrimAsciiSpace(std::string_view s);

// `s` without the white space at either end, white space as Unicode defines it (the ASCII six
// and U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte
// that is not part of valid UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// White-space runs joined by single blanks, ends trimmed; over 160 bytes cut to 157 plus "…".
std::string Shorten(std::string_view s);

}  // namespace vesk::cli
