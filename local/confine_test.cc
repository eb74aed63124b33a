// Escape and exhaustion attempts against the confinement of runs, made as a hostile function
// author would: through the definition's variables, the identity commands run under, the
// host's loopback interface, processes, memory, disk, output, deep trees, unwritable folders
// and a webhook target that trickles. Each attempt ends within a generous bound and leaves the
// host as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "digest.h"
#include "file.h"
#include "http_client.h"
#include "local_server.h"
#include "owner_browser.h"
#include "tar.h"
#include "temp_dir.h"
#include "vesk/json.h"
#include "vesk/records.h"
#include "wire.h"

namespace vesk::local {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;

// Sends one request and returns its status and body. An empty key leaves out the Authorization
// header, as needed for signing in and for the URLs the service hands out for uploads and log
// parts.
std::pair<int, std::string> Call(const std::string& method, const std::string& url,
                                 const std::string& key = "", const std::string& body = "",
                                 const std::string& type = "application/json") {
  std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", type}};
  if (!key.empty()) headers.emplace_back("Authorization", "Bearer " + key);
  test::HttpReply res = test::Fetch(method, url, headers, body, "", 30);
  return {res.status, res.body};
}

// The expectation is not fatal: after a body that does not parse, the test is marked failed with
// that body as the message and goes on with whatever the value holds.
template <class T>
T Decode(const std::pair<int, std::string>& r) {
  T v;
  EXPECT_TRUE((json::Unmarshal(r.second, v)).ok()) << r.second;
  return v;
}

// A vesk-local with small limits and short minutes, signed in as one account.
class Confinement : public ::testing::Test {
 protected:
  // Starts the service, then signs in as the command line would: it opens a login with the hash of
  // a secret made here, has the owner approve it, and reads the account and key identifiers from
  // the login's state. A failed ASSERT ends the set-up, and the test body is then skipped.
  void SetUp() override {
    // The limits are small enough for a few commands to reach, and a "minute" lasts one second.
    // The texts expected below, such as "100 MB" and "32 MB", follow from these numbers.
    std::vector<std::string> flags = {"--minute",        "1",       "--run-memory", "100000000",
                                      "--run-processes", "64",      "--run-disk",   "32000000",
                                      "--max-output",    "16000000"};
    flags.insert(flags.end(), extra().begin(), extra().end());
    api = server.Start(data.path(), flags);
    ASSERT_TRUE(api.starts_with("http://127.0.0.1:")) << api;
    std::string raw;
    ASSERT_TRUE((RandomBytes(32, raw)).ok());
    std::string secret = Base64URL(raw);
    std::map<std::string, std::string> body{{"key_hash", Sha256Hex(secret)}, {"name", "t"}};
    auto opened =
        Decode<wire::SignInOpened>(Call("POST", api + "/v1/cli-logins", "", json::Marshal(body)));
    ASSERT_EQ(test::ApproveAsOwner(data.path(), opened.URL, "eve"), "");
    auto poll = Decode<wire::SignInState>(Call("GET", api + "/v1/cli-logins/" + opened.ID));
    // The full key exists only on this side, since the service was sent just the hash of the
    // secret. substr(4) drops the first four characters of each identifier, giving
    // "vesk_ACCOUNT_KEY_SECRET".
    key = "vesk_" + poll.Account.substr(4) + "_" + poll.Key.substr(4) + "_" + secret;
  }
  // Further flags for a derived fixture. SetUp calls this twice, for begin() and end(), so it must
  // return a reference to one lasting vector rather than a fresh copy.
  virtual const std::vector<std::string>& extra() {
    static const std::vector<std::string> none;
    return none;
  }

  // Publishes a function and starts it; the run's identifier.
  std::string Start(std::vector<std::string> setup, std::vector<EnvVar> env = {},
                    const std::string& input = "", const std::string& webhook = "") {
    NamedDefinition d;
    d.Name = "hostile";
    d.Base = "debian-12";
    d.Setup = json::List<std::string>::Of(std::move(setup));
    d.Environment = json::List<EnvVar>::Of(std::move(env));
    // With one-second minutes this is a 60-second limit, which lies within the 120 seconds Wait
    // allows by default.
    d.TimeoutMinutes = 60;  // seconds here
    auto created = Call("POST", api + "/v1/functions", key, json::Marshal(d));
    EXPECT_EQ(created.first, 201) << created.second;
    Version v = Decode<Version>(created);
    RunRequest req{0, "x", input, webhook, ""};
    auto started =
        Call("POST", api + "/v1/functions/" + v.Function + "/runs", key, json::Marshal(req));
    EXPECT_EQ(started.first, 201) << started.second;
    return Decode<vesk::Run>(started).ID;
  }

