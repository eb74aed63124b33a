// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Status runs(const Context&, const Args&) { return Status::Other("not built yet"); }
Status show(const Context&, const Args&) { return Status::Other("not built yet"); }
Status logs(const Context&, const Args&) { return Status::Other("not built yet"); }
Status output(const Context&, const Args&) { return Status::Other("not built yet"); }
}  // namespace vesk::cli
