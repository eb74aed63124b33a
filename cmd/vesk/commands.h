// The tool's commands and the helpers they share. Each command is a free function named after
// it that takes the shared context (and, for most, the words after the command name) and
// returns a Status; main prints the error and sets the exit status.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The elapsed time of a run ("4.2s"), or "" without a start or end.
std::string took(const vesk::Run& r);
// A byte count with a decimal unit ("1.5 KB").
std::string size(int64_t n);

}  // namespace vesk::cli
