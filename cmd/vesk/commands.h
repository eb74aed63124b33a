// The tool's commands and the helpers they share. Each command is a free function named after
// it that takes the shared context (and, for most, the words after the command name) and
// returns a Status; main prints the error and sets the exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "format.h"
#include "options.h"
#include "vesk/client.h"
#include "vesk/context.h"
#include "vesk/records.h"
#include "vesk/status.h"

namespace vesk::cli {

using Args = std::vector<std::string>;

// The usage text, printed exactly.
extern const std::string_view kUsage;

Status login(const Context& ctx);
Status bases(const Context& ctx);
Status functions(const Context& ctx);
Status publish(const Context& ctx, const Args& args);
Status run(const Context& ctx, const Args& args);
Status runs(const Context& ctx, const Args& args);
Status show(const Context& ctx, const Args& args);
Status logs(const Context& ctx, const Args& args);
Status output(const Context& ctx, const Args& args);

// Parses a command's options. The words after them are ignored, as always; when standard error
// is a terminal, one hint line says so first, naming the word where the options ended.
Status parseOptions(OptionSet& opts, const Args& args);

// The client for the key and endpoint in force ("no key: run vesk login, or set VESK_KEY").
Result<std::shared_ptr<Client>> client();
// The key file's path: the per-user configuration folder, then "vesk", then "key".
std::string keyFile();
// VESK_API when non-empty, else the service's default.
std::string apiURL();

// A function's identifier from its name or identifier.
Result<std::string> functionID(const Context& ctx, const Client& c, const std::string& nameOrID);

// Follows a run until it ends, printing its progress; returns its final record.
Result<vesk::Run> follow(const Context& ctx, const Client& c, const vesk::Run& run);
void printEvent(const LogEvent& e);

// The pieces of `login` that stand on their own.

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
