// Writing the tool's lines. Text from the service is untrusted: when the stream is a terminal,
// control characters are shown escaped so that nothing can rewrite the user's screen; when it is
// not, the bytes go out unchanged.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vesk::cli {

// Writes `text` to standard output (escaping controls on a terminal).
void Print(std::string_view text);
// Writes `text` to standard error (escaping controls on a terminal).
void PrintErr(std::string_view text);
// Writes the JSON text `json` to standard output. On a terminal, controls inside its strings are
// written as JSON escapes ("\u007f"), so that what is shown still parses as JSON.
void PrintJson(std::string_view json);

// The transient line: one line of the tool's own on standard error, such as a transfer's
// progress, that Print and PrintErr erase before they write anything, so that it never ends up
// among the lines a user reads. Only for a standard error that is a terminal.
//
// Shows `line` (written as given, no line end) in place of the transient line shown before.
void ShowTransient(std::string_view line);
// Erases the transient line, if one is shown.
void ClearTransient();

// `text` with every control character except line feed and tab made visible: C0 controls and
// DEL as "\xNN", C1 controls encoded in UTF-8 as "\u00NN", and stray bytes 0x80-0x9F that are
// not part of a valid UTF-8 sequence as "\xNN". Everything else is kept byte for byte. With
// `json`, C0 controls and DEL are written "\u00NN" instead, as a JSON string may hold them.
std::string EscapeControls(std::string_view text, bool json = false);

}  // namespace vesk::cli
