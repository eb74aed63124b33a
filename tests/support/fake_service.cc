#include "fake_service.h"

#include <httplib.h>
#include <strings.h>

#include <algorithm>
#include <memory>

namespace vesk::test {

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

struct FakeService::Impl {
  httplib::Server server;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable changed;  // a request arrived, or blocked replies may go
  std::map<std::pair<std::string, std::string>, Handler> handlers;
  std::vector<Request> requests;
  bool released = false;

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

  void Serve(const httplib::Request& in, httplib::Response& out) {
    Request r;
    r.method = in.method;
    r.path = in.target.empty() ? in.path : in.target;
    for (const auto& [k, v] : in.headers) r.headers.emplace(k, v);
    r.body = in.body;
    r.remote_port = in.remote_port;

    Reply reply = Answer(r);
    if (reply.delay.count() > 0 || reply.block) {
      std::unique_lock<std::mutex> lock(mu);
      auto until = std::chrono::steady_clock::now() + reply.delay;
      if (reply.delay.count() > 0) changed.wait_until(lock, until, [&] { return released; });
      if (reply.block) changed.wait(lock, [&] { return released; });
    }

    out.status = reply.status;
    bool has_type = false;
    for (const auto& [k, v] : reply.headers) {
      if (strcasecmp(k.c_str(), "Content-Type") == 0) has_type = true;
      out.set_header(k, v);
    }
    if (!has_type) out.set_header("Content-Type", "application/json");
    if (reply.announced > reply.body.size()) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const std::string type = out.get_header_value("Content-Type");
      out.headers.erase("Content-Type");  // the provider sets it again
      out.set_content_provider(reply.announced, type,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Once the body is out, refusing to go on closes the connection.
                                 if (offset >= body->size()) return false;
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                               });
      return;
    }
    out.body = std::move(reply.body);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    impl_->Serve(in, out);
  };
  httplib::Server& s = impl_->server;
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  s.Delete(".*", serve);
  s.Options(".*", serve);
  port_ = s.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() only acts on a running server, so be sure it runs before the constructor returns.
  while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
  Release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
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
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<Reply>>(std::move(replies));
  On(method, path, Handler([state, list](const Request&) {
       std::lock_guard<std::mutex> lock(state->first);
       if (list->empty()) return Reply::Json(404, R"({"error":"not scripted"})");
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
  return impl_->changed.wait_for(lock, timeout, [&] {
    return std::any_of(impl_->requests.begin(), impl_->requests.end(),
                       [&](const Request& r) { return r.method == method && r.path == path; });
  });
}

void FakeService::Release() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->released = true;
  }
  impl_->changed.notify_all();
}

}  // namespace vesk::test
