// The entry point: the usage text, the command table, the error line and the exit status.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output.h"
#include "text.h"
#include "vesk/context.h"

namespace vesk::cli {

const std::string_view kUsage =
    "vesk: run agent work as a call.\n"
    "\n"
    "  vesk login\n"
    "  vesk bases\n"
    "  vesk functions\n"
    "  vesk publish function.json\n"
    "  vesk run NAME|fnc_\u2026 --prompt PROMPT [--in DIR] [--out DIR] [--version N] "
    "[--webhook URL] [--ref REF] [--detach]\n"
    "  vesk runs [--function NAME|fnc_\u2026] [--state active|succeeded|failed]\n"
    "  vesk show run_\u2026\n"
    "  vesk logs run_\u2026 [--follow]\n"
    "  vesk output run_\u2026 --out DIR\n"
    "\n"
    "The key comes from VESK_KEY, else ~/.config/vesk/key. Docs: https://docs.vesk.dev/cli\n";

namespace {

struct Command {
  std::string_view name;
  Status (*fn)(const Context&, const Args&);
};

template <Status (*F)(const Context&)>
Status NoArgs(const Context& ctx, const Args&) {
  return F(ctx);
}

const Command kCommands[] = {
    {"login", NoArgs<login>},
    {"bases", NoArgs<bases>},
    {"functions", NoArgs<functions>},
    {"publish", publish},
    {"run", run},
    {"runs", runs},
    {"show", show},
    {"logs", logs},
    {"output", output},
};

int Main(int argc, char** argv) {
  // A reader that goes away (`vesk run ... | head -1`) must not end a run that still has its
  // output to download: writes to a closed pipe then fail with EPIPE, and such failures are
  // ignored like every other failure to write the tool's lines.
  signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    PrintErr(kUsage);
    return 2;
  }
  std::string_view name = argv[1];
  if (name == "-h" || name == "help" || name == "--help") {
    Print(kUsage);
    fflush(stdout);
    return 0;
  }
  const Command* cmd = nullptr;
  for (const Command& c : kCommands)
    if (c.name == name) cmd = &c;
  if (!cmd) {
    PrintErr("vesk: no command " + Quote(name) + "\n\n" + std::string(kUsage));
    return 2;
  }

  Context ctx;
  ctx.CaptureInterrupt();
  Status err;
  try {
    err = cmd->fn(ctx, Args(argv + 2, argv + argc));
  } catch (const std::bad_alloc&) {
    // Running out of memory is an error like any other, reported once the command's memory is
    // freed again.
    err = Status::OutOfMemory();
  }
  fflush(stdout);
  if (!err.ok()) {
    std::string_view text = err.message();
    if (text.size() >= 6 && text.substr(0, 6) == "vesk: ") text.remove_prefix(6);
    PrintErr("vesk: " + std::string(text) + "\n");
    return 1;  // the interrupt stays captured until the process ends
  }
  Context::ReleaseInterrupt();
  return 0;
}

}  // namespace
}  // namespace vesk::cli

int main(int argc, char** argv) { return vesk::cli::Main(argc, argv); }
