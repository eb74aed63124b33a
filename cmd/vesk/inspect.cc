// The commands that look at existing runs: runs, show, logs and output.
#include <string>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "progress.h"
#include "text.h"
#include "vesk/json.h"

namespace vesk::cli {

// Lists runs, newest call state included, with optional filters by function and state. The state
// is sent as typed, without a check here.
Status runs(const Context& ctx, const Args& args) {
  std::string function, state;
  OptionSet opts("runs");
  opts.String(&function, "function", "", "one function's runs");
  opts.String(&state, "state", "", "active, succeeded or failed");
  if (Status err = parseOptions(opts, args); !err.ok()) return err;

  auto [c, cerr] = client();
  if (!cerr.ok()) return cerr;
  // Stays empty without --function, which leaves the listing unfiltered. A name is first turned
  // into an identifier, and an unknown or ambiguous one ends the command before runs are
  // requested.
  std::string fn;
  if (!function.empty()) {
    auto [id, ferr] = functionID(ctx, *c, function);
    if (!ferr.ok()) return ferr;
    fn = id;
  }
  auto [list, next, err] = c->Runs(ctx, fn, state, "");
  // Rows that arrived are printed before the call's error is returned.
  for (const vesk::Run& r : list) {
    Print(r.ID + "  " + PadRight(r.Function, 28) + " v" + PadRight(std::to_string(r.Version), 3) +
          " " + PadRight(r.State, 9) + " " + PadRight(r.Failure, 15) + " " +
          FormatDateTime(r.CreatedAt) + "  " + took(r) + "\n");
  }
  return err;
}

Status show(const Context& ctx, const Args& args) {
  if (args.size() != 1) return Status::Other("usage: vesk show run_\u2026");
  auto [c, cerr] = client();
  if (!cerr.ok()) return cerr;
  auto [r, err] = c->Run(ctx, args[0]);
  if (!err.ok()) return err;
  PrintJson(json::MarshalIndent(r) + "\n");
  return Status();
}

// The run's identifier has to be the first word, because options are parsed only from the second
// word on.
Status logs(const Context& ctx, const Args& args) {
  if (args.empty()) return Status::Other("usage: vesk logs run_\u2026 [--follow]");
  bool follows = false;
  OptionSet opts("logs");
  opts.Bool(&follows, "follow", false, "keep printing until the run ends");
  if (Status err = parseOptions(opts, Args(args.begin() + 1, args.end())); !err.ok()) return err;

  auto [c, cerr] = client();
  if (!cerr.ok()) return cerr;
  auto [r, err] = c->Run(ctx, args[0]);
  if (!err.ok()) return err;

  // follow prints the progress itself, leaving just the closing line with the final state. A run
  // that ended in failure still returns an ok status, since the command did its job.
  if (follows) {
    auto [final, ferr] = follow(ctx, *c, r);
    if (!ferr.ok()) return ferr;
    Print(final.ID + " " + final.State + " " + final.Failure + "\n");
    return Status();
  }
  // Without --follow the log is read once and each event gets a line with its raw fields,
  // including kinds that printEvent leaves out.
  auto [events, lerr] = c->Log(ctx, r.ID);
  for (const LogEvent& e : events)
    Print(FormatClock(e.At) + " " + PadRight(e.Kind, 11) + " " + json::Marshal(e.Fields) + "\n");
  return lerr;
}

Status output(const Context& ctx, const Args& args) {
  if (args.empty()) return Status::Other("usage: vesk output run_\u2026 --out DIR");
  std::string out;
  OptionSet opts("output");
  opts.String(&out, "out", ".", "where to put the output folder");
  if (Status err = parseOptions(opts, Args(args.begin() + 1, args.end())); !err.ok()) return err;

  auto [c, cerr] = client();
  if (!cerr.ok()) return cerr;
  // The record is fetched first because the download works from the run, not from its identifier.
  auto [r, err] = c->Run(ctx, args[0]);
  if (!err.ok()) return err;
  // Declared before the call so that it outlives the whole download, which reports through its
  // callback.
  ProgressLine progress;
  return c->DownloadOutput(ctx, out, r, progress.callback());
}

}  // namespace vesk::cli
