// Client connections to a loopback server that send whatever they are told, as no well-behaved
// client would: a header a byte at a time, a body that never comes. For tests and benchmarks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::test {

// A connection that sends whatever it is told, as no well-behaved client would.
class RawConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to the port at the end of `api` ("http://127.0.0.1:PORT") on 127.0.0.1.
  explicit RawConnection(const std::string& api) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(api.substr(api.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view data) {
    return fd_ >= 0 &&
           send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // The first bytes that arrive within `limit`; "" when none do, or the connection ends.
  std::string Receive(std::chrono::milliseconds limit) {
    char buf[65536];
    ssize_t n = Wait(limit) ? recv(fd_, buf, sizeof buf, 0) : 0;
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Whether the server ends the connection within `limit`, reading what comes before the end.
  bool Closed(std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit;
         Wait(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));) {
      char buf[65536];
      if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  }

 private:
  // Whether something (bytes or the end) can be read within `limit`.
  bool Wait(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && limit.count() > 0 && poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  int fd_ = -1;
};

// Connections that send a request header one byte at a time and never finish it, as a slow or
// hostile client would, until destroyed.
class SlowClients {
 public:
  SlowClients(const std::string& api, int n) {
    for (int i = 0; i < n; i++) {
      auto c = std::make_unique<RawConnection>(api);
      if (c->Send("GET /v1/bases HTTP/1.1\r\nX-Slow: ")) conns_.push_back(std::move(c));
    }
    trickle_ = std::thread([this] {
      while (!done_) {
        for (auto& c : conns_) c->Send("x");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  ~SlowClients() {
    done_ = true;
    trickle_.join();
  }
  size_t size() const { return conns_.size(); }

  // How many of them the server has closed.
  size_t Closed() {
    size_t n = 0;
    for (auto& c : conns_) n += c->Closed(std::chrono::milliseconds(10));
    return n;
  }

 private:
  std::vector<std::unique_ptr<RawConnection>> conns_;
  std::atomic<bool> done_ = false;
  std::thread trickle_;
};

}  // namespace vesk::test
