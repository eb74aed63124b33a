// The real tool against the real local service: the built `vesk` (VESK_BIN) talking HTTP to
// the built `vesk-local` (VESK_LOCAL_BIN) on a free loopback port with a fresh data folder.
// Sign-in is approved the way the data folder's owner would: by the approval page's form POST
// from a browser that opened the owner link, and once by clicking the page's Approve button in
// headless Chromium.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "owner_browser.h"
#include "tool_runner.h"
#include "vesk/json.h"

extern char** environ;

namespace vesk::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path kExamples = fs::path(VESK_SOURCE_DIR) / "examples";

// A child process whose standard output is read through a pipe. Standard error goes to
// /dev/null. The process is killed (with its group, when it has one) when this goes.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process() { Kill(); }

  // Starts `argv` with `env` ("NAME=value"). `fds` maps a descriptor number in the child to a
  // descriptor of ours that it is set to. With `group` the child leads a process group of its
  // own, so that everything it starts can be ended together.
  bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             const std::map<int, int>& fds = {}, bool group = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    // Descriptors above every target number, so that setting one target never clobbers a
    // source that another target still needs.
    std::map<int, int> high;
    for (auto [target, source] : fds) high[target] = fcntl(source, F_DUPFD_CLOEXEC, 100);
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (group) setpgid(0, 0);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(out[1], 1);
      dup2(null, 2);
      for (auto [target, source] : high) dup2(source, target);
      execve(av[0], av.data(), ev.data());
      _exit(127);
    }
    group_ = group;
    for (auto [target, source] : high) close(source);
    close(out[1]);
    out_ = out[0];
    return pid_ > 0;
  }

  // The next line of standard output without its line end; nullopt at its end or when nothing
  // complete arrives within `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (!Fill(deadline)) return std::nullopt;
    }
  }

  // Reads standard output to its end and waits for the exit; returns what was read after the
  // lines taken by ReadLine and sets `status` (-1 when it had to be killed or died by a signal).
  std::string Finish(std::chrono::milliseconds limit, int& status) {
    auto deadline = Clock::now() + limit;
    while (Fill(deadline)) {
    }
    if (Clock::now() >= deadline) Kill();
    status = Reap();
    return std::exchange(buf_, "");
  }

  void Signal(int sig) const {
    if (pid_ > 0) kill(group_ ? -pid_ : pid_, sig);
  }

  void Kill() {
    Signal(SIGKILL);
    Reap();
  }

  // Waits for the exit; the exit status, or -1.
  int Reap() {
    if (out_ >= 0) close(std::exchange(out_, -1));
    if (pid_ <= 0) return -1;
    int ws = 0;
    while (waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  }

 private:
  // Appends what arrives before `deadline`; false at the end of output or at the deadline.
  bool Fill(Clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[4096];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  bool group_ = false;
  int out_ = -1;
  std::string buf_;
};

std::vector<std::string> InheritedEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  return env;
}

// vesk-local on a free port with the given data folder.
class LocalServer {
 public:
  // Starts it; its address, or "" when it did not come up.
  std::string Start(const std::string& data, const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {VESK_LOCAL_BIN, "--port", "0", "--data", data};
    argv.insert(argv.end(), flags.begin(), flags.end());
    proc_ = std::make_unique<Process>();
    if (!proc_->Start(argv, InheritedEnvironment())) return "";
    url_ = proc_->ReadLine(10s).value_or("");
    if (!url_.empty()) RememberDataFolder(url_, data);
    return url_;
  }
  // Stops it with `sig` and waits for it.
  void Stop(int sig = SIGTERM) {
    if (!proc_) return;
    proc_->Signal(sig);
    proc_->Reap();
    proc_.reset();
  }
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<Process> proc_;
  std::string url_;
};

// A user of the tool: a fresh home with its own key file, talking to `api`.
std::unique_ptr<Tool> User(const std::string& api) {
  auto tool = std::make_unique<Tool>();
  tool->Set("VESK_API", api);
  tool->Set("VESK_KEY", std::nullopt);  // the key file written by `vesk login` counts
  return tool;
}

