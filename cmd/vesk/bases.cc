// `vesk bases`: the service's bases, one line each with the size.
#include <string>

#include "commands.h"
#include "output.h"

namespace vesk::cli {

Status bases(const Context& ctx) {
  auto [c, err] = client();
  if (!err.ok()) return err;
  auto [list, listErr] = c->Bases(ctx);
  // Every row that was decoded is printed before the call's error is reported.
  for (const Base& b : list) Print(b.Name + "  " + size(b.Bytes) + "\n");
  return listErr;
}

}  // namespace vesk::cli
