// Lexical operations on "/"-separated paths: cleaning and joining. Nothing here touches the
// disk.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// The shortest name equivalent to `path` by purely textual rules: runs of "/" become one, "."
// steps go, each ".." removes the step before it (unless that is ".." too), ".." right after a
// leading "/" goes, a trailing "/" goes (except for "/" itself), and the empty result is ".".
std::string CleanPath(std::string_view path);

// `a` and `b` joined by "/" and cleaned; an empty element is ignored, and two empty elements
// give "".
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace vesk