// Approves a sign-in: given the approval address and the code the terminal shows; returns ""
// on success, else what went wrong.
using Approver = std::function<std::string(const std::string& url, const std::string& code)>;

// Exchanges over HTTPS, trusting the certificate in `ca_file`.
Transport TrustingTransport(const std::string& ca_file) {
  return [ca_file](const std::string& method, const std::string& url, const HeaderList& headers,
                   const std::string& body) -> PageReply {
    test::HttpReply res = test::Fetch(method, url, headers, body, ca_file);
    if (res.status < 0) return {-1, {}, res.body};
    PageReply reply{res.status, {}, res.body};
    for (const auto& [name, value] : res.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      reply.headers[lower] = value;
    }
    return reply;
  };
}

// Sends the form that the approval page's Approve button posts, for account `account`, from
// the browser of the data folder's owner.
Approver FormPost(std::string account, std::string ca_file = "") {
  return [account, ca_file](const std::string& url, const std::string& code) -> std::string {
    std::string api = url.substr(0, url.find("/login/"));
    return ApproveAsOwner(DataFolderOf(api), url, account, code,
                          ca_file.empty() ? Transport(Exchange) : TrustingTransport(ca_file));
  };
}

struct LoginOutcome {
  std::string out;
  int status = -1;
  std::string approval_error;
};

// Runs `vesk login` as `user` would against `api`, approves the sign-in with `approve` once the
// tool has printed its instructions, and waits for the tool to finish.
LoginOutcome Login(const Tool& user, const std::string& api, const Approver& approve,
                   const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env = {"HOME=" + user.home().path(),
                                  "XDG_CONFIG_HOME=" + user.config_dir(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin", "VESK_API=" + api};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  Process proc;
  LoginOutcome outcome;
  if (!proc.Start({VESK_BIN, "login"}, env)) return outcome;
  std::string open = proc.ReadLine(10s).value_or("");
  std::string check = proc.ReadLine(1s).value_or("");
  outcome.out = open + "\n" + check + "\n";
  std::smatch code;
  static const std::regex kCheck("^Check that it shows (.+), then approve\\.$");
  if (open.starts_with("Open ") && std::regex_match(check, code, kCheck)) {
    outcome.approval_error = approve(open.substr(5), code[1]);
  } else {
    outcome.approval_error = "no instructions from vesk login";
  }
  if (!outcome.approval_error.empty()) proc.Signal(SIGINT);
  outcome.out += proc.Finish(20s, outcome.status);
  return outcome;
}

// Signs `user` in as `account` by the approval form; a failure fails the test.
void SignIn(const Tool& user, const std::string& api, const std::string& account,
            const std::string& ca_file = "") {
  std::vector<std::string> env;
  if (!ca_file.empty()) env.push_back("SSL_CERT_FILE=" + ca_file);
  LoginOutcome r = Login(user, api, FormPost(account, ca_file), env);
  ASSERT_EQ(r.approval_error, "");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("Signed in. The key is in " + user.config_dir() + "/vesk/key\n"))
      << r.out;
}

// The run identifier at the start of the tool's first line of output.
std::string RunID(const std::string& out) { return out.substr(0, out.find(' ')); }

// Waits, by `vesk show`, until the run has ended; its final JSON.
std::string AwaitEnd(const Tool& user, const std::string& run) {
  auto deadline = Clock::now() + 20s;
  std::string shown;
  while (Clock::now() < deadline) {
    shown = user.Run({"show", run}).out;
    if (shown.find("\"state\": \"succeeded\"") != std::string::npos ||
        shown.find("\"state\": \"failed\"") != std::string::npos)
      break;
    std::this_thread::sleep_for(100ms);
  }
  return shown;
}

class LocalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::string(VESK_LOCAL_BIN), "") << "vesk-local is not built";
    api_ = server_.Start(data_.path() + "/data");
    ASSERT_TRUE(api_.starts_with("http://127.0.0.1:")) << api_;
  }

  // A user with the examples in its home folder, which is also its working folder.
  std::unique_ptr<Tool> UserWithExamples() {
    auto user = User(api_);
    fs::copy(kExamples, fs::path(user->home().path()) / "examples", fs::copy_options::recursive);
    return user;
  }

  TempDir data_;
  LocalServer server_;
  std::string api_;
};

