// Reads an NDJSON file line by line into generic objects, as the log reader does on every poll
// of a follower, and prints the throughput. Usage: json_bench FILE [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/json.h"

// Loads the whole file first, so that disk reads stay out of the timing, then parses every line in
// each round and keeps the fastest.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: json_bench FILE [ROUNDS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    std::fprintf(stderr, "json_bench: cannot read %s\n", argv[1]);
    return 1;
  }
  // atoi gives 0 for text that is no number, and max turns that into one round.
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  double best = 0;
  size_t events = 0, failures = 0;
  for (int round = 0; round < rounds; ++round) {
    // Each round parses the same lines, so the printed counts are those of one pass.
    events = failures = 0;
    const auto start = std::chrono::steady_clock::now();
    // The bound includes size(), so text after the last newline is read too. With "a\n" the second
    // pass starts at 2 and hands over an empty line.
    for (size_t p = 0; p <= data.size();) {
      size_t end = data.find('\n', p);
      if (end == std::string::npos) end = data.size();
      std::optional<vesk::json::Value::Object> fields;
      if (!vesk::json::Unmarshal(std::string_view(data).substr(p, end - p), fields).ok()) {
        ++failures;
      } else {
        ++events;
      }
      p = end + 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Skipped lines count in the bytes as well.
    best = std::max(best, static_cast<double>(data.size()) / 1e6 / took.count());
  }
  std::printf("vesk   %8.1f MB/s  (%zu events, %zu lines skipped, best of %d)\n", best, events,
              failures, rounds);
  return 0;
}
