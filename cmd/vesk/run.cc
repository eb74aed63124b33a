// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Status run(const Context&, const Args&) { return Status::Other("not built yet"); }
std::string took(const vesk::Run&) { return ""; }
}  // namespace vesk::cli
