// The pieces of `vesk login` that stand on their own: the sign-in name shown on the approval
// page, and the key file writer, which never leaves a torn or readable-by-others key behind.
#pragma once

#include <string>
#include <string_view>

#include "vesk/status.h"

namespace vesk::cli {

// The machine's host name, or "" when the platform cannot give it.
std::string hostName();

// "cli " and the host name with every code point outside
// "a-zA-Z0-9 ._@:/-" replaced by one "-" (each byte that is not valid UTF-8 counts as one code
// point), cut to its first 64 bytes.
std::string signInName(std::string_view host);

// Stores `contents` at `path` as a file only its owner can read and write (0600), creating the
// missing folders above it owner-only (0700). The bytes go to a temporary file in the same
// folder, are flushed to disk and then renamed over `path`, so `path` holds either the old
// contents or the new ones, never a part, and an older file's looser permissions do not
// survive. When `path` is a symbolic link, its target is replaced that way and the link stays.
// When no temporary file can be created beside an existing key file (a folder that takes no new
// files), that file is made 0600, emptied and written in place instead. Errors name the
// operation and the path, never the contents.
Status writeKeyFile(const std::string& path, std::string_view contents);

}  // namespace vesk::cli