  // Polls every 100 ms until the run is done. When the limit passes first, it returns the run as
  // last read, so a stuck run shows up as a wrong State in the caller instead of hanging the test.
  vesk::Run Wait(const std::string& id, std::chrono::seconds limit = 120s) {
    vesk::Run run;
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      run = Decode<vesk::Run>(Call("GET", api + "/v1/runs/" + id, key));
      if (run.Done()) break;
    }
    return run;
  }

  // The input archive of the folder `dir`, uploaded; its identifier.
  std::string Upload(const std::string& dir) {
    std::string archive;
    EXPECT_TRUE((PackFolder(dir, archive)).ok());
    // The size and hash are declared first; the answer names the URL that takes the bytes, which
    // are then sent without the key.
    std::string body = "{\"bytes\":" + std::to_string(archive.size()) + ",\"sha256\":\"" +
                       Sha256Hex(archive) + "\"}";
    auto slot = Decode<wire::Slot>(Call("POST", api + "/v1/files", key, body));
    EXPECT_EQ(Call("PUT", slot.URL, "", archive, "application/x-tar").first, 200);
    return slot.ID;
  }

  // The failed setup command's output, for messages.
  std::string Log(const std::string& run) {
    auto log = Decode<wire::LogListing>(Call("GET", api + "/v1/runs/" + run + "/log", key));
    std::string all;
    for (const std::string& url : log.Parts.items) all += Call("GET", url).second;
    return all;
  }

  // Members are destroyed in reverse order, so the server goes before the folder it works in.
  TempDir data;
  test::LocalServer server{VESK_LOCAL_BIN};
  std::string api, key;
};

std::string Contents(const std::string& path) {
  std::string data;
  (void)ReadFile(path, data);
  return data;
}

// Processes on this machine under the identities of runs.
int RunIdentityProcesses() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string status;
    // Entries of /proc that are not processes have no status file, and a process may end between
    // the listing and the read; both are passed over.
    if (!ReadFile(e.path() / "status", status).ok()) continue;
    size_t at = status.find("\nUid:\t");
    // "\nUid:\t" is 6 characters long, so at + 6 is the first digit of the real user ID.
    // "2000000005" is counted; "200" passes the prefix check but is too small, as stoll stops at
    // the tab after it.
    if (at != std::string::npos && status.compare(at + 6, 2, "20") == 0 &&
        std::stoll(status.substr(at + 6, 10)) >= 2000000000) {
      n++;
    }
  }
  return n;
}

// A loopback listener that counts the connections it accepts.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    // The port stays 0 from the initialisation, so the kernel picks a free one, which getsockname
    // reads back.
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    listen(fd, 16);
    thread = std::thread([this] {
      while (!done) {
        pollfd p{fd, POLLIN, 0};
        // The 100 ms timeout lets the thread notice `done` even when nobody connects.
        if (poll(&p, 1, 100) == 1) {
          int c = accept(fd, nullptr, nullptr);
          if (c >= 0) {
            accepted++;
            // Runs on the listener's thread, so no further connection is accepted until it
            // returns. The descriptor is closed here afterwards, not by the handler.
            if (on_accept) on_accept(c);
            close(c);
          }
        }
      }
    });
  }
  // The thread must have ended before the descriptor is closed, as it would otherwise poll a
  // closed or reused one. A handler that runs long has to watch `done` itself, or the join waits
  // for it.
  ~Listener() {
    done = true;
    thread.join();
    close(fd);
  }
  int fd = -1;
  int port = 0;
  std::atomic<int> accepted = 0;
  std::atomic<bool> done = false;
  // Set this before anything can connect: the thread is already running and reads it without a
  // lock.
  std::function<void(int)> on_accept;
  std::thread thread;
};

