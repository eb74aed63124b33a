// Text formatting for the tool's lines: padding by code points, %q quoting and the shortening
// of event texts.
#pragma once

#include <string>
#include <string_view>

namespace vesk::cli {

// `s` left-aligned and filled with blanks to at least `width` code points; never cut.
std::string PadRight(std::string_view s, size_t width);

// `s` in double quotes with escapes, as printf's %q writes it.
std::string Quote(std::string_view s);

// White-space runs joined by single blanks, ends trimmed; over 160 bytes cut to 157 plus "…".
std::string Shorten(std::string_view s);

}  // namespace vesk::cli
