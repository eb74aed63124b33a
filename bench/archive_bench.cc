// Packing, hashing and extraction throughput side by side with the standard tar pipeline, and
// the peak resident memory of packing (and uploading) a large folder.
//
//   archive_bench [--quick] [--keep DIR]
//
// Builds its data sets in a fresh folder under $TMPDIR (or /tmp), warms the page cache, then
// times each contender several times, interleaved, and reports the best run of each.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "digest.h"
#include "tar.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void Die(const std::string& what) {
  std::fprintf(stderr, "archive_bench: %s\n", what.c_str());
  std::exit(1);
}

void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

void WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(&data[i], &x, std::min<size_t>(8, size - i));
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0)
    Die("write " + path);
}

// `files` files of 1 to 8 KiB spread over folders of 100.
void MakeSmall(const std::string& dir, int files) {
  for (int i = 0; i < files; i++) {
    std::string sub = dir + "/d" + std::to_string(i / 100);
    if (i % 100 == 0) fs::create_directories(sub);
    WriteFile(sub + "/f" + std::to_string(i), 1024 + (i * 7919) % 7168, i);
  }
}

void MakeLarge(const std::string& dir, int files, size_t mib) {
  fs::create_directories(dir);
  for (int i = 0; i < files; i++) WriteFile(dir + "/big" + std::to_string(i), mib << 20, 1000 + i);
}

double Seconds(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

struct Pair {
  double ours = 1e9, theirs = 1e9;
};

// Runs both `rounds` times, alternating, with `reset` (untimed) before each run.
Pair Compare(int rounds, const std::function<void()>& reset, const std::function<void()>& ours,
             const std::function<void()>& theirs) {
  Pair p;
  for (int r = 0; r < rounds; r++) {
    reset();
    p.ours = std::min(p.ours, Seconds(ours));
    reset();
    p.theirs = std::min(p.theirs, Seconds(theirs));
  }
  return p;
}

void Report(const char* what, const char* them, uint64_t bytes, Pair p) {
  double mb = bytes / 1e6;
  std::printf("%-28s ours %8.1f MB/s   %-24s %8.1f MB/s   ratio %.2f\n", what, mb / p.ours, them,
              mb / p.theirs, p.theirs / p.ours);
}

uint64_t PackAndHash(const std::string& dir, std::string& archive) {
  std::string digest;
  vesk::Status s = vesk::PackFolder(dir, archive, digest);
  if (s) Die(s.message());
  return archive.size();
}

void Throughput(const std::string& name, const std::string& dir, const std::string& work,
                int rounds) {
  std::string archive;
  PackAndHash(dir, archive);  // warms the page cache
  Run("tar -cf - -C " + dir + " . | sha256sum >/dev/null");
  const uint64_t bytes = archive.size();
  Pair pack = Compare(
      rounds, [] {},
      [&] {
        std::string a;
        PackAndHash(dir, a);
      },
      [&] { Run("tar -cf - -C " + dir + " . | sha256sum >/dev/null"); });
  Report(("pack+hash " + name).c_str(), "tar -cf - | sha256sum", bytes, pack);

  const std::string slug = name.substr(0, name.find(' '));
  const std::string file = work + "/" + slug + ".tar", out = work + "/out-" + slug;
  {
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(archive.data(), 1, bytes, f) != bytes || std::fclose(f) != 0)
      Die("write " + file);
  }
  Pair extract = Compare(
      rounds, [&] { fs::remove_all(out); },
      [&] {
        vesk::Status s = vesk::ExtractArchive(archive, out);
        if (s) Die(s.message());
      },
      [&] {
        fs::create_directories(out);
        Run("tar -xf " + file + " -C " + out);
      });
  Report(("extract " + name).c_str(), "tar -xf", bytes, extract);
  fs::remove_all(out);
  fs::remove(file);
}

// Peak resident memory of a fresh process (this program, run with --pack DIR) that packs and
// hashes `dir`, against the archive's size.
void PeakMemory(const char* self, const std::string& dir) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl(self, self, "--pack", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char buf[64] = {};
  ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int status;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      n <= 0)
    Die("the packing process failed");
  double size = std::strtod(buf, nullptr), peak = ru.ru_maxrss * 1024.0;
  std::printf("%-28s archive %.0f MB, peak RSS %.0f MB, ratio %.3f\n", "pack+hash 1 GB folder",
              size / 1e6, peak / 1e6, peak / size);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string keep;
  if (argc == 3 && std::strcmp(argv[1], "--pack") == 0) {
    std::string archive;
    std::printf("%llu\n", static_cast<unsigned long long>(PackAndHash(argv[2], archive)));
    return 0;
  }
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc)
      keep = argv[++i];
    else
      Die("usage: archive_bench [--quick] [--keep DIR]");
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = keep;
  if (base.empty()) {
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/vesk-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    base = tmpl;
  }
  const int rounds = quick ? 2 : 5;
  const std::string small = base + "/small", large = base + "/large", huge = base + "/huge";
  if (!fs::exists(small)) MakeSmall(small, quick ? 2000 : 20000);
  if (!fs::exists(large)) MakeLarge(large, 4, quick ? 16 : 64);
  if (!fs::exists(huge)) MakeLarge(huge, 8, quick ? 16 : 128);

  Throughput("small files", small, base, rounds);
  Throughput("large files", large, base, rounds);
  PeakMemory(argv[0], huge);
  if (keep.empty()) fs::remove_all(base);
  return 0;
}
