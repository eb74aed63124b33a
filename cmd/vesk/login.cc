// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Status login(const Context&) { return Status::Other("not built yet"); }
}  // namespace vesk::cli
