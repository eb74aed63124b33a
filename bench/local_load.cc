// Load on vesk-local: many concurrent clients of the vesk library list and start runs against
// a fresh server on the loopback interface for a bounded time, optionally while slow clients
// hold connections open by sending their header a byte at a time. Counts requests, refusals
// with a 5xx status and failed exchanges, and afterwards checks, page by page through the run
// listing, that every run a client was told it started is listed. Prints the figures; exits 1
// when anything was lost or answered 5xx. With slow connections, it also reports how many of
// them the service had closed 11 s after they opened (its header deadline is 10 s), and always
// the service's peak resident memory.
//
// With --uploads N it measures instead N concurrent uploads of --upload-mib MiB each: their
// time and how far the service's resident memory rose above where it stood before them.
//
//   build/bin/local_load [--clients 50] [--seconds 20] [--workers 2] [--slow 0] [--server PATH]
//   build/bin/local_load --uploads 100 [--upload-mib 64] [--server PATH]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "digest.h"
#include "http_client.h"
#include "local_server.h"
#include "raw_connection.h"
#include "vesk/client.h"
#include "vesk/context.h"
#include "vesk/json.h"
#include "vesk/login.h"
#include "wire.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
  int clients = 50;
  int seconds = 20;
  int workers = 2;
  int slow = 0;  // connections that trickle their header in
  int uploads = 0;
  int upload_mib = 64;
  std::string server;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  o.server = (fs::read_symlink("/proc/self/exe").parent_path() / "vesk-local").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    int n = 0;
    bool number =
        std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc() && n > 0;
    if (flag == "--server") {
      o.server = value;
    } else if (flag == "--clients" && number) {
      o.clients = n;
    } else if (flag == "--seconds" && number) {
      o.seconds = n;
    } else if (flag == "--workers" && number) {
      o.workers = n;
    } else if (flag == "--slow" && (number || value == "0")) {
      o.slow = n;
    } else if (flag == "--uploads" && number) {
      o.uploads = n;
    } else if (flag == "--upload-mib" && number) {
      o.upload_mib = n;
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

// vesk-local on a free port with a fresh data folder, stopped with SIGTERM at the end.
class Server {
 public:
  ~Server() {
    if (server_) server_->Stop(SIGTERM);
    std::error_code ec;
    if (!data_.empty()) fs::remove_all(data_, ec);
  }

  std::string Start(const Options& o) {
    char tmpl[] = "/tmp/vesk-load-XXXXXX";
    if (!mkdtemp(tmpl)) return "";
    data_ = tmpl;
    server_ = std::make_unique<vesk::test::LocalServer>(o.server);
    std::vector<std::string> flags = {"--workers", std::to_string(o.workers), "--quiet"};
    if (o.uploads > 0) {
      flags.push_back("--max-upload");
      flags.push_back(std::to_string(int64_t{o.upload_mib} << 20));
    }
    return server_->Start(data_, flags);
  }

  // A line of the service's /proc status ("VmRSS", "VmHWM") in MiB; -1 when unknown.
  double MiB(const std::string& field) const {
    FILE* f = fopen(("/proc/" + std::to_string(server_->pid()) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    double kib = -1;
    while (fgets(line, sizeof line, f)) {
      if (std::string(line).starts_with(field + ":")) kib = std::atof(line + field.size() + 1);
    }
    fclose(f);
    return kib / 1024;
  }

 private:
  std::unique_ptr<vesk::test::LocalServer> server_;
  std::string data_;
};

// Signs in through the service's own sign-in, approving by the approval page's form as the
// data folder's owner.
std::string SignIn(const vesk::Context& ctx, const std::string& api, std::string& key) {
  auto [login, err] = vesk::StartLogin(ctx, api, "load");
  if (!err.ok()) return err.message();
  std::string data = vesk::test::DataFolderOf(api);
  if (std::filesystem::exists(data + "/owner-link")) {
    std::string refused = vesk::test::ApproveAsOwner(data, login.URL, "load");
    if (!refused.empty()) return "the approval was refused: " + refused;
  } else {
    // A build from before approvals needed the owner: its form is all it takes.
    vesk::test::HttpReply res = vesk::test::Fetch(
        "POST", login.URL, {{"Content-Type", "application/x-www-form-urlencoded"}}, "account=load");
    if (res.status != 200) return "the approval was refused";
  }
  auto waited = login.Wait(ctx, api);
  if (!waited.err.ok()) return waited.err.message();
  key = waited.value;
  return "";
}

// What one kind of request saw.
struct Tally {
  int64_t requests = 0;
  int64_t server_errors = 0;  // refused with 500 or above
  int64_t refused = 0;        // refused below 500
  int64_t failed = 0;         // no answer (connection, time limit)
  std::vector<double> millis;
  std::string first_problem;

  void Add(const vesk::Status& s, double ms) {
    requests++;
    millis.push_back(ms);
    if (s.ok()) return;
    if (const vesk::Error* e = s.refusal()) {
      (e->Status >= 500 ? server_errors : refused)++;
    } else {
      failed++;
    }
    if (first_problem.empty()) first_problem = s.message();
  }

  void Merge(const Tally& t) {
    requests += t.requests;
    server_errors += t.server_errors;
    refused += t.refused;
    failed += t.failed;
    millis.insert(millis.end(), t.millis.begin(), t.millis.end());
    if (first_problem.empty()) first_problem = t.first_problem;
  }

  double Percentile(double p) {
    if (millis.empty()) return 0;
    std::sort(millis.begin(), millis.end());
    size_t i =
        std::min(millis.size() - 1, static_cast<size_t>(p * static_cast<double>(millis.size())));
    return millis[i];
  }

  void Print(const char* name, double seconds) {
    printf(
        "%-6s %7lld requests %7.1f/s  p50 %6.1f ms  p95 %6.1f ms  p99 %6.1f ms  max %7.1f ms"
        "  5xx %lld  refused %lld  failed %lld\n",
        name, static_cast<long long>(requests), static_cast<double>(requests) / seconds,
        Percentile(0.50), Percentile(0.95), Percentile(0.99), Percentile(1.0),
        static_cast<long long>(server_errors), static_cast<long long>(refused),
        static_cast<long long>(failed));
    if (!first_problem.empty()) printf("       first problem: %s\n", first_problem.c_str());
  }
};

struct ClientResult {
  Tally starts, lists;
  std::vector<std::string> started;
};

// N concurrent uploads of the same bytes to N slots, each on its own connection.
int Uploads(const Options& o, const Server& server, const std::string& api,
            const std::string& key) {
  const std::string bytes(size_t(o.upload_mib) << 20, 'u');
  const std::string sha = vesk::Sha256Hex(bytes);
  std::vector<std::string> urls;
  for (int i = 0; i < o.uploads; i++) {
    auto r = vesk::test::Fetch(
        "POST", api + "/v1/files", {{"Authorization", "Bearer " + key}},
        "{\"bytes\":" + std::to_string(bytes.size()) + ",\"sha256\":\"" + sha + "\"}");
    vesk::wire::Slot slot;
    if (r.status != 200 || !vesk::json::Unmarshal(r.body, slot).ok()) {
      fprintf(stderr, "local_load: open a slot: %d %s\n", r.status, r.body.c_str());
      return 1;
    }
    urls.push_back(slot.URL);
  }
  const double rss_before = server.MiB("VmRSS");
  std::atomic<int> stored = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  for (const std::string& url : urls) {
    threads.emplace_back([&, url] {
      while (!go) std::this_thread::yield();
      auto r = vesk::test::Fetch("PUT", url, {{"Content-Type", "application/x-tar"}}, bytes, "",
                                 /*timeout_seconds=*/1800);
      if (r.status == 200) {
        stored++;
      } else {
        fprintf(stderr, "local_load: upload: %d %s\n", r.status, r.body.c_str());
      }
    });
  }
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double peak = server.MiB("VmHWM");
  printf(
      "uploads %d of %d stored, %d MiB each, in %.1f s; service RSS %.1f MiB before, peak "
      "%.1f MiB, growth %.1f MiB\n",
      stored.load(), o.uploads, o.upload_mib, seconds, rss_before, peak, peak - rss_before);
  return stored == o.uploads ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseOptions(argc, argv, o)) {
    fprintf(
        stderr,
        "usage: local_load [--clients N] [--seconds S] [--workers N] [--slow N] [--server PATH]\n");
    return 2;
  }
  vesk::Context ctx;
  Server server;
  std::string api = server.Start(o);
  if (api.empty()) {
    fprintf(stderr, "local_load: %s did not start\n", o.server.c_str());
    return 1;
  }
  std::string key;
  if (std::string err = SignIn(ctx, api, key); !err.empty()) {
    fprintf(stderr, "local_load: sign-in: %s\n", err.c_str());
    return 1;
  }
  if (o.uploads > 0) return Uploads(o, server, api, key);
  auto admin = vesk::New(key);
  admin->BaseURL = api;
  vesk::Definition def;
  def.Base = "debian-12";
  def.Provider = "local";
  auto created = admin->CreateFunction(ctx, "load", def);
  if (!created.err.ok()) {
    fprintf(stderr, "local_load: create the function: %s\n", created.err.message().c_str());
    return 1;
  }
  const std::string function = created.value.Function;

  auto slow = std::make_unique<vesk::test::SlowClients>(api, o.slow);
  const auto slow_opened = Clock::now();
  printf(
      "vesk-local at %s, %d workers; %d clients for %d s, each alternating start and list; "
      "%zu slow connections\n",
      api.c_str(), o.workers, o.clients, o.seconds, slow->size());
  fflush(stdout);

  std::vector<ClientResult> results(o.clients);
  std::atomic<bool> go = false;
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < o.clients; i++) {
    threads.emplace_back([&, i] {
      auto client = vesk::New(key);
      client->BaseURL = api;
      ClientResult& r = results[i];
      while (!go) std::this_thread::yield();
      for (int n = 0; Clock::now() < end; n++) {
        auto t0 = Clock::now();
        vesk::Status s;
        if (n % 2 == 0) {
          vesk::RunRequest req;
          req.Prompt = "load " + std::to_string(i) + "/" + std::to_string(n);
          auto started = client->StartRun(ctx, function, req);
          if (started.err.ok()) r.started.push_back(started.value.ID);
          s = std::move(started.err);
        } else {
          s = std::move(client->Runs(ctx, function, "", "").err);
        }
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        (n % 2 == 0 ? r.starts : r.lists).Add(s, ms);
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  if (slow->size() > 0) {
    std::this_thread::sleep_until(slow_opened + std::chrono::seconds(11));
    printf("slow   %zu of %zu connections closed by the service 11 s after they opened\n",
           slow->Closed(), slow->size());
  }
  slow.reset();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Tally starts, lists;
  std::vector<std::string> started;
  for (auto& r : results) {
    starts.Merge(r.starts);
    lists.Merge(r.lists);
    started.insert(started.end(), r.started.begin(), r.started.end());
  }

  // Every run a client was told about must be in the listing, exactly once.
  std::set<std::string> listed;
  std::map<std::string, int64_t> states;
  int64_t duplicates = 0, pages = 0;
  std::string before, listing_error;
  do {
    auto page = admin->Runs(ctx, function, "", before);
    if (!page.err.ok()) {
      listing_error = page.err.message();
      break;
    }
    pages++;
    for (const auto& run : page.runs) {
      if (!listed.insert(run.ID).second) duplicates++;
      states[run.State]++;
    }
    before = page.next;
  } while (!before.empty());
  int64_t missing = 0;
  for (const auto& id : started) missing += listed.count(id) == 0;

  starts.Print("start", seconds);
  lists.Print("list", seconds);
  printf("total  %7lld requests %7.1f/s over %.1f s\n",
         static_cast<long long>(starts.requests + lists.requests),
         static_cast<double>(starts.requests + lists.requests) / seconds, seconds);
  printf("runs   %zu started, %zu listed in %lld pages, %lld missing, %lld listed twice;",
         started.size(), listed.size(), static_cast<long long>(pages),
         static_cast<long long>(missing), static_cast<long long>(duplicates));
  for (const auto& [state, n] : states)
    printf(" %s %lld", state.c_str(), static_cast<long long>(n));
  printf("\n");
  if (!listing_error.empty()) printf("listing failed: %s\n", listing_error.c_str());

  bool ok = starts.server_errors + lists.server_errors == 0 && starts.failed + lists.failed == 0 &&
            starts.refused + lists.refused == 0 && missing == 0 && duplicates == 0 &&
            listing_error.empty() && listed.size() == started.size();
  printf("server peak RSS %.1f MiB\n", server.MiB("VmHWM"));
  printf("%s\n", ok ? "ok: nothing lost, no 5xx" : "FAILED");
  return ok ? 0 : 1;
}
