// The run command: resolve, upload, start, follow, download, list. Also `took`, the elapsed
// time of a run that the inspection commands print too.
#include <cstdint>
#include <limits>
#include <string>

#include "commands.h"
#include "options.h"
#include "output.h"
#include "paths.h"
#include "progress.h"

namespace vesk::cli {

namespace {

constexpr int64_t kRoundTo = 100'000'000;  // 100 ms in nanoseconds

// `d` rounded to the nearest multiple of 100 ms, halfway values away from zero, saturating at
// the ends of the 64-bit range.
int64_t RoundDuration(int64_t d) {
  int64_t r = d % kRoundTo;
  auto lessThanHalf = [](int64_t x) { return uint64_t(x) + uint64_t(x) < uint64_t(kRoundTo); };
  if (d < 0) {
    r = -r;
    if (lessThanHalf(r)) return d + r;
    if (d >= std::numeric_limits<int64_t>::min() + kRoundTo - r) return d - kRoundTo + r;
    return std::numeric_limits<int64_t>::min();
  }
  if (lessThanHalf(r)) return d - r;
  if (d <= std::numeric_limits<int64_t>::max() - kRoundTo + r) return d + kRoundTo - r;
  return std::numeric_limits<int64_t>::max();
}

// Writes the fraction of `v` (the `prec` lowest decimal digits) into out, without trailing
// zeros and without the point when they are all zero; returns v without them.
uint64_t Fraction(std::string& out, uint64_t v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), char('0' + digit));
    v /= 10;
  }
  if (print) out += "." + digits;
  return v;
}

// A duration in nanoseconds as "1h2m3.4s", "300ms", "0s" and the like.
std::string FormatDuration(int64_t d) {
  uint64_t u = uint64_t(d);
  bool neg = d < 0;
  if (neg) u = 0 - u;
  std::string out = neg ? "-" : "";
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    int prec;
    std::string_view unit;
    if (u < 1'000) {
      prec = 0, unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3, unit = "\u00b5s";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac;
    u = Fraction(frac, u, prec);
    return out + std::to_string(u) + frac + std::string(unit);
  }
  std::string frac;
  u = Fraction(frac, u, 9);
  uint64_t seconds = u % 60, minutes = u / 60 % 60, hours = u / 3600;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (u >= 60) out += std::to_string(minutes) + "m";
  return out + std::to_string(seconds) + frac + "s";
}

}  // namespace

std::string took(const vesk::Run& r) {
  if (!r.StartedAt || !r.EndedAt) return "";
  return FormatDuration(RoundDuration(NanosBetween(*r.StartedAt, *r.EndedAt)));
}

Status run(const Context& ctx, const Args& args) {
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
  if (Status err = opts.Parse(Args(args.begin() + 1, args.end()))) return err;

  auto [c, cerr] = client();
  if (cerr) return cerr;
  auto [fn, ferr] = functionID(ctx, *c, name);
  if (ferr) return ferr;

  RunRequest req;
  req.Version = version;
  req.Prompt = prompt;
  req.Webhook = webhook;
  req.ExternalReference = ref;
  ProgressLine progress;
  if (!in.empty()) {
    auto [id, uerr] = c->UploadFolder(ctx, in, progress.callback());
    if (uerr) return uerr;
    req.Input = id;
  }

  auto [r, serr] = c->StartRun(ctx, fn, req);
  if (serr) return serr;
  Print(r.ID + " queued \u00b7 " + name + " v" + std::to_string(r.Version) + "\n");
  if (detach) return Status();

  auto [final, werr] = follow(ctx, *c, r);
  if (werr) return werr;
  if (final.State != "succeeded")
    return Status::Other(final.ID + " failed: " + final.Failure + ": " + final.Detail);

  Print("\u2713 succeeded in " + took(final) + "\n");
  fflush(stdout);
  if (out.empty()) return Status();
  if (Status err = c->DownloadOutput(ctx, out, final, progress.callback())) return err;
  if (final.Output) {
    for (const FileEntry& f : final.Output->Files) {
      if (f.Dir) continue;
      Print(JoinPath(out, f.Path) + " " + size(f.Bytes) + "\n");
    }
  }
  return Status();
}

}  // namespace vesk::cli
