// The run command: resolve, upload, start, follow, download, list.
#include <cstdint>
#include <string>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "paths.h"
#include "progress.h"

namespace vesk::cli {

// Each step returns its error at once, so a failed upload starts no run and a failed run downloads
// nothing.
Status run(const Context& ctx, const Args& args) {
  // The name has to come before the options, because only the arguments after it are parsed.
  if (args.empty() || args[0].starts_with("-"))
    return Status::Other("usage: vesk run NAME|fnc_\u2026 --prompt PROMPT [--in DIR] [--out DIR]");
  const std::string& name = args[0];

  std::string prompt, in, out, webhook, ref;
  int64_t version = 0;
  bool detach = false;
  OptionSet opts("run");
  opts.String(&prompt, "prompt", "", "the agent's first message");
  opts.String(&prompt, "p", "", "the agent's first message");
  opts.String(&in, "in", "", "the input folder");
  opts.String(&out, "out", "", "where to put the output folder");
  opts.Int(&version, "version", 0, "the version (default: the latest)");
  opts.String(&webhook, "webhook", "", "where to send the result");
  opts.String(&ref, "ref", "", "your id for this run");
  opts.Bool(&detach, "detach", false, "print the run's id and return");
  if (Status err = parseOptions(opts, Args(args.begin() + 1, args.end())); !err.ok()) return err;

  auto [c, cerr] = client();
  if (!cerr.ok()) return cerr;
  auto [fn, ferr] = functionID(ctx, *c, name);
  if (!ferr.ok()) return ferr;

  RunRequest req;
  req.Version = version;
  req.Prompt = prompt;
  req.Webhook = webhook;
  req.ExternalReference = ref;
  // Declared at function level because the callback points back into this object and serves both
  // the upload and the download. Its destructor also erases a line left showing by an early
  // return.
  ProgressLine progress;
  if (!in.empty()) {
    auto [id, uerr] = c->UploadFolder(ctx, in, progress.callback());
    if (!uerr.ok()) return uerr;
    req.Input = id;
  }

  auto [r, serr] = c->StartRun(ctx, fn, req);
  if (!serr.ok()) return serr;
  // Shows the version from the reply, since the requested one may be 0 for the latest.
  Print(r.ID + " queued \u00b7 " + name + " v" + std::to_string(r.Version) + "\n");
  // Returns before the run is followed, so nothing is downloaded even when --out is given.
  if (detach) return Status();

  auto [final, werr] = follow(ctx, *c, r);
  if (!werr.ok()) return werr;
  // Any final state but "succeeded" becomes an error, which makes the process exit with status 1.
  if (final.State != "succeeded")
    return Status::Other(final.ID + " failed: " + final.Failure + ": " + final.Detail);

  Print("\u2713 succeeded in " + took(final) + "\n");
  // Pushes the success line out of stdio's buffer before a download that may take long.
  fflush(stdout);
  if (out.empty()) return Status();
  if (Status err = c->DownloadOutput(ctx, out, final, progress.callback()); !err.ok()) return err;
  if (final.Output) {
    for (const FileEntry& f : final.Output->Files) {
      if (f.Dir) continue;
      Print(JoinPath(out, f.Path) + " " + size(f.Bytes) + "\n");
    }
  }
  return Status();
}

}  // namespace vesk::cli
