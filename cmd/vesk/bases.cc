// `vesk bases`: the service's bases, one line each with the size; and `size`, shared with `run`.
#include <cstdio>
#include <string>

#include "commands.h"
#include "output.h"

namespace vesk::cli {

Status bases(const Context& ctx) {
  auto [c, err] = client();
  if (err) return err;
  auto [list, listErr] = c->Bases(ctx);
  // Every row that was decoded is printed before the call's error is reported.
  for (const Base& b : list) Print(b.Name + "  " + size(b.Bytes) + "\n");
  return listErr;
}

std::string size(int64_t n) {
  struct Unit {
    int64_t at;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{1'000'000'000, "GB"}, {1'000'000, "MB"}};
  char buf[64];
  for (const Unit& u : kUnits) {
    if (n >= u.at) {
      snprintf(buf, sizeof buf, "%.1f %s", static_cast<double>(n) / static_cast<double>(u.at),
               u.name);
      return buf;
    }
  }
  if (n < 1000) return std::to_string(n) + " B";
  snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1000.0);
  return buf;
}

}  // namespace vesk::cli
