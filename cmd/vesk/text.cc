// Placeholder until text formatting lands.
#include "text.h"
namespace vesk::cli {
std::string PadRight(std::string_view s, size_t) { return std::string(s); }
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string Shorten(std::string_view s) { return std::string(s); }
}  // namespace vesk::cli
