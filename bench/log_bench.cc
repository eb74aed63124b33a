// Log parsing throughput: builds a run log of about 100 MB in many parts, with events shaped
// like an agent's (texts, tool calls with JSON arguments, tool output, setup lines), and times
// how fast the library turns it into events. log_bench.sh runs the same bytes through Python's
// json module line by line for comparison.
//
//   log_bench [--mb N] [--parts N] [--rounds N] [--write FILE]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "run_log_reader.h"

namespace {

// Event pastes these straight into JSON strings, so each must already be valid there: a bare
// quote, backslash or line break would spoil the line. Escapes and raw UTF-8 are mixed so that the
// parser meets both.
const char* const kWords[] = {
    "the",       "file",
    "contains",  "a",
    "list",      "of",
    "results",   "and",
    "we",        "should",
    "check",     "whether",
    "tests",     "pass",
    "\\n",       "error:",
    "build",     "\\\"quoted\\\"",
    "caf\u00e9", "na\\u00efve",
    "\u2192",    "path/to/src/main.cc",
    "12345",     "0.25",
    "{",         "}",
    "\\t",       "return",
    "value",     "<tag>",
};

std::string Words(std::mt19937_64& rng, int n) {
  std::string out;
  for (int i = 0; i < n; i++) {
    if (i) out += ' ';
    // The sizeof quotient follows the table when words are added or removed.
    out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
  }
  return out;
}

// Treats i as seconds from the start of 1 March: 90061 gives day 2, 01:01:01. The day wraps after
// 28, and the nine fraction digits are random.
std::string Stamp(std::mt19937_64& rng, int i) {
  char buf[64];
  snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:%02d.%09dZ", 1 + i / 86400 % 28, i / 3600 % 24,
           i / 60 % 60, i % 60, int(rng() % 1000000000));
  return buf;
}

// Builds one event without its newline. Of ten equally likely draws, one gives setup, three text,
// three tool_call, two tool_output and one usage.
std::string Event(std::mt19937_64& rng, int i) {
  std::string at = "\"at\":\"" + Stamp(rng, i) + "\"";
  switch (rng() % 10) {
    case 0:
      return "{\"kind\":\"setup\"," + at + ",\"command\":\"" + Words(rng, 6) +
             "\",\"exit_code\":" + std::to_string(rng() % 3) + "}";
    case 1:
    case 2:
    case 3:
      return "{\"kind\":\"text\"," + at + ",\"text\":\"" + Words(rng, 20 + int(rng() % 200)) +
             "\"}";
    case 4:
    case 5:
    case 6:
      // The arguments are JSON text inside a JSON string, so their own quotes carry an extra level
      // of escaping.
      return "{\"kind\":\"tool_call\"," + at + ",\"name\":\"read_file\",\"id\":\"call_" +
             std::to_string(rng()) + "\",\"arguments\":\"{\\\"path\\\":\\\"" + Words(rng, 3) +
             "\\\",\\\"limit\\\":400}\"}";
    case 7:
    case 8:
      return "{\"kind\":\"tool_output\"," + at +
             ",\"name\":\"read_file\",\"error\":" + (rng() % 4 ? "false" : "true") +
             ",\"output\":\"" + Words(rng, 50 + int(rng() % 400)) +
             "\",\"bytes\":" + std::to_string(rng() % 100000) + "}";
    default:
      return "{\"kind\":\"usage\"," + at +
             ",\"tokens\":{\"input\":" + std::to_string(rng() % 100000) +
             ",\"output\":" + std::to_string(rng() % 5000) + ",\"cache\":[1,2.5,-3e2,null]}}";
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t mb = 100, nparts = 200;
  int rounds = 5;
  const char* write = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!strcmp(argv[i], "--mb")) mb = strtoul(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--parts")) nparts = strtoul(argv[i + 1], nullptr, 10);
    if (!strcmp(argv[i], "--rounds")) rounds = atoi(argv[i + 1]);
    if (!strcmp(argv[i], "--write")) write = argv[i + 1];
  }

  // The fixed seed makes the same build produce the same log each time, so runs can be compared.
  std::mt19937_64 rng(7);
  std::vector<std::string> parts(nparts);
  // The defaults give 100 * 1000000 / 200 = 500000 bytes a part.
  const size_t partBytes = mb * 1000000 / nparts;
  size_t total = 0, lines = 0;
  for (std::string& p : parts) {
    // A part ends after a whole event, never inside one, so it may run a little over partBytes;
    // total adds up the real sizes.
    while (p.size() < partBytes) {
      p += Event(rng, int(lines++));
      p += '\n';
    }
    total += p.size();
  }
  // Each filled part ends in a newline, so writing them back to back still gives one event per
  // line.
  if (write) {
    FILE* f = fopen(write, "wb");
    if (!f) return perror(write), 1;
    for (const std::string& p : parts) fwrite(p.data(), 1, p.size(), f);
    fclose(f);
  }

  double best = 1e300;
  size_t events = 0;
  for (int r = 0; r < rounds; r++) {
    auto start = std::chrono::steady_clock::now();
    // A new vector each round makes its growth part of the timing. Its release falls after secs is
    // taken and is not counted.
    std::vector<vesk::LogEvent> out;
    for (const std::string& p : parts) vesk::ParseLogPart(p, out);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    events = out.size();
    if (secs < best) best = secs;
  }
  // One line was written per event, so a different count means that some were lost or split and
  // the speed would say nothing.
  if (events != lines) {
    fprintf(stderr, "parsed %zu events of %zu lines\n", events, lines);
    return 1;
  }
  printf("vesk Log parsing: %.1f MB in %zu parts, %zu events, best of %d: %.3f s, %.1f MB/s\n",
         static_cast<double>(total) / 1e6, nparts, events, rounds, best,
         static_cast<double>(total) / 1e6 / best);
  return 0;
}
