// vesk-local: a stand-in for the hosted service that runs functions on this machine. It serves
// the API, the sign-in page and the storage addresses on the loopback interface, keeps its
// records under a data folder, and prints the address it listens on as one line.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "api.h"
#include "auth.h"
#include "common.h"
#include "data_lock.h"
#include "http_server.h"
#include "options.h"
#include "owner.h"
#include "sandbox.h"
#include "service.h"
#include "transfer.h"
#include "vesk/json.h"
#include "vesk/version.h"
#include "wire.h"
#include "worker.h"

namespace vesk::local {
namespace {

constexpr const char* kUsage =
    "usage: vesk-local [flags]\n"
    "\n"
    "  --port N               port on 127.0.0.1 (default 8790; 0 picks a free one)\n"
    "  --data DIR             data folder (default $XDG_DATA_HOME/vesk-local,\n"
    "                         else ~/.local/share/vesk-local)\n"
    "  --tls-cert FILE        serve HTTPS with this certificate (PEM) ...\n"
    "  --tls-key FILE         ... and this private key (PEM)\n"
    "  --bases FILE           catalogue of bases, a JSON object {\"bases\": [...]}\n"
    "  --workers N            runs executed at the same time (default 2)\n"
    "  --url-ttl SECONDS      lifetime of pre-signed addresses (default 3600)\n"
    "  --log-part-events N    events per log part (default 50)\n"
    "  --minute SECONDS       length of a minute of a function's time limit (default 60)\n"
    "  --max-upload BYTES     largest input archive (default 1073741824)\n"
    "  --no-network           runs have no network (their sandbox has only its own loopback)\n"
    "  --host-network         runs share the host's network, its loopback interface and this\n"
    "                         service's API included (by default they reach other machines\n"
    "                         through slirp4netns, but not this one)\n"
    "  --run-memory BYTES     memory of a run, swap included (default 2147483648)\n"
    "  --run-processes N      processes and threads of a run at one time (default 256)\n"
    "  --run-disk BYTES       a run's workspace and /tmp together (default 4294967296)\n"
    "  --max-output BYTES     a run's output files together (default 1073741824); at most\n"
    "                         100000 files\n"
    "  --no-sandbox           run setup commands unconfined (where bubblewrap cannot work)\n"
    "  --model-url URL        runs are answered by the chat-completions server at URL\n"
    "                         (POST URL/chat/completions) instead of the built-in agent;\n"
    "                         its key, if any, from $VESK_LOCAL_MODEL_KEY\n"
    "  --model NAME           the model the server is asked for\n"
    "  --secrets FILE         values of custom tools' secret_id, a JSON object (mode 0600)\n"
    "  --quiet                no request log on standard error\n"
    "  --version              print the version and exit\n"
    "\n"
    "The address is printed on standard output as one line once the service listens; the owner\n"
    "link, which lets a browser approve sign-ins, follows on standard error.\n";

std::string DefaultDataDir() {
  if (const char* x = getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/vesk-local";
  if (const char* h = getenv("HOME"); h && *h) return std::string(h) + "/.local/share/vesk-local";
  return ".vesk-local";
}

// What the command line asks for, once parsed.
enum class Next { kServe, kHelp, kVersion, kUsageError };

// Parses the command line into `c` and `sandbox` with the tool's option syntax ("-name" or
// "--name", a value after "=" or as the next word). Reports of a bad command line are written
// to standard error, followed by the usage text.
Next ParseFlags(int argc, char** argv, Config& c, Sandbox& sandbox) {
  int64_t port = 0, workers = 0, log_part_events = 0;
  bool no_network = false, host_network = false, no_sandbox = false, help = false,
       version = false;
  RunLimits& limits = sandbox.limits;
  cli::OptionSet opts("vesk-local");
  opts.SetUsage("vesk-local: ", kUsage);
  opts.Int(&port, "port", c.port, "port on 127.0.0.1");
  opts.String(&c.data_dir, "data", "", "data folder");
  opts.String(&c.tls_cert, "tls-cert", "", "certificate (PEM) for HTTPS");
  opts.String(&c.tls_key, "tls-key", "", "private key (PEM) for HTTPS");
  opts.String(&c.bases_file, "bases", "", "catalogue of bases");
  opts.Int(&workers, "workers", c.workers, "runs executed at the same time");
  opts.Int(&c.url_ttl, "url-ttl", c.url_ttl, "lifetime of pre-signed addresses, seconds");
  opts.Int(&log_part_events, "log-part-events", c.log_part_events, "events per log part");
  opts.Int(&c.minute_seconds, "minute", c.minute_seconds, "length of a minute, seconds");
  opts.Int(&c.max_upload, "max-upload", c.max_upload, "largest input archive, bytes");
  opts.Bool(&no_network, "no-network", false, "runs have no network");
  opts.Bool(&no_sandbox, "no-sandbox", false, "run setup commands unconfined");
  opts.String(&c.model.url, "model-url", "", "chat-completions server answering runs");
  opts.String(&c.model.model, "model", "", "model asked for");
  opts.String(&c.model.secrets_file, "secrets", "", "secrets of custom tools");
  opts.Bool(&host_network, "host-network", false, "runs share the host's network");
  opts.Int(&limits.memory, "run-memory", limits.memory, "memory of a run, bytes");
  opts.Int(&limits.processes, "run-processes", limits.processes, "processes of a run");
  opts.Int(&limits.disk, "run-disk", limits.disk, "workspace and /tmp of a run, bytes");
  opts.Int(&limits.output_bytes, "max-output", limits.output_bytes, "output of a run, bytes");
  opts.Bool(&c.quiet, "quiet", c.quiet, "no request log");
  opts.Bool(&help, "help", false, "this text");
  opts.Bool(&help, "h", false, "this text");
  opts.Bool(&version, "version", false, "the version");
  if (!opts.Parse(std::vector<std::string>(argv + 1, argv + argc)).ok()) return Next::kUsageError;

  auto bad = [](const std::string& message) {
    fprintf(stderr, "vesk-local: %s\n%s", message.c_str(), kUsage);
    return Next::kUsageError;
  };
  if (help || (!opts.Rest().empty() && opts.Rest()[0] == "help")) return Next::kHelp;
  if (version) return Next::kVersion;
  if (!opts.Rest().empty()) return bad("unexpected argument " + opts.Rest()[0]);
  struct Range {
    const char* flag;
    int64_t value, min, max;
  } ranges[] = {
      {"--port", port, 0, 65535},
      {"--workers", workers, 1, 64},
      {"--url-ttl", c.url_ttl, 1, 7 * 24 * 3600},
      {"--log-part-events", log_part_events, 1, 1000000},
      {"--minute", c.minute_seconds, 1, 3600},
      {"--max-upload", c.max_upload, 0, int64_t{1} << 40},
      {"--run-memory", limits.memory, 16 << 20, int64_t{1} << 50},
      {"--run-processes", limits.processes, 8, 1 << 22},
      {"--run-disk", limits.disk, 1 << 20, int64_t{1} << 50},
      {"--max-output", limits.output_bytes, 0, int64_t{1} << 50},
  };
  for (const Range& r : ranges) {
    if (r.value < r.min || r.value > r.max) {
      return bad("invalid value \"" + std::to_string(r.value) + "\" for " + r.flag +
                 ": a whole number from " + std::to_string(r.min) + " to " + std::to_string(r.max));
    }
  }
  c.port = static_cast<int>(port);
  c.workers = static_cast<int>(workers);
  c.log_part_events = static_cast<int>(log_part_events);
  sandbox.network = no_network ? Network::kNone : host_network ? Network::kHost : Network::kOwn;
  sandbox.enabled = !no_sandbox;
  if (no_network && host_network) return bad("--no-network and --host-network exclude each other");
  if (c.tls_cert.empty() != c.tls_key.empty()) return bad("--tls-cert and --tls-key go together");
  if (!sandbox.enabled && no_network) {
    return bad("--no-network needs the sandbox: it cannot go with --no-sandbox");
  }
  if (c.data_dir.empty()) c.data_dir = DefaultDataDir();
  return Next::kServe;
}

Status LoadBases(const std::string& path, std::vector<Base>& out) {
  std::string text;
  if (Status s = ReadFile(path, text); !s.ok()) return s;
  wire::BasesReply file;  // the file has the form of the bases reply
  if (Status s = json::Unmarshal(text, file); !s.ok())
    return Status::Other(path + ": " + s.message());
  if (file.Bases.empty()) return Status::Other(path + ": no bases");
  out = file.Bases.items;
  return Status();
}

// SIGINT and SIGTERM, taken by a thread of their own from the first instant: they are blocked
// in every thread, so none is lost however early it comes. Once a server is attached, a signal
// stops it; one that comes before is seen when the server is attached, and start-up ends there.
class SignalStop {
 public:
  SignalStop() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    waiter_ = std::thread([this] {
      int sig = 0;
      sigwait(&set_, &sig);
      std::lock_guard lock(mu_);
      signalled_ = true;
      if (server_) server_->Stop();
    });
  }
  ~SignalStop() {
    {
      std::lock_guard lock(mu_);
      server_ = nullptr;
      if (!signalled_) pthread_kill(waiter_.native_handle(), SIGTERM);  // wakes the waiter
    }
    waiter_.join();
  }
  SignalStop(const SignalStop&) = delete;
  SignalStop& operator=(const SignalStop&) = delete;

  // Attaches `server` (null detaches); true when a signal came already.
  bool Attach(http::Server* server) {
    std::lock_guard lock(mu_);
    server_ = server;
    return signalled_;
  }

 private:
  sigset_t set_;
  std::mutex mu_;
  bool signalled_ = false;
  http::Server* server_ = nullptr;
  std::thread waiter_;
};

// The server's routes and limits for `svc`.
http::Router Routes(Service& svc, SignInGuard& sign_in) {
  http::Router router;
  RegisterSignIn(router, svc, sign_in);
  RegisterAPI(router, svc);
  RegisterTransfer(router, svc);
  return router;
}

http::ServerOptions ServerOptionsFor(const Config& c) {
  http::ServerOptions o;
  o.host = c.host;
  o.port = c.port;
  o.tls_cert = c.tls_cert;
  o.tls_key = c.tls_key;
  o.refuse = [](http::Response& res, int status, std::string_view message) {
    Refuse(res, status, message);
  };
  if (!c.quiet) {
    o.log = [](const http::Request& req, int status, double millis) {
      std::string line = http::RequestLine(req.method, req.path, status, millis);
      fwrite(line.data(), 1, line.size(), stderr);
    };
  }
  return o;
}

int Fail(const std::string& message) {
  fprintf(stderr, "vesk-local: %s\n", message.c_str());
  return 1;
}

// ---- The data folder's owner and its start-up order -------------------------------------------
// The order is fixed: lock the data folder before anything in it is touched, bind the port, and
// only then clean up what an earlier process left (the temporary area, runs it left under way),
// then accept. A second instance on the same folder thus stops at the lock, and one that cannot
// bind stops before it has changed anything.

// Takes the data folder's lock into `lock`; 0 when held, else the exit status after the
// reason ("vesk-local: DIR is in use by process PID") is on standard error.
int LockDataFolder(const std::string& dir, DataLock& lock) {
  if (Status s = DataLock::Acquire(dir, lock); !s.ok()) return Fail(s.message());
  chmod(dir.c_str(), 0700);
  return 0;
}

// What an earlier process left behind, once the lock is held and the port bound: a transfer
// cut short in the temporary area, and runs it left under way.
Status CleanUpLeftovers(const Service& svc, Worker& worker) {
  if (Status s = svc.storage.Prepare(); !s.ok()) return s;
  return worker.Recover();
}

// The lines after the address line, on standard error: how to point the tool at this service
// without its key replacing the one kept for another, and the owner link.
void PrintStartLines(const Service& svc, const Owner& owner) {
  std::string origin = svc.BaseOrigin();
  fprintf(stderr, "vesk-local: serving %s with data in %s\n", origin.c_str(),
          svc.config.data_dir.c_str());
  fprintf(stderr,
          "vesk-local: point vesk at it with VESK_API=%s (vesk login then stores its key over "
          "the one in vesk's key file; give vesk its own XDG_CONFIG_HOME to keep both)\n",
          origin.c_str());
  fprintf(stderr,
          "vesk-local: owner link, to open once in the browser that approves sign-ins: %s "
          "(also in %s/%s)\n",
          owner.Link(origin).c_str(), svc.config.data_dir.c_str(), kOwnerLinkFile);
}
// -------------------------------------------------------------------------------------------------

int Main(int argc, char** argv) {
  Service svc;
  switch (ParseFlags(argc, argv, svc.config, svc.sandbox)) {
    case Next::kHelp:
      fputs(kUsage, stdout);
      return 0;
    case Next::kVersion:
      puts("vesk-local " VESK_VERSION_STRING);
      return 0;
    case Next::kUsageError:
      return 2;
    case Next::kServe:
      break;
  }
  if (Status s = PrepareModel(svc.config.model); !s.ok()) return Fail(s.message());
  const Config& c = svc.config;

  signal(SIGPIPE, SIG_IGN);
  SignalStop stop;

  DataLock data_lock;
  if (int status = LockDataFolder(c.data_dir, data_lock)) return status;
  if (svc.sandbox.enabled) {
    if (Status s = Probe(svc.sandbox); !s.ok()) {
      // Without slirp4netns the sandbox works, but not the network it is to have.
      if (!svc.sandbox.bwrap.empty() && !ProbeNetwork(svc.sandbox).ok()) return Fail(s.message());
      return Fail(s.message() +
                  "\nvesk-local: runs need a sandbox; --no-sandbox runs them "
                  "unconfined, with the whole machine in reach of their commands");
    }
  } else {
    fprintf(stderr,
            "vesk-local: --no-sandbox: the setup commands of runs execute unconfined, with the "
            "whole machine in reach\n");
  }
  SignInGuard sign_in;
  if (Status s = Owner::Load(c.data_dir, sign_in.owner); !s.ok()) return Fail(s.message());

  // Bound before anything in the data folder is cleaned up, so a start that cannot listen
  // changes nothing. Requests wait in the backlog until the server starts.
  auto server = std::make_unique<http::Server>(Routes(svc, sign_in), ServerOptionsFor(c));
  if (Status s = server->Listen(); !s.ok()) return Fail(s.message());
  svc.port = server->port();
  svc.scheme = server->tls() ? "https" : "http";
  // The owner link names the bound port; it is kept in the data folder for later.
  if (Status s = sign_in.owner.WriteLink(svc.BaseOrigin()); !s.ok()) return Fail(s.message());

  svc.storage = Storage(c.data_dir);
  std::string key;
  if (Status s = LoadOrCreateKey(c.data_dir + "/signing.key", key); !s.ok())
    return Fail(s.message());
  svc.signer = Signer(key, c.url_ttl);
  if (Status s = Db::Open(c.data_dir + "/vesk.db", svc.db); !s.ok()) return Fail(s.message());
  svc.bases = DefaultBases();
  if (!c.bases_file.empty()) {
    if (Status s = LoadBases(c.bases_file, svc.bases); !s.ok()) return Fail(s.message());
  }

  Worker worker(svc);
  if (Status s = CleanUpLeftovers(svc, worker); !s.ok()) return Fail(s.message());
  svc.wake_worker = [&worker] { worker.Wake(); };
  worker.Start(c.workers);

  server->Start();
  if (!stop.Attach(server.get())) {
    // The address is printed only now that requests are served.
    printf("%s\n", svc.BaseOrigin().c_str());
    fflush(stdout);
    PrintStartLines(svc, sign_in.owner);
    server->Wait();
  }
  stop.Attach(nullptr);
  // The server goes first, with its handlers: none may reach the worker once it stops.
  server.reset();
  worker.Stop();
  return 0;
}

}  // namespace
}  // namespace vesk::local

int main(int argc, char** argv) { return vesk::local::Main(argc, argv); }