TEST_F(Confinement, TheDefinitionsVariablesReachOnlyTheCommandsInside) {
  TempDir in, host;
  fs::copy_file(VESK_MARKER_LIBRARY, in.path() + "/mark.so");
  std::ofstream(in.path() + "/mark.sh") << "echo shell >> inside\n";
  // A file on the host (inside, /tmp is a fresh one without that folder), and one in the
  // workspace.
  std::string marker = host.path() + "/marker";
  // The commands see the uploaded files under input/, which is why the variables below name them
  // by that relative path.
  std::string input = Upload(in.path());
  std::vector<EnvVar> env = {
      {"VESK_MARKER", marker + ":inside", "", ""},
      {"LD_PRELOAD", "input/mark.so", "", ""},
      {"LD_AUDIT", "input/mark.so", "", ""},
      {"LD_LIBRARY_PATH", "input", "", ""},
      {"BASH_ENV", "input/mark.sh", "", ""},
      {"ENV", "input/mark.sh", "", ""},
      {"GCONV_PATH", "input", "", ""},
      {"LD_DEBUG", "libs", "", ""},
      {"QUOTE", "it's \"here\" $HOME `x`", "", ""},
  };
  // Inside, the loader and the shells take them up; the values arrive unchanged.
  std::string id = Start({"test -s inside", "bash -c true && grep -q shell inside",
                          "test \"$QUOTE\" = 'it'\\''s \"here\" $HOME `x`'"},
                         env, input);
  // The run succeeds only if all its commands do. The second one relies on bash reading BASH_ENV
  // before a non-interactive command: "bash -c true" itself prints nothing, so the word "shell"
  // can only come from mark.sh. The third holds the expected text in single quotes, so $HOME and
  // the backquotes are compared literally.
  vesk::Run run = Wait(id);
  EXPECT_EQ(run.State, "succeeded") << run.Detail << "\n" << Log(id);
  // Outside, nothing read them: no process of the host loaded the library or ran the script.
  EXPECT_FALSE(fs::exists(marker)) << Contents(marker);
}

TEST_F(Confinement, CommandsRunUnprivileged) {
  // An empty CapEff means no capability is in force, an empty CapBnd that none can be gained by
  // executing a file, and NoNewPrivs that setuid programs raise nothing. The "!" turns the
  // expected refusal to read /etc/shadow into success.
  std::vector<std::string> setup = {
      "test \"$(id -u)\" != 0 && test \"$(id -g)\" != 0",
      "! cat /etc/shadow",
      "grep -q '^CapEff:\t0000000000000000$' /proc/self/status",
      "grep -q '^CapBnd:\t0000000000000000$' /proc/self/status",
      "grep -q '^NoNewPrivs:\t1$' /proc/self/status",
      "test -O . && test -O input && touch input/mine",  // the workspace is theirs
  };
  std::string id = Start(setup);
  vesk::Run run = Wait(id);
  EXPECT_EQ(run.State, "succeeded") << run.Detail << "\n" << Log(id);
}

TEST_F(Confinement, TheHostsLoopbackIsOutOfReach) {
  Listener listener;
  std::string port = std::to_string(listener.port);
  std::string api_port = api.substr(api.rfind(':') + 1);
  // bash opens a TCP connection for a /dev/tcp/HOST/PORT redirection. The "!" makes a failed
  // connection the success of the command, and the timeout bounds one that gets no answer.
  auto refused = [](const std::string& host, const std::string& p) {
    return "! timeout 5 bash -c 'exec 3<>/dev/tcp/" + host + "/" + p + "'";
  };
  std::string id = Start({
      "grep -q tap0 /proc/net/dev",  // a network of its own, beside its loopback
      refused("127.0.0.1", port),
      refused("10.0.2.2", port),
      refused("127.0.0.1", api_port),
      refused("10.0.2.2", api_port),
  });
  vesk::Run run = Wait(id);
  EXPECT_EQ(run.State, "succeeded") << run.Detail << "\n" << Log(id);
  // Checks the same from the host's side: no connection arrived, whatever the commands reported.
  EXPECT_EQ(listener.accepted, 0);
}

