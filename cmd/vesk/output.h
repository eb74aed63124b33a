// Writing the tool's lines. Text from the service is untrusted: when the stream is a terminal,
// control characters are shown escaped so that nothing can rewrite the user's screen; when it is
// not, the bytes go out unchanged.
#pragma once

#include <cstdio>
#include <string_view>

namespace vesk::cli {

// Writes `text` to standard output (escaping controls on a terminal).
void Print(std::string_view text);
// Writes `text` to standard error (escaping controls on a terminal).
void PrintErr(std::string_view text);

}  // namespace vesk::cli
