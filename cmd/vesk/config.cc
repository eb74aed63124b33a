// Placeholder until this command group lands.
#include "commands.h"

namespace vesk::cli {
Result<std::shared_ptr<Client>> client() { return {nullptr, Status::Other("not built yet")}; }
std::string keyFile() { return ""; }
std::string apiURL() { return ""; }
}  // namespace vesk::cli