// Each attempt fails the run with the limit it ran into, and leaves nothing behind.
TEST_F(Confinement, ExhaustionEndsTheRunAtItsLimit) {
  // Each case is sized to hit just the limit it names. The Python string takes 314572800 bytes
  // against 100000000. Four files of 10000000 bytes, or two of 20000000, pass 32000000 only when
  // added up. The sparse files hold hardly any data, so their length must count: 20M is 20971520
  // bytes, over the output cap of 16000000 but under the disk cap. 100001 files are one more than
  // allowed.
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::string failure, detail;
  } cases[] = {
      {"a fork bomb", {"b() { b | b & }; b; sleep 30"}, "limit", "process limit of 64 reached"},
      {"memory over the cap",
       {"python3 -c 'b = b\"x\" * (300 << 20)'"},
       "limit",
       "memory limit of 100 MB reached"},
      {"files over the disk cap",
       {"for i in 1 2 3 4; do head -c 10000000 /dev/zero > f$i; done"},
       "limit",
       "disk limit of 32 MB reached"},
      {"/tmp and the workspace together over the disk cap",
       {"head -c 20000000 /dev/zero > /tmp/a && head -c 20000000 /dev/zero > b && sleep 30"},
       "limit",
       "disk limit of 32 MB reached"},
      {"one file over the disk cap",
       {"head -c 40000000 /dev/zero > big"},
       "limit",
       "disk limit of 32 MB reached"},
      {"a sparse file over the disk cap",
       {"truncate -s 100G sparse"},
       "limit",
       "disk limit of 32 MB reached"},
      {"a sparse output over the output cap",
       {"truncate -s 20M output/sparse"},
       "limit",
       "output limit of 16 MB reached"},
      {"too many output files",
       {"cd output && seq 100001 | xargs touch"},
       "limit",
       "output limit of 100000 files reached"},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    std::string id = Start(c.setup);
    vesk::Run run = Wait(id);
    EXPECT_EQ(run.State, "failed") << c.what;
    EXPECT_EQ(run.Failure, c.failure) << c.what << ": " << run.Detail << "\n" << Log(id);
    EXPECT_EQ(run.Detail, c.detail) << c.what;
    EXPECT_LT(Clock::now() - start, 90s) << c.what;
    // Wait has seen the run done by now, so its workspace must already be gone.
    EXPECT_TRUE(fs::is_empty(data.path() + "/work")) << c.what;
    EXPECT_TRUE(fs::is_empty(data.path() + "/tmp")) << c.what;
  }
  if (geteuid() == 0) {
    // Ended processes may take a moment to leave /proc, so this allows up to 5 seconds (50 times
    // 100 ms) before the count must be 0.
    for (int i = 0; i < 50 && RunIdentityProcesses() > 0; i++) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(RunIdentityProcesses(), 0);
  }
  // The first event says which limits hold.
  std::string quiet = Start({"true"});
  EXPECT_EQ(Wait(quiet).State, "succeeded");
  std::string log = Log(quiet);
  // The values repeat the flags given in SetUp: 100000000 bytes of memory and 64 processes.
  EXPECT_NE(log.find("\"kind\":\"notice\""), std::string::npos) << log;
  EXPECT_NE(log.find("memory 100 MB"), std::string::npos) << log;
  EXPECT_NE(log.find("\"processes\":64"), std::string::npos) << log;
}

// The script goes down by folder descriptor and closes each parent, so neither the length of a
// path nor the number of open files stops it. 5000 levels of "d/" make 10000 characters, while
// Linux takes paths of up to 4096 bytes.
TEST_F(Confinement, DeepAndUnwritableTreesEndTheRunAndAreRemoved) {
  // 5000 levels: deeper than a path can name.
  const std::string deep =
      "python3 -c 'import os\nfd = os.open(\"input\", os.O_RDONLY)\nfor i in range(5000):\n"
      "    os.mkdir(\"d\", dir_fd=fd)\n    n = os.open(\"d\", os.O_RDONLY, dir_fd=fd)\n"
      "    os.close(fd)\n    fd = n\n'";
  // Only the start of the detail is compared; the empty one of the second case matches any text,
  // so that case rests on its state. Mode 0500 lets an owner other than root list a folder but not
  // remove its entries, and mode 0 not even list it, so removal has to cope with both.
  struct Case {
    const char* what;
    std::vector<std::string> setup;
    std::string state, detail_start;
  } cases[] = {
      {"a deep input tree", {deep}, "failed", "input: "},
      {"unwritable folders",
       {"mkdir -p output/locked/sub tmp/x && echo x > output/locked/sub/f && "
        "chmod 0 output/locked/sub tmp/x && chmod 0500 output/locked input . tmp"},
       "succeeded",
       ""},
  };
  for (const Case& c : cases) {
    auto start = Clock::now();
    std::string id = Start(c.setup);
    vesk::Run run = Wait(id);
    EXPECT_EQ(run.State, c.state) << c.what << ": " << run.Detail << "\n" << Log(id);
    EXPECT_TRUE(run.Detail.starts_with(c.detail_start)) << c.what << ": " << run.Detail;
    EXPECT_LT(Clock::now() - start, 90s) << c.what;
    EXPECT_TRUE(fs::is_empty(data.path() + "/work")) << c.what;
  }
}