TEST_F(LocalE2E, WholeJobAndRestartKeepsEverything) {
  auto alice = UserWithExamples();
  SignIn(*alice, api_, "alice");
  if (HasFatalFailure()) return;

  ToolResult r = alice->Run({"bases"});
  EXPECT_EQ(r.out, "debian-12  734.0 MB\npython-3.12  1.3 GB\nnode-20  1.1 GB\n");
  EXPECT_EQ(r.status, 0) << r.err;

  r = alice->Run({"publish", "examples/summarise.json"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("→ summarise (fnc_[0-9a-f]+) v1\n"))) << r.out;
  const std::string function = m[1];

  r = alice->Run({"run", "summarise", "--prompt", "Summarise the notes", "--in", "examples/input",
                  "--out", "out"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string run = RunID(r.out);
  ASSERT_TRUE(run.starts_with("run_")) << r.out;
  EXPECT_TRUE(r.out.starts_with(run + " queued · summarise v1\n" + run + " running\n")) << r.out;
  EXPECT_NE(r.out.find("I wrote summary.md"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("\n✓ succeeded in [0-9.]+m?s\nout/summary.md [0-9]+ B\n$")))
      << r.out;
  std::optional<std::string> summary = alice->home().Read("out/summary.md");
  ASSERT_TRUE(summary);
  EXPECT_NE(summary->find("Summarise the notes"), std::string::npos) << *summary;

  // Everything the inspection commands show, kept to compare after the restart.
  ToolResult runs = alice->Run({"runs"});
  EXPECT_TRUE(runs.out.starts_with(run + "  " + function)) << runs.out;
  EXPECT_NE(runs.out.find("succeeded"), std::string::npos) << runs.out;
  EXPECT_EQ(std::count(runs.out.begin(), runs.out.end(), '\n'), 1) << runs.out;
  ToolResult logs = alice->Run({"logs", run});
  EXPECT_EQ(logs.status, 0) << logs.err;
  EXPECT_NE(logs.out.find(" text        {\"text\":\"I wrote summary.md"), std::string::npos)
      << logs.out;
  r = alice->Run({"show", run});
  EXPECT_NE(r.out.find("\"id\": \"" + run + "\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"state\": \"succeeded\""), std::string::npos) << r.out;
  r = alice->Run({"output", run, "--out", "again"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(alice->home().Read("again/summary.md"), summary);
  r = alice->Run({"publish", "examples/summarise.json"});
  EXPECT_EQ(r.out, "→ summarise " + function + " v2\n");
  ToolResult functions = alice->Run({"functions"});
  EXPECT_NE(functions.out.find(function), std::string::npos) << functions.out;

  // Killed without warning, then started again on the same data folder (on another port).
  server_.Stop(SIGKILL);
  std::string api = server_.Start(data_.path() + "/data");
  ASSERT_FALSE(api.empty());
  alice->Set("VESK_API", api);
  EXPECT_EQ(alice->Run({"functions"}).out, functions.out);
  EXPECT_EQ(alice->Run({"runs"}).out, runs.out);
  EXPECT_EQ(alice->Run({"logs", run}).out, logs.out);
  r = alice->Run({"output", run, "--out", "after-restart"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(alice->home().Read("after-restart/summary.md"), summary);
  r = alice->Run({"publish", "examples/summarise.json"});
  EXPECT_EQ(r.out, "→ summarise " + function + " v3\n") << r.err;
}

TEST_F(LocalE2E, KeysAreCheckedAndAccountsSeeOnlyTheirOwn) {
  auto alice = UserWithExamples();
  SignIn(*alice, api_, "alice");
  if (HasFatalFailure()) return;
  std::string key = alice->home().Read(".config/vesk/key").value_or("");
  ASSERT_TRUE(key.starts_with("vesk_") && key.ends_with("\n")) << key;
  key.pop_back();
  std::string wrong_secret = key;
  wrong_secret.back() = wrong_secret.back() == 'A' ? 'B' : 'A';

  struct Case {
    const char* what;
    std::optional<std::string> key;       // VESK_KEY
    std::optional<std::string> key_file;  // the key file's contents
    std::string err;
  };
  const Case cases[] = {
      {"no key anywhere: the tool asks for one", std::nullopt, std::nullopt,
       "vesk: no key: run vesk login, or set VESK_KEY\n"},
      {"an empty key file: the request goes out without a key", std::nullopt, "\n",
       "vesk: 401: a key is required: sign in with vesk login\n"},
      {"not a key", "nonsense", std::nullopt, "vesk: 401: the key is not valid\n"},
      {"a key with the wrong secret", wrong_secret, std::nullopt,
       "vesk: 401: the key is not valid\n"},
      {"a key file with the wrong secret", std::nullopt, wrong_secret + "\n",
       "vesk: 401: the key is not valid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto stranger = User(api_);
    if (c.key) stranger->Set("VESK_KEY", *c.key);
    if (c.key_file) stranger->WriteKeyFile(*c.key_file);
    for (std::vector<std::string> args : {std::vector<std::string>{"bases"}, {"functions"}}) {
      ToolResult r = stranger->Run(args);
      EXPECT_EQ(r.err, c.err);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.status, 1);
    }
  }

  ToolResult r = alice->Run({"publish", "examples/summarise.json"});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, std::regex("→ summarise (fnc_[0-9a-f]+) v1\n"))) << r.out;
  const std::string function = m[1];
  r = alice->Run({"run", "summarise", "--prompt", "p", "--in", "examples/input", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string run = RunID(r.out);

  auto bob = User(api_);
  SignIn(*bob, api_, "bob");
  if (HasFatalFailure()) return;
  EXPECT_EQ(bob->Run({"functions"}).out, "");
  EXPECT_EQ(bob->Run({"runs"}).out, "");
  const std::vector<std::vector<std::string>> foreign = {
      {"show", run},
      {"logs", run},
      {"output", run, "--out", "stolen"},
      {"run", function, "--prompt", "p"},
  };
  for (const auto& args : foreign) {
    SCOPED_TRACE(args[0]);
    r = bob->Run(args);
    EXPECT_TRUE(r.err.starts_with("vesk: 404: ")) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(fs::exists(fs::path(bob->home().path()) / "stolen"));
  // A name is looked up among the caller's own functions only.
  r = bob->Run({"run", "summarise", "--prompt", "p"});
  EXPECT_EQ(r.err, "vesk: no function is named summarise\n");

  // A second sign-in for the same account shares its records.
  auto alice_elsewhere = User(api_);
  SignIn(*alice_elsewhere, api_, "alice");
  if (HasFatalFailure()) return;
  EXPECT_NE(AwaitEnd(*alice_elsewhere, run).find("\"state\": \"succeeded\""), std::string::npos);
}

TEST(LocalE2ETLS, WholeRunOverHTTPSWithTheCertificateTrustedThroughSSLCertFile) {
  ASSERT_NE(std::string(VESK_LOCAL_BIN), "") << "vesk-local is not built";
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem", key = dir.path() + "/key.pem";
  // A self-signed certificate for the loopback address, made for this test only.
  std::string make =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";

  LocalServer server;
  std::string api = server.Start(dir.path() + "/data", {"--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(api.starts_with("https://127.0.0.1:")) << api;

  auto user = User(api);
  user->Set("SSL_CERT_FILE", cert);
  fs::copy(kExamples, fs::path(user->home().path()) / "examples", fs::copy_options::recursive);
  SignIn(*user, api, "local", cert);
  if (HasFatalFailure()) return;

  ToolResult r = user->Run({"bases"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("debian-12 ")) << r.out;
  r = user->Run({"publish", "examples/summarise.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The upload, the run and the download all go through https addresses of the service.
  r = user->Run({"run", "summarise", "--prompt", "over TLS", "--in", "examples/input", "--detach"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string run = RunID(r.out);
  std::string shown = AwaitEnd(*user, run);
  EXPECT_NE(shown.find("\"state\": \"succeeded\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"url\": \"https://127.0.0.1:"), std::string::npos) << shown;
  r = user->Run({"output", run, "--out", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(user->home().Read("out/summary.md").value_or("").find("over TLS"), std::string::npos);

  // Without the certificate trusted, the tool refuses to talk to the service at all.
  user->Set("SSL_CERT_FILE", std::nullopt);
  user->Set("SSL_CERT_DIR", dir.path() + "/no-such-folder");
  r = user->Run({"bases"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("vesk: ") && r.err.find("401") == std::string::npos) << r.err;
}

// Headless Chromium controlled over the DevTools protocol on a pair of pipes
// (--remote-debugging-pipe: it reads commands on descriptor 3 and writes replies on 4, each
// message a JSON text ended by a NUL byte).
class Browser {
 public:
  ~Browser() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
  }

  std::string Start(const std::string& profile) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return "pipe failed";
    std::vector<std::string> env = {"HOME=" + profile, "PATH=/usr/local/bin:/usr/bin:/bin"};
    bool ok = proc_.Start(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-pipe", "about:blank"},
        env, {{3, in[0]}, {4, out[1]}}, /*group=*/true);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    return ok ? "" : "chromium did not start";
  }

  // Sends one command (to the page's session when `session` is set) and waits for its reply;
  // the reply's "result", or nullopt with `error` set.
  std::optional<json::Value> Call(const std::string& method, json::Value::Object params,
                                  const std::string& session, std::string& error) {
    json::Value::Object msg;
    int id = ++last_id_;
    msg["id"] = json::Value(static_cast<double>(id));
    msg["method"] = json::Value(method);
    msg["params"] = json::Value(std::move(params));
    if (!session.empty()) msg["sessionId"] = json::Value(session);
    std::string text = json::Marshal(json::Value(std::move(msg)));
    text.push_back('\0');
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(to_, text.data() + done, text.size() - done);
      if (n <= 0) {
        error = method + ": the browser is gone";
        return std::nullopt;
      }
      done += static_cast<size_t>(n);
    }
    auto deadline = Clock::now() + 10s;
    for (;;) {
      size_t nul = buf_.find('\0');
      if (nul == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p{from_, POLLIN, 0};
        char chunk[65536];
        ssize_t n = 0;
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0 ||
            (n = read(from_, chunk, sizeof chunk)) <= 0) {
          error = method + ": no reply from the browser";
          return std::nullopt;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        continue;
      }
      json::Value reply;
      Status s = json::Unmarshal(std::string_view(buf_).substr(0, nul), reply);
      buf_.erase(0, nul + 1);
      if (!s.ok()) continue;
      const auto& o = reply.object();
      auto got = o.find("id");
      if (got == o.end() || got->second.number() != id) continue;  // an event, or another reply
      if (auto e = o.find("error"); e != o.end()) {
        error = method + ": " + json::Marshal(e->second);
        return std::nullopt;
      }
      auto result = o.find("result");
      return result == o.end() ? json::Value() : result->second;
    }
  }

  // Evaluates a JavaScript expression in the page; its value as text.
  std::optional<std::string> Evaluate(const std::string& session, const std::string& expression,
                                      std::string& error) {
    json::Value::Object params;
    params["expression"] = json::Value(expression);
    params["returnByValue"] = json::Value(true);
    auto result = Call("Runtime.evaluate", std::move(params), session, error);
    if (!result) return std::nullopt;
    const auto& o = result->object();
    auto inner = o.find("result");
    if (inner == o.end()) return "";
    auto value = inner->second.object().find("value");
    return value == inner->second.object().end() ? "" : value->second.str();
  }

 private:
  Process proc_;
  int to_ = -1, from_ = -1;
  int last_id_ = 0;
  std::string buf_;
};

// Opens `url` in a new tab of `browser`; the tab's session, or nullopt with `error` set.
std::optional<std::string> OpenTab(Browser& browser, const std::string& url, std::string& error) {
  json::Value::Object create;
  create["url"] = json::Value(url);
  auto target = browser.Call("Target.createTarget", std::move(create), "", error);
  if (!target) return std::nullopt;
  json::Value::Object attach;
  attach["targetId"] = target->object().find("targetId")->second;
  attach["flatten"] = json::Value(true);
  auto attached = browser.Call("Target.attachToTarget", std::move(attach), "", error);
  if (!attached) return std::nullopt;
  return attached->object().find("sessionId")->second.str();
}

// Waits until the page of `session` has the title `title`; "" then, else what went wrong.
std::string AwaitTitle(Browser& browser, const std::string& session, const std::string& title) {
  std::string error;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto now = browser.Evaluate(session, "document.title", error);
    if (!now) return error;
    if (*now == title) return "";
    std::this_thread::sleep_for(50ms);
  }
  return "the page never had the title " + title;
}

// Opens the owner link of `data` in headless Chromium, then the approval page; checks that it
// shows the code the terminal printed, and clicks its Approve button with the mouse.
std::string ClickApprove(const std::string& profile, const std::string& data,
                         const std::string& url, const std::string& code) {
  Browser browser;
  if (std::string e = browser.Start(profile); !e.empty()) return e;
  std::string error, link;
  std::ifstream(data + "/owner-link") >> link;
  auto owner = OpenTab(browser, link, error);
  if (!owner) return error;
  if (std::string e = AwaitTitle(browser, *owner, "Owner of vesk-local"); !e.empty()) return e;
  auto tab = OpenTab(browser, url, error);
  if (!tab) return error;
  const std::string session = *tab;

  // Where the button is, once the page has loaded, and the code the page shows.
  const std::string where =
      "(() => { const b = document.getElementById('approve'); const c = "
      "document.getElementById('code'); if (!b || !c || document.readyState !== 'complete') "
      "return ''; const r = b.getBoundingClientRect(); return JSON.stringify({x: r.x + r.width / "
      "2, y: r.y + r.height / 2, code: c.textContent}); })()";
  json::Value spot;
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    auto text = browser.Evaluate(session, where, error);
    if (!text) return error;
    if (!text->empty()) {
      if (Status s = json::Unmarshal(*text, spot); !s.ok()) return "unreadable position: " + *text;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  if (!spot.is_object()) return "the page never showed an Approve button";
  const auto& o = spot.object();
  if (o.find("code")->second.str() != code) {
    return "the page shows " + o.find("code")->second.str() + ", the terminal " + code;
  }
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    json::Value::Object click;
    click["type"] = json::Value(type);
    click["x"] = o.find("x")->second;
    click["y"] = o.find("y")->second;
    click["button"] = json::Value("left");
    click["clickCount"] = json::Value(1.0);
    if (!browser.Call("Input.dispatchMouseEvent", std::move(click), session, error)) return error;
  }
  // The form's answer replaces the page.
  if (AwaitTitle(browser, session, "Signed in").empty()) return "";
  return "the page did not confirm the approval: it shows " +
         browser.Evaluate(session, "document.body.innerText", error).value_or(error);
}

TEST_F(LocalE2E, ApprovalPageButtonClickedInHeadlessChromiumSignsIn) {
  if (!fs::exists("/usr/bin/chromium")) GTEST_SKIP() << "/usr/bin/chromium is not installed";
  TempDir profile;
  auto user = User(api_);
  LoginOutcome r = Login(*user, api_, [&](const std::string& url, const std::string& code) {
    return ClickApprove(profile.path(), data_.path() + "/data", url, code);
  });
  ASSERT_EQ(r.approval_error, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(r.out.ends_with("Signed in. The key is in " + user->config_dir() + "/vesk/key\n"))
      << r.out;
  ToolResult bases = user->Run({"bases"});
  EXPECT_EQ(bases.status, 0) << bases.err;
  EXPECT_TRUE(bases.out.starts_with("debian-12 ")) << bases.out;
}

}  // namespace
}  // namespace vesk::test
