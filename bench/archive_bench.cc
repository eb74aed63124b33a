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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "http_server.h"
#include "tar.h"
#include "vesk/client.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Ends the process with exit code 1, so a failed step yields no figure. In a child started by
// Child, that code is what tells the parent about the failure. exit() skips main's last lines, so
// the data folder stays on disk.
void Die(const std::string& what) {
  std::fprintf(stderr, "archive_bench: %s\n", what.c_str());
  std::exit(1);
}

// The command goes through the shell, which lets callers use pipes and redirections. The shell's
// start-up counts towards the timed tar runs.
void Run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) Die("failed: " + cmd);
}

// Fills the file from a xorshift generator, so the same seed and size give the same bytes on each
// run.
void WriteFile(const std::string& path, size_t size, unsigned seed) {
  std::string data(size, '\0');
  // The + 1 matters for seed 0, the first small file: a xorshift state of zero would stay zero and
  // fill the file with zeros.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The last step may copy less than a full word: for 1775 bytes it starts at 1768 and copies 7.
    std::memcpy(&data[i], &x, std::min<size_t>(8, size - i));
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  // fclose is checked too, because buffered bytes may reach the disk only there and fail.
  if (!f || std::fwrite(data.data(), 1, size, f) != size || std::fclose(f) != 0)
    Die("write " + path);
}

// `files` files of 1 to 8 KiB spread over folders of 100.
void MakeSmall(const std::string& dir, int files) {
  for (int i = 0; i < files; i++) {
    std::string sub = dir + "/d" + std::to_string(i / 100);
    // Files come in index order, so the first of each hundred creates the folder for the rest: d2
    // is made at 200, before f200 to f299 are written.
    if (i % 100 == 0) fs::create_directories(sub);
    // The factor spreads the sizes between 1024 and 8191 bytes: file 0 gets 1024, file 1 gets 1024
    // + 7919 % 7168 = 1775.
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
  // Best times in seconds. They start far above a real run, so the first measurement replaces
  // them.
  double ours = 1e9, theirs = 1e9;
};

// Runs both `rounds` times, alternating, with `reset` (untimed) before each run.
Pair Compare(int rounds, const std::function<void()>& reset, const std::function<void()>& ours,
             const std::function<void()>& theirs) {
  Pair p;
  for (int r = 0; r < rounds; r++) {
    // Alternating the two spreads a slow spell of the machine over both. The shortest run is kept
    // because interference from other processes lengthens a run.
    reset();
    p.ours = std::min(p.ours, Seconds(ours));
    reset();
    p.theirs = std::min(p.theirs, Seconds(theirs));
  }
  return p;
}

// Both rates divide by the same byte count, so the ratio depends on the times alone and above 1
// means ours is faster. For 1e9 bytes in 2 s against 3 s it prints 500.0, 333.3 and 1.50.
void Report(const char* what, const char* them, uint64_t bytes, Pair p) {
  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%-28s ours %8.1f MB/s   %-24s %8.1f MB/s   ratio %.2f\n", what, mb / p.ours, them,
              mb / p.theirs, p.theirs / p.ours);
}

// Leaves the archive in the caller's string and drops the digest. The --pack child runs this same
// function, so speed and memory are measured on the same work.
uint64_t PackAndHash(const std::string& dir, std::string& archive) {
  std::string digest;
  vesk::Status s = vesk::PackFolder(dir, archive, digest);
  if (!s.ok()) Die(s.message());
  return archive.size();
}

void Throughput(const std::string& name, const std::string& dir, const std::string& work,
                int rounds) {
  std::string archive;
  PackAndHash(dir, archive);  // warms the page cache
  // An untimed run of the other contender, so that neither pays for a cold start in the first
  // round.
  Run("tar -cf - -C " + dir + " . | sha256sum >/dev/null");
  const uint64_t bytes = archive.size();
  Pair pack = Compare(
      rounds, [] {},
      [&] {
        // A fresh string each round makes the archive's allocation part of every timed run.
        std::string a;
        PackAndHash(dir, a);
      },
      [&] { Run("tar -cf - -C " + dir + " . | sha256sum >/dev/null"); });
  Report(("pack+hash " + name).c_str(), "tar -cf - | sha256sum", bytes, pack);

  // Cuts the name at its first space, "small files" to "small", because the paths built from it go
  // unquoted into shell commands.
  const std::string slug = name.substr(0, name.find(' '));
  const std::string file = work + "/" + slug + ".tar", out = work + "/out-" + slug;
  {
    // Both extractors get the same bytes: ours from memory, tar from this file, which is closed
    // before the timing starts.
    FILE* f = std::fopen(file.c_str(), "wb");
    if (!f || std::fwrite(archive.data(), 1, bytes, f) != bytes || std::fclose(f) != 0)
      Die("write " + file);
  }
  Pair extract = Compare(
      rounds, [&] { fs::remove_all(out); },
      [&] {
        vesk::Status s = vesk::ExtractArchive(archive, out);
        if (!s.ok()) Die(s.message());
      },
      [&] {
        // tar -C needs an existing folder and the reset has just removed it, so creating it is
        // part of the timed work.
        fs::create_directories(out);
        Run("tar -xf " + file + " -C " + out);
      });
  Report(("extract " + name).c_str(), "tar -xf", bytes, extract);
  fs::remove_all(out);
  fs::remove(file);
}

