// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Result<vesk::Run> follow(const Context&, const Client&, const vesk::Run& r) { return {r, Status::Other("not built yet")}; }
void printEvent(const LogEvent&) {}
}  // namespace vesk::cli
