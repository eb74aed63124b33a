/*
 * Runs a local HTTP server that replies from a table keyed by method and raw path and keeps a log
 * of what it was sent. The server's threads enter through one catch-all route into Serve, which
 * has Answer record the request and run its handler, then applies delays and fills in the
 * response. Test threads script and read the same table and log, so one mutex guards them. One
 * condition variable wakes both tests waiting for a request and replies being held back.
 */
#include "fake_service.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <algorithm>
#include <memory>

#include "http_server.h"

namespace vesk::test {

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct FakeService::Impl {
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, or blocked replies may go
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<Request> requests;
  bool released = false;
  // Last, so that it stops (and its handlers end) before the rest goes.
  std::unique_ptr<http::Server> server;

  // The request is recorded before its handler runs, so WaitFor can return while the reply is
  // still held. The handler is copied under the lock but called outside it, so it may call On or
  // Requests on this fake without deadlocking on the mutex.
  Reply Answer(const Request& r) {
    Handler h;
    {
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(r);
      auto it = handlers.find({r.method, r.path});
      if (it != handlers.end()) h = it->second;
    }
    changed.notify_all();
    if (!h) return Reply::Json(404, R"({"error":"not scripted"})");
    return h(r);
  }

  void Serve(const http::Request& in, http::Response& out) {
    Request r;
    r.method = in.method;
    r.path = in.target;
    for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
    r.body = in.body;
    r.remote_port = in.remote_port;

    Reply reply = Answer(r);
    if (reply.delay.count() > 0 || reply.block) {
      std::unique_lock<std::mutex> lock(mu);
      auto until = std::chrono::steady_clock::now() + reply.delay;
      // Release ends a delay early as well as a block. With both set, the delay runs first and the
      // block is waited out after it.
      if (reply.delay.count() > 0) changed.wait_until(lock, until, [&] { return released; });
      if (reply.block) changed.wait(lock, [&] { return released; });
    }

    out.status = reply.status;
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
      out.AddHeader(k, v);
    }
    if (!has_type) out.SetHeader("Content-Type", "application/json");
    out.body = std::move(reply.body);
    // Once the body is out, the connection ends: the reply arrives cut short.
    if (reply.announced > out.body.size()) out.announced = static_cast<int64_t>(reply.announced);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  http::Router router;
  router.Handle("", ".*",
                [this](const http::Request& in, http::Response& out) { impl_->Serve(in, out); });
  http::ServerOptions options;
  // Blocked and delayed replies each hold a handler thread.
  options.handler_threads = 32;
  options.io_threads = 1;
  // The fake keeps whatever it is sent, uploads included.
  options.max_body = int64_t{1} << 30;
  impl_->server = std::make_unique<http::Server>(std::move(router), std::move(options));
  // A failure to listen does not throw: the test is marked as failed, and port_ stays 0 with the
  // server not started.
  if (Status s = impl_->server->Listen(); !s.ok()) {
    ADD_FAILURE() << "fake service: " << s.message();
    return;
  }
  port_ = impl_->server->port();
  impl_->server->Start();
}

FakeService::~FakeService() {
  // Held replies are let go first; otherwise stopping the server would wait for handlers that
  // cannot finish.
  Release();
  impl_->server.reset();
}

std::string FakeService::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, Handler([reply](const Request&) { return reply; }));
}

void FakeService::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handlers[{method, path}] = std::move(handler);
}

void FakeService::OnSequence(const std::string& method, const std::string& path,
                             std::vector<Reply> replies) {
  // Answer copies the handler for each request, so the counter is shared by pointer; a counter
  // inside the copy would not advance for the next request. std::function also needs a copyable
  // target, which a mutex is not.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<Reply>>(std::move(replies));
  On(method, path, Handler([state, list](const Request&) {
       std::lock_guard<std::mutex> lock(state->first);
       if (list->empty()) return Reply::Json(404, R"({"error":"not scripted"})");
       // Three replies give the indexes 0, 1, 2, 2, 2. An empty list is caught above, since size()
       // - 1 would wrap around.
       size_t i = std::min(state->second++, list->size() - 1);
       return (*list)[i];
     }));
}

std::vector<Request> FakeService::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

std::vector<Request> FakeService::Requests(const std::string& method,
                                           const std::string& path) const {
  std::vector<Request> out;
  std::lock_guard<std::mutex> lock(impl_->mu);
  for (const Request& r : impl_->requests)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

bool FakeService::WaitFor(const std::string& method, const std::string& path,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // The predicate looks through the whole record, so a request that came before this call counts
  // at once.
  return impl_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->requests.begin(), impl_->requests.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
  });
}

void FakeService::Release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Set under the mutex, so a waiter cannot check the flag and then miss the notification.
    // Nothing sets it back, so later blocks pass straight through.
    impl_->released = true;
  }
  impl_->changed.notify_all();
}

}  // namespace vesk::test