// Runs this program again as `self ARGS...` and returns its standard output and its peak
// resident memory in bytes.
std::pair<std::string, double> Child(const char* self, std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    // The child's standard output becomes the pipe. Both original descriptors are then closed,
    // leaving descriptor 1 as its write end.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    // Reached only when execv fails. _exit skips the flush of the stdio buffers copied by fork,
    // which would print the parent's pending output twice.
    _exit(127);
  }
  // Without this close the parent would hold a write end itself, and the read loop below would
  // never see the end of the output.
  close(fds[1]);
  std::string out;
  char buf[256];
  // Draining comes before waiting: a child that filled the pipe would block and never exit.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  close(fds[0]);
  int status;
  struct rusage ru;
  // wait4 reports the usage of this one child, whereas RUSAGE_CHILDREN would give the largest of
  // all children so far.
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("the child process failed: " + out);
  // Linux gives ru_maxrss in KiB.
  return {out, static_cast<double>(ru.ru_maxrss) * 1024.0};
}

// Peak resident memory of packing and hashing `dir`, and of uploading it whole to a loopback
// server that discards what it receives, each in a fresh process, against the archive's size.
void PeakMemory(const char* self, const std::string& dir) {
  auto [packed, packPeak] = Child(self, {"--pack", dir});
  // The --pack child prints nothing but the archive's size in bytes, which is the base of both
  // ratios.
  const double size = std::strtod(packed.c_str(), nullptr);
  std::printf("%-28s archive %.0f MB, peak RSS %.0f MB, ratio %.3f\n", "pack+hash 1 GB folder",
              size / 1e6, packPeak / 1e6, packPeak / size);

  // Counts an upload's bytes and keeps none of them.
  struct Counter : vesk::http::BodySink {
    std::atomic<uint64_t>& received;
    explicit Counter(std::atomic<uint64_t>& r) : received(r) {}
    bool Write(std::string_view piece) override {
      received += piece.size();
      return true;
    }
    void Finish(const vesk::http::Request&, vesk::http::Response& res) override {
      res.status = 200;
    }
  };
  std::atomic<uint64_t> received{0};
  // The handler below captures this by reference. The number is known only after Listen, and is
  // filled in before Start.
  int port = 0;
  vesk::http::Router router;
  router.Post("/v1/files", [&](const vesk::http::Request&, vesk::http::Response& res) {
    res.SetContent(R"({"id":"upl_bench","url":"http://127.0.0.1:)" + std::to_string(port) +
                       R"(/storage","method":"PUT"})",
                   "application/json");
  });
  router.Stream("PUT", "/storage", INT64_MAX,
                [&](const vesk::http::Request&, vesk::http::Response&) {
                  return std::make_unique<Counter>(received);
                });
  vesk::http::Server server(std::move(router), vesk::http::ServerOptions{});
  if (vesk::Status s = server.Listen(); !s.ok()) Die(s.message());
  port = server.port();
  server.Start();
  // The server runs in this process, so its memory stays out of the child's peak.
  auto [uploaded, upPeak] =
      Child(self, {"--upload", dir, "http://127.0.0.1:" + std::to_string(port)});
  server.Stop();
  // An upload of a different length would make its ratio to the packed size meaningless.
  if (static_cast<double>(received.load()) != size)
    Die("the server received " + std::to_string(received) + " bytes: " + uploaded);
  std::printf("%-28s archive %.0f MB, peak RSS %.0f MB, ratio %.3f\n", "upload 1 GB folder",
              size / 1e6, upPeak / 1e6, upPeak / size);
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string keep;
  // The two child modes come before option parsing, which would reject their flags. Their standard
  // output is read by Child, so nothing else may be printed there.
  if (argc == 3 && std::strcmp(argv[1], "--pack") == 0) {
    std::string archive;
    std::printf("%llu\n", static_cast<unsigned long long>(PackAndHash(argv[2], archive)));
    return 0;
  }
  if (argc == 4 && std::strcmp(argv[1], "--upload") == 0) {
    auto client = vesk::New("");
    client->BaseURL = argv[3];
    auto [id, err] = client->UploadFolder(vesk::Context(), argv[2]);
    if (!err.ok()) Die(err.message());
    std::printf("%s\n", id.c_str());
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
    // mkdtemp writes the final name over the X's, so it needs this writable string.
    std::string tmpl = std::string(tmp ? tmp : "/tmp") + "/vesk-bench-XXXXXX";
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    base = tmpl;
  }
  const int rounds = quick ? 2 : 5;
  const std::string small = base + "/small", large = base + "/large", huge = base + "/huge";
  // A set that already exists under --keep is used as it is. Adding or dropping --quick later
  // changes the rounds but not the size of the kept data.
  if (!fs::exists(small)) MakeSmall(small, quick ? 2000 : 20000);
  if (!fs::exists(large)) MakeLarge(large, 4, quick ? 16 : 64);
  // Eight files of 128 MiB make 1 GiB; with --quick, eight of 16 MiB make 128 MiB.
  if (!fs::exists(huge)) MakeLarge(huge, 8, quick ? 16 : 128);

  Throughput("small files", small, base, rounds);
  Throughput("large files", large, base, rounds);
  PeakMemory(argv[0], huge);
  // A folder named by --keep is left in place for the next run.
  if (keep.empty()) fs::remove_all(base);
  return 0;
}
