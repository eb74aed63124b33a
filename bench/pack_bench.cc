// Packing a run's output: vesk-local's one-pass packer (archive straight into a file, hashed
// and listed on the way) over a folder, with its time, throughput and the growth of this
// process's peak memory. bench/confine_bench.sh runs it beside `tar -cf - DIR | sha256sum`.
//
//   pack_bench DIR ARCHIVE
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "pack.h"

namespace {
long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: pack_bench DIR ARCHIVE\n");
    return 2;
  }
  long before = PeakKiB();
  vesk::local::PackLimits limits;
  limits.max_bytes = int64_t{1} << 50;
  vesk::Output out;
  auto t0 = std::chrono::steady_clock::now();
  vesk::local::PackResult r = vesk::local::PackOutput(argv[1], argv[2], limits, out);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.err.ok()) {
    fprintf(stderr, "pack_bench: %s\n", r.err.message().c_str());
    return 1;
  }
  printf("pack    %.3f s  %.0f MB/s  archive %lld bytes  %lld files  peak memory +%ld KiB  %s\n", s,
         static_cast<double>(out.Bytes) / s / 1e6, static_cast<long long>(out.Bytes),
         static_cast<long long>(out.FileCount), PeakKiB() - before, out.SHA256.c_str());
  return 0;
}