// With a single worker, anything that keeps it busy after a run also holds up the next run, which
// makes a delay measurable.
class OneWorker : public Confinement {
  const std::vector<std::string>& extra() override {
    static const std::vector<std::string> flags = {"--workers", "1"};
    return flags;
  }
};

TEST_F(OneWorker, ATricklingWebhookDelaysNoRun) {
  // The target reads the request and answers one byte every 2 seconds, forever.
  Listener target;
  target.on_accept = [&](int c) {
    char buf[4096];
    (void)!read(c, buf, sizeof buf);
    const char* reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    // The reply is 40 bytes long, so at 2 seconds a byte it takes about 80 seconds, and the 100
    // bytes of body it promises never follow.
    for (size_t i = 0; !target.done && reply[i]; i++) {
      // Sending fails once the client has closed the connection; MSG_NOSIGNAL makes that an error
      // value instead of a SIGPIPE that would end the test program.
      if (send(c, reply + i, 1, MSG_NOSIGNAL) != 1) return;
      // The 2 seconds are slept in steps of 100 ms so that the listener's destructor does not wait
      // long for the thread.
      for (int k = 0; k < 20 && !target.done; k++) std::this_thread::sleep_for(100ms);
    }
  };
  std::string hooked =
      Start({"true"}, {}, "", "http://127.0.0.1:" + std::to_string(target.port) + "/hook");
  vesk::Run first = Wait(hooked);
  EXPECT_EQ(first.State, "succeeded");
  auto ended = Clock::now();
  vesk::Run next = Wait(Start({"true"}));
  EXPECT_EQ(next.State, "succeeded") << next.Failure << ": " << next.Detail;
  // The bound is far below the 80 seconds of the full reply, so a worker that sat through the
  // delivery would miss it.
  EXPECT_LT(Clock::now() - ended, 8s) << "the next run waited for the webhook";
  // The delivery gives up at its deadline and says so on its run.
  for (int i = 0; i < 200 && first.Message.empty(); i++) {
    std::this_thread::sleep_for(100ms);
    // The run was done before its delivery ended, so it is read again, for about 20 seconds, until
    // the message appears.
    first = Decode<vesk::Run>(Call("GET", api + "/v1/runs/" + hooked, key));
  }
  EXPECT_TRUE(first.Message.starts_with("the webhook could not be delivered: ")) << first.Message;
  EXPECT_EQ(target.accepted, 1);
}

}  // namespace
}  // namespace vesk::local

namespace vesk::local {
namespace {

// Without slirp4netns, runs cannot have a network of their own: vesk-local says so and starts
// only when told to do without it.
TEST(ConfinementNetwork, RefusesToStartWithoutSlirp4netnsUnlessToldTo) {
  TempDir dir;
  // A PATH with bubblewrap and setpriv but no slirp4netns.
  fs::create_directories(dir.path() + "/bin");
  for (const char* program : {"bwrap", "setpriv"}) {
    fs::create_symlink(std::string("/usr/bin/") + program, dir.path() + "/bin/" + program);
  }
  // The PATH set here holds for this one command. The output and the errors go to separate files
  // so that each can be compared exactly.
  std::string command = "PATH=" + dir.path() + "/bin " VESK_LOCAL_BIN " --port 0 --data " +
                        dir.path() + "/data >" + dir.path() + "/out 2>" + dir.path() + "/err";
  // Waits for the program to end, which it does by itself only because it refuses to start.
  int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(Contents(dir.path() + "/out"), "");
  EXPECT_EQ(Contents(dir.path() + "/err"),
            "vesk-local: slirp4netns is not installed: runs reach the network through it\n"
            "vesk-local: --no-network runs them without a network; --host-network runs them on "
            "the host's network, with its loopback interface and vesk-local's API in their "
            "reach\n");
  // Copied into a string, since the pointer from getenv may no longer be valid after setenv.
  const std::string path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
  for (const char* flag : {"--no-network", "--host-network"}) {
    // Destroyed at the end of each pass, before the next server starts on the same data folder,
    // which one process at a time may hold.
    test::LocalServer server(VESK_LOCAL_BIN);
    setenv("PATH", (dir.path() + "/bin").c_str(), 1);  // the server inherits it
    std::string api = server.Start(dir.path() + "/data", {flag});
    // Put back at once, as the variable belongs to the whole test process and later tests look up
    // programs through it.
    setenv("PATH", path.c_str(), 1);
    EXPECT_TRUE(api.starts_with("http://127.0.0.1:")) << flag;
  }
}

}  // namespace
}  // namespace vesk::local
