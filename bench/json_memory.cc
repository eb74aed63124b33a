// What reading a hostile reply or log part costs in memory: builds one case in memory, reads it
// the way the client does (a reply into its record, a log part into events), and prints the
// size, the peak resident set of the whole process, the bound 3 x size + 16 MiB, the records
// read and the processor time taken. json_memory.sh runs every case in a fresh process.
//
//   json_memory CASE [MB] [--limit-mb N]
//
// Cases: pad {"pad":[0,0,...],"bases":[]}; cut, a bases reply cut short; syntax, a bases reply
// with a syntax error at its end; runs {"runs":[{},{},...]}; zeros {"bases":[0,0,...]}; logline,
// one log line of that size with a list of numbers; logtext, one log line holding one text;
// listing, a run listing of ordinary runs (for the speed of record reading).
// --limit-mb caps the address space (as a small machine would), default 4096.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "run_log_reader.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "wire.h"

namespace {

const char kRun[] =
    R"({"id":"run_01HX3","account":"acc_7","function":"fnc_12","version":3,"base":"python-3.12",)"
    R"("size":"small","provider":"local","prompt":"Summarise the files in \u003cin\u003e",)"
    R"("state":"succeeded","created_at":"2026-03-01T10:00:00+02:00","created_by":"key_1",)"
    R"("started_at":"2026-03-01T10:00:01Z","ended_at":"2026-03-01T10:00:05.25Z","output":)"
    R"({"sha256":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","bytes":5,)"
    R"("files":[{"path":"out/summary.md","bytes":5},{"path":"out","bytes":0,"dir":true}],)"
    R"("file_count":1,"url":"https://storage.example/o/1"},"usage":{"compute":{"size":"small",)"
    R"("seconds":4},"model":{"calls":2,"input_tokens":1200,"cache_read_tokens":0,)"
    R"("cache_write_tokens":0,"output_tokens":300,"web_searches":0}}})";

// `head`, then `item` repeated (comma-separated) while the text stays within `size` once `tail`
// is added. The text is allocated once, so that building it adds nothing to the peak.
std::string Repeat(std::string_view head, std::string_view item, std::string_view tail,
                   size_t size) {
  std::string s;
  s.reserve(size);
  s += head;
  bool first = true;
  while (s.size() + item.size() + 1 + tail.size() <= size) {
    if (!first) s += ',';
    s += item;
    first = false;
  }
  s += tail;
  return s;
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Processor time used so far, user and system: on a shared machine it says more than the clock.
double CPUSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_memory CASE [MB] [--limit-mb N]\n");
    return 2;
  }
  const std::string which = argv[1];
  size_t mb = 64;
  long limit_mb = 4096;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit-mb") == 0 && i + 1 < argc) {
      limit_mb = std::atol(argv[++i]);
    } else {
      mb = std::strtoul(argv[i], nullptr, 10);
    }
  }
  const size_t size = mb << 20;

  std::string text;
  if (which == "pad") {
    text = Repeat("{\"pad\":[", "0", "],\"bases\":[]}", size);
  } else if (which == "cut") {
    text = Repeat("{\"bases\":[", R"({"name":"ubuntu-24.04","sha256":"ab12","bytes":1250000000})",
                  "", size);
  } else if (which == "syntax") {
    text = Repeat("{\"bases\":[", R"({"name":"ubuntu-24.04","sha256":"ab12","bytes":1250000000})",
                  ",x]}", size);
  } else if (which == "runs") {
    text = Repeat("{\"runs\":[", "{}", "]}", size);
  } else if (which == "listing") {
    // An honest listing, for the speed of record reading.
    text = Repeat("{\"runs\":[", kRun, "],\"next\":\"x\"}", size);
  } else if (which == "zeros") {
    text = Repeat("{\"bases\":[", "0", "]}", size);
  } else if (which == "logline") {
    text = Repeat(R"({"kind":"output","at":"2026-03-01T10:00:00Z","data":[)", "0", "]}\n", size);
  } else if (which == "logtext") {
    text.reserve(size);
    text = R"({"kind":"output","at":"2026-03-01T10:00:00Z","text":")";
    text.append(size - text.size() - 3, 'x');
    text += "\"}\n";
  } else {
    std::fprintf(stderr, "json_memory: no case %s\n", which.c_str());
    return 2;
  }

  // The cap comes after the text exists, so that it bounds the reading alone.
  const rlimit cap{static_cast<rlim_t>(limit_mb) << 20, static_cast<rlim_t>(limit_mb) << 20};
  if (limit_mb > 0) setrlimit(RLIMIT_AS, &cap);

  const long before = PeakKiB();
  const double start = CPUSeconds();
  std::string result;
  size_t records = 0, record_bytes = 0;
  if (which == "runs" || which == "listing") {
    vesk::wire::RunList l;
    const vesk::Status s = vesk::json::Unmarshal(text, l);
    result = !s.ok() ? s.message() : "ok";
    records = l.Runs.size();
    record_bytes = l.Runs.items.capacity() * sizeof(vesk::Run);
  } else if (which == "logline" || which == "logtext") {
    std::vector<vesk::LogEvent> events;
    try {
      vesk::ParseLogPart(text, events);
      result = "ok";
    } catch (const std::bad_alloc&) {
      result = "out of memory";  // Client::Log turns this into its error
    }
    records = events.size();
  } else {
    vesk::wire::BasesReply r;
    const vesk::Status s = vesk::json::Unmarshal(text, r);
    result = !s.ok() ? s.message() : "ok";
    records = r.Bases.size();
    record_bytes = r.Bases.items.capacity() * sizeof(vesk::Base);
  }
  const double took = CPUSeconds() - start;
  const double peak = static_cast<double>(PeakKiB()) / 1024;
  const double bound = 3.0 * static_cast<double>(text.size()) / (1 << 20) + 16;
  if (result.size() > 60) result = result.substr(0, 57) + "...";
  std::printf(
      "%-8s %7.1f MiB  peak %7.1f MiB (text in %6.1f)  bound %6.1f MiB  records %9zu"
      " (%7.1f MiB)  %6.2f s cpu  %s\n",
      which.c_str(), static_cast<double>(text.size()) / (1 << 20), peak,
      static_cast<double>(before) / 1024, bound, records,
      static_cast<double>(record_bytes) / (1 << 20), took, result.c_str());
  return 0;
}
