// Text helpers shared by the library, the tool and the local service: UTF-8 sequences, %q
// quoting, trimming, hexadecimal digits, padding by code points and the shortening of event
// texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// The length of the well-formed UTF-8 sequence at the start of `s`, or 0 when its first byte
// does not begin one (a stray continuation byte, an overlong form, a surrogate, a value beyond
// U+10FFFF or a sequence cut short). `s` must not be empty.
size_t Utf8SequenceLength(std::string_view s);

// `s` left-aligned and filled with blanks to at least `width` code points; never cut.
std::string PadRight(std::string_view s, size_t width);

// `s` in double quotes with escapes, as printf's %q writes it (Go's rules): a quotation mark and a
// backslash get a backslash; \a \b \f \n \r \t \v stand for their controls; printable code
// points (Unicode letters, marks, numbers, punctuation, symbols and the ASCII blank) stay as
// they are; other code points are \xXX below U+0080 and U+007F itself, \uXXXX up to U+FFFF and
// \UXXXXXXXX beyond (lower-case digits); each byte that begins no valid sequence is \xXX.
std::string Quote(std::string_view s);

// `s` without the white space at either end, white space being the six ASCII characters blank,
// tab, line feed, vertical tab, form feed and carriage return. Bytes beyond ASCII stay.
std::string_view TrimAsciiSpace(std::string_view s);

// `s` without the white space at either end, white space as Unicode defines it (the ASCII six
// and U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). A byte
// that is not part of valid UTF-8 is not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// The character at s[p] (one UTF-8 sequence, or one byte that begins none) in single quotes,
// escaped as Quote does but with the apostrophe escaped in place of the quotation mark: 'x',
// '\n', '\x01', '\''. For messages that name one character.
std::string QuoteChar(std::string_view s, size_t p);

// Appends the `digits` low hexadecimal digits of `v`, most significant first, in lower case (or
// upper case with `upper`).
void AppendHex(std::string& out, uint64_t v, int digits, bool upper = false);

// White-space runs joined by single blanks, ends trimmed; over 160 bytes cut to 157 plus "…".
std::string Shorten(std::string_view s);

}  // namespace vesk
