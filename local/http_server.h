// The HTTP/1.1 server of vesk-local (and of the tests' fake service): our own accept loop over
// asynchronous connections on a few threads, so a slow client costs no thread. Every limit is
// applied before anything unbounded is read: the header's size and field count, a body limit
// chosen by the route once the header is in, deadlines for the header and for a body that falls
// below a minimum rate, an idle limit for kept-alive connections, and caps on open connections.
// Large bodies go to a route's sink piece by piece; file replies stream from disk. Handlers run
// on a small pool of their own. This header holds no third-party types.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vesk/status.h"

namespace vesk::http {

// Header names compare without regard to case.
struct NameLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};
using Fields = std::multimap<std::string, std::string, NameLess>;

// One request as its handler sees it.
struct Request {
  std::string method;
  std::string target;  // as sent: path and query, e.g. "/v1/runs?state=failed"
  std::string path;    // the target's path, %-decoded
  Fields headers;
  std::multimap<std::string, std::string> params;  // the query's parameters, decoded
  std::string body;                                // the whole body (routes without a sink)
  std::vector<std::string> matches;  // the route pattern's match: [0] the path, then its groups
  std::string remote_addr;
  int remote_port = 0;

  bool HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }
  // The first value of the header, or "" when absent.
  std::string Header(std::string_view name) const;
  bool HasParam(const std::string& name) const { return params.count(name) > 0; }
  // The first value of the query parameter, or "" when absent.
  std::string Param(const std::string& name) const;
};

// One reply. A handler sets the status and a body (text or an open file); the server adds
// Content-Length and, when the connection ends after it, "Connection: close".
class Response {
 public:
  Response() = default;
  ~Response();
  Response(Response&& other) noexcept;
  Response& operator=(Response&& other) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status = 200;
  Fields headers;
  std::string body;
  // End the connection once this reply is out.
  bool close = false;
  // When larger than the body's size: the Content-Length announced, after which the connection
  // ends, so the reply arrives cut short. Only tests of clients want this.
  int64_t announced = -1;

  // Sets the body and its Content-Type.
  void SetContent(std::string content, std::string_view type);
  // Replaces every value of the header with `value`.
  void SetHeader(std::string_view name, std::string value);
  // Adds a value of the header beside any it has (Set-Cookie).
  void AddHeader(std::string_view name, std::string value);
  // The body is the first `size` bytes of the open file `fd`, which the reply now owns and
  // closes; it is sent from disk a piece at a time.
  void SetFile(int fd, int64_t size, std::string_view type);

  int file() const { return fd_; }
  int64_t file_size() const { return file_size_; }

 private:
  int fd_ = -1;
  int64_t file_size_ = 0;
};

using Handler = std::function<void(const Request&, Response&)>;

// Where a route that takes a large body puts it, piece by piece as it arrives, so that the
// body is never held whole. Write runs on a connection's thread and should only store; Finish
// may take its time.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Takes the next piece. False when it cannot: the rest of the body is not read, Finish is
  // called at once and the connection ends after its reply.
  virtual bool Write(std::string_view piece) = 0;
  // Called once the body is complete (or Write failed), to set the reply. The request's body
  // field is empty. A sink dropped without Finish (the body was over its limit, or the client
  // went away) must clean up after itself.
  virtual void Finish(const Request& req, Response& res) = 0;
};
// Looks at a request whose header is in and returns the sink for its body, or null after
// setting a refusal in `res`; the body is then not read.
using SinkHandler = std::function<std::unique_ptr<BodySink>(const Request&, Response&)>;

// Routes by method and a regular expression that must match the whole %-decoded path.
class Router {
 public:
  void Get(std::string pattern, Handler h) { Handle("GET", std::move(pattern), std::move(h)); }
  void Post(std::string pattern, Handler h) { Handle("POST", std::move(pattern), std::move(h)); }
  void Put(std::string pattern, Handler h) { Handle("PUT", std::move(pattern), std::move(h)); }
  // A route for `method` ("" for every method) whose body is read whole, up to the server's
  // limit for bodies in memory.
  void Handle(std::string method, std::string pattern, Handler h);
  // A route whose body of at most `limit` bytes goes to the sink `open` gives.
  void Stream(std::string method, std::string pattern, int64_t limit, SinkHandler open);

  struct Route;
  // The route for `method` and `path`, its match filled in `matches`; null when none.
  // `path_known` tells whether another method has a route for the path.
  const Route* Find(std::string_view method, const std::string& path,
                    std::vector<std::string>& matches, bool& path_known) const;

 private:
  std::vector<std::shared_ptr<Route>> routes_;
};

struct ServerOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free one
  // HTTPS with this certificate chain and private key (PEM files), when both are given.
  std::string tls_cert;
  std::string tls_key;

  int io_threads = 2;                          // run the connections
  int handler_threads = 4;                     // run the handlers
  int64_t max_body = int64_t{1} << 20;         // bodies read whole: 413 above
  size_t max_header_bytes = size_t{64} << 10;  // request line and fields: 431 above
  int max_fields = 100;                        // 431 above
  // The whole header (and a TLS handshake): from the connection's start for its first request,
  // from the first byte for later ones.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds idle_timeout{7000};    // a kept-alive connection between requests
  std::chrono::milliseconds body_grace{10000};     // a body may start slowly ...
  int64_t min_body_rate = int64_t{64} << 10;       // ... then must come this fast (bytes/s)
  std::chrono::milliseconds write_timeout{15000};  // for each piece of a reply
  int max_connections = 1024;                      // open at once: more are turned away
  int max_connections_per_address = 768;           // from one client address

  // Called after each reply has been written, on a connection's thread: the request (only
  // method and path when its header was not understood), the status and the milliseconds since
  // the header was in.
  std::function<void(const Request&, int status, double millis)> log;
  // Fills the reply to a request the server refuses itself (404, 405, 413, 431, 400).
  // The default is the message as text/plain.
  std::function<void(Response&, int status, std::string_view message)> refuse;
};

// One request-log line: method, path (control characters, blanks and "%" %-escaped), status
// and milliseconds, e.g. "vesk-local: GET /v1/runs 200 1.3 ms\n".
std::string RequestLine(std::string_view method, std::string_view path, int status, double millis);

class Server {
 public:
  Server(Router router, ServerOptions options);
  // Stops the server and waits for its threads.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the certificate (with TLS), binds and listens. Connections wait in the backlog
  // until Start. Fails with the reason when the address is taken or the files are unusable.
  Status Listen();
  // Starts the threads that accept and serve. Does nothing once stopped.
  void Start();
  // Blocks until Stop.
  void Wait();
  // Stops accepting and ends every connection. Safe from any thread, at any moment (before
  // Listen and Start too), and more than once.
  void Stop();

  int port() const;
  bool tls() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::http
