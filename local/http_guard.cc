#include "http_guard.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "service.h"
#include "text.h"

namespace vesk::local {
namespace {

using Clock = std::chrono::steady_clock;

// A pool that starts a thread whenever a connection arrives and none is idle, up to a cap.
// httplib's own pool has a fixed size, which connections that trickle their bytes in can fill.
// Threads are kept once started; every one is joined at shutdown.
class GrowingPool : public httplib::TaskQueue {
 public:
  explicit GrowingPool(size_t max) : max_(max) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { Serve(); });
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      idle_++;
      cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
      idle_--;
      if (jobs_.empty()) return;  // stopping, and nothing left to serve
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  const size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

// When the request being served on this thread was read; the request log's start.
thread_local Clock::time_point t_started;
// The connection of a request refused before its body was read, to be ended once the answer
// has gone out: its descriptor (-1 when there is none) and the client's end, which tells it
// from a later connection that happens to get the same descriptor.
struct PendingEnd {
  int fd = -1;
  std::string addr;
  int port = -1;
};
thread_local PendingEnd t_end;

// The address and port of a socket address, the address as httplib writes it.
std::pair<std::string, int> AddressOf(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    return {text, ntohs(in.sin_port)};
  }
  if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return {text, ntohs(in6.sin6_port)};
  }
  return {"", -1};
}

// The first of this process's open socket descriptors for which `match` is true; -1 if none.
template <class Match>
int FindSocket(const Match& match) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = atoi(e->d_name);
    if (fd > 2 && fd != dirfd(dir) && match(fd)) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The descriptor of the connection `req` came on, found by its two ends (httplib does not hand
// it out); -1 when none matches.
int ConnectionOf(const httplib::Request& req) {
  return FindSocket([&](int fd) {
    sockaddr_storage peer{}, local{};
    socklen_t pl = sizeof peer, ll = sizeof local;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0 &&
           getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) == 0 &&
           AddressOf(peer) == std::pair(req.remote_addr, req.remote_port) &&
           AddressOf(local).second == req.local_port;
  });
}

// Ends a connection whose request body was left unread, after its answer was written. httplib
// would otherwise read the body as the next request.
void EndConnection(int fd) {
  shutdown(fd, SHUT_WR);
  // A client still sending gets a moment to stop: closing a connection with unread bytes
  // resets it, and the reset could take the answer with it. The wait and the bytes discarded
  // are bounded, so a client that goes on sending cannot hold the thread.
  constexpr size_t kMaxDiscard = size_t{4} << 20;
  auto deadline = Clock::now() + std::chrono::seconds(1);
  char buf[16384];
  for (size_t discarded = 0; discarded < kMaxDiscard;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    discarded += static_cast<size_t>(n);
  }
  // The descriptor now names the closed end of a pair: httplib's next read sees the end at once
  // and closes it; the connection itself closed when its descriptor was replaced.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
  close(pair[1]);
  dup2(pair[0], fd);
  close(pair[0]);
}

// Whether the request is a storage upload, the one route whose body may be large and may come
// without a length.
bool IsUpload(std::string_view method, std::string_view path) {
  return method == "PUT" && path.starts_with("/storage/uploads/");
}

// Refuses a request whose announced body is over its route's limit, and a body of unknown
// length on a JSON route, before any of the body is read. True when it refused.
bool RefuseBody(const Config& config, const httplib::Request& req, httplib::Response& res) {
  int64_t limit = BodyLimit(config, req.method, req.path);
  if (req.has_header("Content-Length")) {
    std::string text = req.get_header_value("Content-Length");
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      Refuse(res, 400, "the Content-Length is not a number");
    } else if (n > static_cast<uint64_t>(limit)) {
      Refuse(res, 413,
             "the request body is too large: at most " + std::to_string(limit) + " bytes here");
    } else {
      return false;
    }
  } else if (req.has_header("Transfer-Encoding") && !IsUpload(req.method, req.path)) {
    // A body without a length could only be measured by reading it.
    Refuse(res, 411, "a request body needs a Content-Length here");
  } else {
    return false;
  }
  // The body was not read, so the connection cannot carry another request.
  res.set_header("Connection", "close");
  t_end = {ConnectionOf(req), req.remote_addr, req.remote_port};
  return true;
}

}  // namespace

void WidenBacklog() {
  int fd = FindSocket([](int candidate) {
    int listening = 0;
    socklen_t len = sizeof listening;
    return getsockopt(candidate, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening;
  });
  // Listening again on a listening socket only changes its backlog.
  if (fd >= 0) listen(fd, SOMAXCONN);
}

int64_t BodyLimit(const Config& config, std::string_view method, std::string_view path) {
  return IsUpload(method, path) ? config.max_upload : kMaxJSONBody;
}

std::string RequestLine(std::string_view method, std::string_view path, int status, double millis) {
  auto escaped = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7f || c == '%') {
        out += '%';
        AppendHex(out, c, 2, /*upper=*/true);
      } else {
        out += static_cast<char>(c);
      }
    }
    return out.empty() ? std::string("-") : out;
  };
  char took[32];
  snprintf(took, sizeof took, "%.1f", millis);
  return "vesk-local: " + escaped(method) + " " + escaped(path) + " " + std::to_string(status) +
         " " + took + " ms\n";
}

void Guard(httplib::Server& server, const Config& config) {
  server.set_socket_options([](socket_t fd) {
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: httplib writes an answer's header and body apart, and
    // without it the body waits for the client's delayed acknowledgement of the header.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  server.new_task_queue = [] { return new GrowingPool(kMaxServerThreads); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kReadTimeoutSeconds, 0);
  // Chunked bodies of the upload route are capped while they are read.
  server.set_payload_max_length(static_cast<size_t>(config.max_upload));
  server.set_pre_routing_handler([&config](const httplib::Request& req, httplib::Response& res) {
    t_started = Clock::now();
    return RefuseBody(config, req, res) ? httplib::Server::HandlerResponse::Handled
                                        : httplib::Server::HandlerResponse::Unhandled;
  });
  // A client that waits for "100 Continue" before sending its body learns of a refusal first.
  server.set_expect_100_continue_handler(
      [&config](const httplib::Request& req, httplib::Response& res) {
        t_started = Clock::now();
        return RefuseBody(config, req, res) ? res.status : 100;
      });
  // Called on the serving thread once the answer has been written.
  server.set_logger([quiet = config.quiet](const httplib::Request& req,
                                           const httplib::Response& res) {
    if (!quiet) {
      double ms = t_started == Clock::time_point()
                      ? 0
                      : std::chrono::duration<double, std::milli>(Clock::now() - t_started).count();
      std::string line = RequestLine(req.method, req.path, res.status, ms);
      fwrite(line.data(), 1, line.size(), stderr);
    }
    t_started = Clock::time_point();
    PendingEnd end = std::exchange(t_end, {});
    if (end.fd >= 0 && end.addr == req.remote_addr && end.port == req.remote_port) {
      EndConnection(end.fd);
    }
  });
}

}  // namespace vesk::local
