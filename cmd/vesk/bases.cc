// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Status bases(const Context&) { return Status::Other("not built yet"); }
std::string size(int64_t) { return ""; }
}  // namespace vesk::cli
