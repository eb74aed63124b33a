// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Status functions(const Context&) { return Status::Other("not built yet"); }
Status publish(const Context&, const Args&) { return Status::Other("not built yet"); }
Result<std::string> functionID(const Context&, const Client&, const std::string&) { return {"", Status::Other("not built yet")}; }
}  // namespace vesk::cli
