/*
 * Accepts TCP connections, plain or TLS, and answers HTTP/1.1 requests on them, one coroutine per
 * connection, each on its own strand. A request goes from header to route lookup to body to
 * handler to reply, and the loop then reads the next request on the same connection. Network work
 * runs on the io_context's threads, while handlers, sink openers and sink finishers run on a
 * separate pool and hand control back to the strand. The expected order of calls is Listen, then
 * Start; Stop begins the shutdown and the destructor completes it by joining the threads and the
 * pool.
 */
#include "http_server.h"

#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <utility>

namespace vesk::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Compares only the common length, so the views need no terminating zero, and lets the shorter
// name win a tie: "Accept" against "accept-encoding" is equal over 6 characters, then 6 < 15 puts
// it first. Names that differ only in case are equivalent, which keeps their values together in a
// Fields multimap.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
  int c = strncasecmp(a.data(), b.data(), std::min(a.size(), b.size()));
  return c != 0 ? c < 0 : a.size() < b.size();
}

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

std::string Request::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

Response::~Response() {
  if (fd_ >= 0) ::close(fd_);
}

// The member initialisers have already set fd_ to -1 here, so the assignment finds no descriptor
// of its own to close.
Response::Response(Response&& other) noexcept { *this = std::move(other); }

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    status = other.status;
    headers = std::move(other.headers);
    body = std::move(other.body);
    close = other.close;
    announced = other.announced;
    // Leaves -1 in the source, so exactly one of the two objects closes the descriptor.
    fd_ = std::exchange(other.fd_, -1);
    file_size_ = other.file_size_;
  }
  return *this;
}

void Response::SetContent(std::string content, std::string_view type) {
  body = std::move(content);
  SetHeader("Content-Type", std::string(type));
}

// Erases the whole range of equal names first, since Fields is a multimap and emplace alone would
// add a second value beside the old one.
void Response::SetHeader(std::string_view name, std::string value) {
  auto [first, last] = headers.equal_range(name);
  headers.erase(first, last);
  headers.emplace(std::string(name), std::move(value));
}

void Response::AddHeader(std::string_view name, std::string value) {
  headers.emplace(std::string(name), std::move(value));
}

// Takes ownership of `fd` and closes a file set earlier. WriteReply looks at the file before the
// body, so once a file is set, a later SetContent changes the type but not the bytes sent.
void Response::SetFile(int fd, int64_t size, std::string_view type) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  file_size_ = size;
  body.clear();
  SetHeader("Content-Type", std::string(type));
}

// A route has either `handler` or `open`, and Serve tells the two kinds apart by whether `open` is
// set. `limit` counts only for the second kind; the others use ServerOptions::max_body.
struct Router::Route {
  std::string method;  // "" for every method
  std::regex pattern;
  Handler handler;
  SinkHandler open;  // set for routes whose body goes to a sink
  int64_t limit = 0;
};

// The pattern is compiled here, so a malformed one throws std::regex_error at registration and not
// while a request is served.
void Router::Handle(std::string method, std::string pattern, Handler h) {
  routes_.push_back(std::make_shared<Route>(
      Route{std::move(method), std::regex(pattern), std::move(h), nullptr, 0}));
}

void Router::Stream(std::string method, std::string pattern, int64_t limit, SinkHandler open) {
  routes_.push_back(std::make_shared<Route>(
      Route{std::move(method), std::regex(pattern), nullptr, std::move(open), limit}));
}

// Tries the routes in the order they were added and returns the first whose pattern and method
// both fit, so a specific pattern must be registered before a broader one. The pointer stays valid
// as long as a Router holds the route.
const Router::Route* Router::Find(std::string_view method, const std::string& path,
                                  std::vector<std::string>& matches, bool& path_known) const {
  path_known = false;
  for (const auto& r : routes_) {
    std::smatch m;
    if (!std::regex_match(path, m, r->pattern)) continue;
    if (!r->method.empty() && r->method != method) {
      // Only noted, since a later route may still fit. The caller reads the flag when the result
      // is null, to choose between 405 and 404.
      path_known = true;
      continue;
    }
    // Copies the groups into strings, because the smatch only points into `path`. A group that
    // took no part in the match becomes "".
    matches.assign(m.begin(), m.end());
    return r.get();
  }
  return nullptr;
}

// Escaping keeps each request on one line with a fixed number of blanks: the decoded path "/a b%"
// is written as "/a%20b%25", and a line feed in it as "%0A". An empty method or path, as after an
// unreadable header, is written as "-" so that the columns stay in place.
std::string RequestLine(std::string_view method, std::string_view path, int status, double millis) {
  auto escaped = [](std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned, so that those from 0x80 up pass through unchanged; as
    // negative chars they would fall under the 0x20 test and index kHex wrongly.
    for (unsigned char c : text) {
      if (c <= 0x20 || c == 0x7f || c == '%') {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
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

namespace {

int HexDigit(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// %-decodes `text`; with `plus`, "+" stands for a blank (form and query encoding).
std::string Decode(std::string_view text, bool plus) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // An escape needs two hex digits after the "%"; anything else, such as "%4" at the end or
    // "%zz", is kept as it stands. The text is decoded once only: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
      i += 2;
    } else if (plus && text[i] == '+') {
      out += ' ';
    } else {
      out += text[i];
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" stays inside its value.
// "a=1&&b&c=x+y" gives a="1", b="" and c="x y"; the empty pair is skipped, and only the first "="
// of a pair separates, so "a=b=c" gives a="b=c".
void ParseQuery(std::string_view query, std::multimap<std::string, std::string>& params) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    params.emplace(Decode(pair.substr(0, eq), true),
                   eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true));
  }
}

// Where the body of a request goes while it is read: a string up to a limit, or a sink.
struct BodyTarget {
  // Serve sets one of `text` and `sink` once the route is known, and sets the other to null.
  std::string* text = nullptr;
  BodySink* sink = nullptr;
  // Zero until Serve sets it, so it has to be set before the first piece of a body is read.
  uint64_t limit = 0;
  // Counts body bytes without chunk framing. Serve also derives the body's moving deadline from
  // it.
  uint64_t received = 0;
  bool over = false;         // more than `limit` came
  bool sink_failed = false;  // the sink took no more
};

// A request parser that keeps the header in plain strings, counts its fields, refuses the
// framings that could be read two ways, and hands the body to its target as it arrives.
class RequestParser : public bhttp::basic_parser<true> {
 public:
  RequestParser(size_t max_header, int max_fields) : max_fields_(max_fields) {
    header_limit(static_cast<std::uint32_t>(max_header));
    // Chosen by the route once the header is in. Not boost::none: Beast 1.74 compares the
    // Content-Length with it as an optional, and every length is larger than none.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> fields;
  // Tells a field count over the limit from a header that is too long, as both end in the same
  // error code and the same 431 but need different messages.
  bool too_many_fields = false;
  BodyTarget body;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method_text, beast::string_view target_text,
                       int, error_code&) override {
    method.assign(method_text.data(), method_text.size());
    target.assign(target_text.data(), target_text.size());
  }
  // The base class declares this pure virtual, so it must exist although this parser reads
  // requests only.
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    // Checked before the field is stored: with a limit of 100, the 101st field ends the parse.
    if (static_cast<int>(fields.size()) >= max_fields_) {
      too_many_fields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    // The two flags are compared below after every field, so a request with both Content-Length
    // and Transfer-Encoding is refused whichever comes first. A second Transfer-Encoding is
    // refused even when it says "chunked" again.
    if (name == bhttp::field::content_length) has_length_ = true;
    if (name == bhttp::field::transfer_encoding) {
      // Only a plain "chunked" is understood; any other coding would leave the length unknown.
      if (has_coding_ || !beast::iequals(value, "chunked")) {
        ec = bhttp::error::bad_transfer_encoding;
        return;
      }
      has_coding_ = true;
    }
    if (has_length_ && has_coding_) {
      ec = bhttp::error::bad_content_length;
      return;
    }
    fields.emplace_back(std::string(name_text.data(), name_text.size()),
                        std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view piece, error_code& ec) override { return Take(piece, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code& ec) override {
    return Take(piece, ec);
  }
  void on_finish_impl(error_code&) override {}

  // Receives every piece of a body, chunked or not, and is the check that holds a chunked body to
  // its limit, as that announces no length. A piece that crosses the limit is dropped whole: with
  // a limit of 10 and 8 bytes received, a piece of 4 makes 12 and none of it is stored. The flags
  // set beside `ec` tell Serve why the read ended.
  size_t Take(beast::string_view piece, error_code& ec) {
    body.received += piece.size();
    if (body.received > body.limit) {
      body.over = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    if (body.sink) {
      if (!body.sink->Write(std::string_view(piece.data(), piece.size()))) {
        body.sink_failed = true;
        ec = net::error::operation_aborted;
        return 0;
      }
    } else if (body.text) {
      body.text->append(piece.data(), piece.size());
    }
    return piece.size();
  }

  int max_fields_;
  bool has_length_ = false;
  bool has_coding_ = false;
};

const char* RefusalText(int status) {
  switch (status) {
    case 400:
      return "the request could not be read";
    case 404:
      return "not found";
    case 405:
      return "method not allowed";
    case 413:
      return "the request body is too large";
    case 431:
      return "the request header is too large";
    default:
      return "the request could not be served";
  }
}

}  // namespace

struct Server::Impl {
  // The order matters for destruction: the io_context's queue still holds connections that
  // refer to everything declared before it; the pool's queue holds connections too, so it goes
  // first, while their io_context is alive.
  Router router;
  ServerOptions options;
  std::mutex mu;
  std::condition_variable stopped_cv;
  bool started = false;
  // Both flags are guarded by `mu`. `stopped` is never cleared, so a stopped server cannot be
  // started again.
  bool stopped = false;
  int open = 0;                         // connections open
  std::atomic<int> busy = 0;            // requests between their header and their log line
  std::map<std::string, int> per_addr;  // of those, by client address
  // Filled by Listen when a certificate or key is configured; its presence makes Accept wrap
  // connections in TLS.
  std::optional<net::ssl::context> tls;
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::vector<std::thread> threads;
  net::thread_pool pool;

  // The pool is sized from the member `options`, which is initialised before it, and not from the
  // parameter, which has been moved from by then.
  Impl(Router r, ServerOptions o)
      : router(std::move(r)),
        options(std::move(o)),
        pool(static_cast<size_t>(std::max(1, options.handler_threads))) {
    // Refuse calls this hook without testing it, so a default has to be in place.
    if (!options.refuse) {
      options.refuse = [](Response& res, int status, std::string_view message) {
        res.status = status;
        res.SetContent(std::string(message) + "\n", "text/plain; charset=utf-8");
      };
    }
  }

  void Refuse(Response& res, int status, const std::string& message) {
    options.refuse(res, status, message);
  }

  // Counts a new connection from `addr`; false when a cap is reached.
  bool Admit(const std::string& addr) {
    std::lock_guard lock(mu);
    if (open >= options.max_connections || per_addr[addr] >= options.max_connections_per_address) {
      // Indexing the map creates a zero entry for an unknown address; dropping it keeps
      // turned-away addresses from piling up in the map.
      if (per_addr[addr] == 0) per_addr.erase(addr);
      return false;
    }
    open++;
    per_addr[addr]++;
    return true;
  }
  // Pairs with a successful Admit, through the Count object in Serve. Erasing at zero leaves only
  // addresses with open connections in the map.
  void Release(const std::string& addr) {
    std::lock_guard lock(mu);
    open--;
    if (--per_addr[addr] == 0) per_addr.erase(addr);
  }

  net::awaitable<void> Accept();
  net::awaitable<void> Drain();
  template <class Stream>
  net::awaitable<void> Serve(Stream stream, std::string addr, int peer_port);
  template <class Stream>
  net::awaitable<bool> WriteReply(Stream& stream, const Request& req, Response& res,
                                  bool keep_alive, bool head);
  template <class F>
  net::awaitable<void> OnPool(F f);
};

// Runs `f` on the handler pool, then resumes on the connection's own executor.
template <class F>
net::awaitable<void> Server::Impl::OnPool(F f) {
  // Capturing `f` by reference works because the coroutine, whose frame holds it, stays suspended
  // until the handler is resumed. For the same reason the callables Serve passes may use its
  // locals without a lock.
  auto initiate = [this, &f](auto handler) {
    net::post(pool, [&f, handler = std::move(handler)]() mutable {
      f();
      auto ex = net::get_associated_executor(handler);
      // Posting to the handler's executor takes the coroutine back to its strand; calling the
      // handler directly would continue the connection on a pool thread.
      net::post(ex, std::move(handler));
    });
  };
  co_await net::async_initiate<decltype(net::use_awaitable), void()>(initiate, net::use_awaitable);
}

// Stops the io_context once no request is being answered, or after half a second.
net::awaitable<void> Server::Impl::Drain() {
  net::steady_timer wait(ioc);
  // 50 waits of 10 ms make up the half second. Connections idle between requests are not counted
  // in `busy`, so they do not delay the stop.
  for (int i = 0; i < 50 && busy > 0; i++) {
    error_code ec;
    wait.expires_after(std::chrono::milliseconds(10));
    co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
  ioc.stop();
}

net::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    error_code ec;
    // Several threads run the io_context, so each connection gets a strand that keeps its own
    // steps from running at the same time.
    tcp::socket socket(net::make_strand(ioc));
    co_await acceptor.async_accept(socket, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors, most likely: wait a moment rather than spin.
      net::steady_timer wait(ioc, std::chrono::milliseconds(50));
      co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    error_code ignored;
    // If the peer has already gone, this yields the default endpoint, and the connection is
    // counted under 0.0.0.0.
    tcp::endpoint peer = socket.remote_endpoint(ignored);
    std::string addr = peer.address().to_string();
    if (!Admit(addr)) {
      // Turned away with a word where the connection is plain; TLS would need a handshake.
      if (!tls) {
        static constexpr std::string_view kBusy =
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
            "Content-Length: 23\r\nConnection: close\r\n\r\ntoo many connections\r\n\r\n";
        // The refusal is sent from the accept loop itself, which a blocking send to a slow client
        // would hold up for everyone.
        socket.non_blocking(true, ignored);
        socket.send(net::buffer(kBusy.data(), kBusy.size() - 2), 0, ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
      }
      socket.close(ignored);
      continue;
    }
    // WriteReply sends the header and the body in separate writes; without this option the second
    // could be held back until the first is acknowledged.
    socket.set_option(tcp::no_delay(true), ignored);
    // Taken before the socket is moved into the stream below.
    auto ex = socket.get_executor();
    if (tls) {
      net::co_spawn(
          ex,
          Serve(beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
                addr, peer.port()),
          net::detached);
    } else {
      net::co_spawn(ex, Serve(beast::tcp_stream(std::move(socket)), addr, peer.port()),
                    net::detached);
    }
  }
}

// Sends the header, then the body in pieces, each with a fresh write_timeout. Returns true only
// when the reply went out complete, so that the connection may carry another request; false means
// it must end.
template <class Stream>
net::awaitable<bool> Server::Impl::WriteReply(Stream& stream, const Request& req, Response& res,
                                              bool keep_alive, bool head) {
  bhttp::response<bhttp::buffer_body> reply;
  reply.result(static_cast<unsigned>(res.status));
  reply.version(11);
  // insert, unlike set, keeps repeated names, so several Set-Cookie values all go out.
  for (const auto& [name, value] : res.headers) reply.insert(name, value);
  int64_t length = res.file() >= 0 ? res.file_size() : static_cast<int64_t>(res.body.size());
  // With `announced` 100 and a body of 40 bytes, the header promises 100, 40 are sent and the
  // connection closes. The default of -1 is never larger than a length.
  bool cut = res.announced > length;
  reply.content_length(static_cast<uint64_t>(cut ? res.announced : length));
  if (!keep_alive || cut) reply.set(bhttp::field::connection, "close");
  auto& lowest = beast::get_lowest_layer(stream);

  bhttp::response_serializer<bhttp::buffer_body> sr(reply);
  error_code ec;
  reply.body().data = nullptr;
  reply.body().more = true;
  lowest.expires_after(options.write_timeout);
  co_await bhttp::async_write_header(stream, sr, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;
  (void)req;
  // A HEAD reply carries the Content-Length of the body it leaves out. Setting `more` to false
  // lets the serializer end the message without one.
  if (head || length == 0) {
    if (!cut) {
      reply.body().more = false;
      co_await bhttp::async_write(stream, sr, net::redirect_error(net::use_awaitable, ec));
    }
    co_return !ec && !cut;
  }
  std::vector<char> chunk;
  int64_t sent = 0;
  while (sent < length) {
    size_t n;
    if (res.file() >= 0) {
      // A file goes out in pieces of at most 64 KiB: 150000 bytes are sent as 65536, 65536 and
      // 18928. A body in memory is handed over in one piece, so the loop runs once for it.
      chunk.resize(static_cast<size_t>(std::min<int64_t>(length - sent, 64 << 10)));
      ssize_t got = pread(res.file(), chunk.data(), chunk.size(), sent);
      if (got <= 0) co_return false;  // the file shrank: the reply cannot be completed
      n = static_cast<size_t>(got);
      reply.body().data = chunk.data();
    } else {
      n = static_cast<size_t>(length - sent);
      reply.body().data = res.body.data() + sent;
    }
    reply.body().size = n;
    sent += static_cast<int64_t>(n);
    // For a reply that is cut short, `more` stays true after the last piece, so the serializer
    // does not treat the message as finished.
    reply.body().more = sent < length || cut;
    lowest.expires_after(options.write_timeout);
    co_await bhttp::async_write(stream, sr, net::redirect_error(net::use_awaitable, ec));
    // The serializer reports need_buffer when a piece is written and more is to follow, which is
    // the normal course here.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) co_return false;
  }
  co_return !cut;
}

// Runs one connection from handshake to close. Each turn of the loop handles one request with a
// new parser, Request and Response; only `buffer` carries over, as it may already hold the start
// of the next request.
template <class Stream>
net::awaitable<void> Server::Impl::Serve(Stream stream, std::string addr, int peer_port) {
  // Gives the connection's place back on every way out, including when the coroutine is destroyed
  // along with the io_context.
  struct Count {
    Impl* impl;
    std::string addr;
    ~Count() { impl->Release(addr); }
  } count{this, addr};
  auto& lowest = beast::get_lowest_layer(stream);
  error_code ec;
  constexpr bool kTLS = !std::is_same_v<Stream, beast::tcp_stream>;
  if constexpr (kTLS) {
    lowest.expires_after(options.header_timeout);
    co_await stream.async_handshake(net::ssl::stream_base::server,
                                    net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
  }
  // The room beyond the header limit allows a read of 16 KiB while the parser, not the buffer,
  // decides when a header is too large.
  beast::flat_buffer buffer(options.max_header_bytes + (16 << 10));
  bool first = true;
  for (;;) {
    // Wait for the next request's first bytes: the whole header deadline for the first request,
    // the idle limit between requests.
    if (buffer.size() == 0) {
      lowest.expires_after(first ? options.header_timeout : options.idle_timeout);
      size_t n = co_await stream.async_read_some(buffer.prepare(16 << 10),
                                                 net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      buffer.commit(n);
    }
    // The first request's header is due within the deadline from the connection's start,
    // a later one's from its first byte.
    if (!first) lowest.expires_after(options.header_timeout);
    first = false;

    RequestParser parser(options.max_header_bytes, options.max_fields);
    co_await bhttp::async_read_header(stream, buffer, parser,
                                      net::redirect_error(net::use_awaitable, ec));
    auto header_in = Clock::now();
    // Held until the end of the loop's turn, on every path, so Drain waits for the reply and its
    // log line.
    struct Busy {
      std::atomic<int>& n;
      explicit Busy(std::atomic<int>& count) : n(count) { n++; }
      ~Busy() { n--; }
      Busy(const Busy&) = delete;
      Busy& operator=(const Busy&) = delete;
    } busy_now(busy);
    Request req;
    req.method = parser.method;
    req.target = parser.target;
    req.remote_addr = addr;
    req.remote_port = peer_port;
    size_t query = req.target.find('?');
    // Only the part before "?" is decoded, and "+" stays a plus, as it stands for a blank only in
    // queries.
    req.path = Decode(std::string_view(req.target).substr(0, query), false);
    Response res;
    bool head = req.method == "HEAD";

    // Writes the reply and logs it, even when the write failed. The result tells whether the loop
    // may read another request.
    auto finish = [&](bool keep_alive) -> net::awaitable<bool> {
      bool ok = co_await WriteReply(stream, req, res, keep_alive && !res.close, head);
      if (options.log) {
        options.log(req, res.status,
                    std::chrono::duration<double, std::milli>(Clock::now() - header_in).count());
      }
      co_return ok&& keep_alive && !res.close;
    };
    // Ends a connection whose request was not read to its end: the client gets a moment to stop
    // sending, so that closing with unread bytes does not reset the reply away.
    auto linger = [&]() -> net::awaitable<void> {
      error_code ignored;
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // One deadline for the whole loop, not one per read, so a client that keeps sending is cut
      // off after a second or about 4 MiB, whichever comes first.
      lowest.expires_after(std::chrono::seconds(1));
      size_t discarded = 0;
      char sink[16384];
      while (discarded < (size_t{4} << 20)) {
        size_t n = co_await lowest.async_read_some(
            net::buffer(sink), net::redirect_error(net::use_awaitable, ignored));
        if (ignored) break;
        discarded += n;
      }
    };

    if (ec) {
      // The client closed, went silent or vanished, so there is nobody to send a refusal to.
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::operation_aborted || ec == net::error::eof ||
          ec == net::error::connection_reset) {
        co_return;
      }
      // The header is too large or cannot be read one way only: refused, and the connection
      // ends, since where the next request would start is unknown.
      bool too_large = ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow;
      res.close = true;
      Refuse(res, too_large ? 431 : 400,
             parser.too_many_fields ? "the request header has more than " +
                                          std::to_string(options.max_fields) + " fields"
             : too_large ? "the request header is larger than " +
                               std::to_string(options.max_header_bytes) + " bytes"
                         : std::string("the request could not be read: ") + ec.message());
      co_await finish(false);
      co_await linger();
      co_return;
    }
    for (auto& [name, value] : parser.fields) req.headers.emplace(name, value);
    if (query != std::string::npos)
      ParseQuery(std::string_view(req.target).substr(query + 1), req.params);

    // The parser is already done after the header when the request has no body. Otherwise unread
    // bytes follow, and a reply sent now must end the connection.
    bool body_pending = !parser.is_done();
    bool path_known = false;
    const Router::Route* route =
        router.Find(head ? "GET" : req.method, req.path, req.matches, path_known);
    int64_t limit = route && route->open ? route->limit : options.max_body;
    std::unique_ptr<BodySink> sink;
    if (!route) {
      Refuse(res, path_known ? 405 : 404, RefusalText(path_known ? 405 : 404));
    } else if (parser.content_length() && *parser.content_length() > static_cast<uint64_t>(limit)) {
      res.close = true;
      Refuse(res, 413,
             "the request body is too large: at most " + std::to_string(limit) + " bytes here");
    } else if (route->open) {
      // Runs on the pool because opening a sink may take time; the pieces are later written from
      // the connection's own strand.
      co_await OnPool([&] { sink = route->open(req, res); });
      if (!sink) res.close = res.close || body_pending;
    }
    // Collects every case that is answered without reading the body. The 413 above gets here
    // through its status, so the refuse hook must set the status it is given.
    if (!route || res.status >= 400 || (route->open && !sink)) {
      bool keep = !body_pending && parser.keep_alive();
      if (!co_await finish(keep)) {
        if (body_pending) co_await linger();
        co_return;
      }
      continue;
    }

    // The body, at the pace the rate floor allows.
    parser.body.limit = static_cast<uint64_t>(limit);
    parser.body.sink = sink.get();
    parser.body.text = sink ? nullptr : &req.body;
    parser.body_limit(static_cast<uint64_t>(limit));
    // Sent only after the route has accepted the request, so a client that waits for it learns of
    // a refusal before sending its body.
    if (body_pending && beast::iequals(req.Header("Expect"), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest.expires_after(options.write_timeout);
      co_await net::async_write(stream, net::buffer(kContinue.data(), kContinue.size()),
                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
    }
    auto body_start = Clock::now();
    while (!parser.is_done()) {
      // The deadline moves on with every byte: the grace, then one second per min_body_rate.
      auto allowed = options.body_grace +
                     std::chrono::milliseconds(static_cast<int64_t>(parser.body.received) * 1000 /
                                               std::max<int64_t>(1, options.min_body_rate));
      lowest.expires_at(body_start + allowed);
      co_await bhttp::async_read_some(stream, buffer, parser,
                                      net::redirect_error(net::use_awaitable, ec));
      // The parser's own limit check can report this without going through Take; setting the flag
      // leads both to the 413 below.
      if (ec == bhttp::error::body_limit) parser.body.over = true;
      if (ec) break;
    }
    // A body over its limit and a failed sink also leave `ec` set, but both still get a reply
    // further down.
    if (ec && !parser.body.over && !parser.body.sink_failed) {
      // Timed out or gone: nobody to answer. A sink dropped here cleans up after itself.
      if (ec != beast::error::timeout && ec != net::error::eof &&
          ec != bhttp::error::partial_message && ec != net::error::connection_reset &&
          ec != net::error::operation_aborted) {
        res.close = true;
        Refuse(res, 400, std::string("the request body could not be read: ") + ec.message());
        co_await finish(false);
        co_await linger();
      }
      co_return;
    }
    if (parser.body.over) {
      // Dropped without Finish, so that the sink has cleaned up before the client is told of the
      // refusal.
      sink.reset();
      res.close = true;
      Refuse(res, 413,
             "the request body is too large: at most " + std::to_string(limit) + " bytes here");
      co_await finish(false);
      co_await linger();
      co_return;
    }
    // False here means that the sink refused a piece: Finish still sets the reply, but the rest of
    // the body is unread and the connection has to end.
    bool complete = parser.is_done();
    co_await OnPool([&] {
      if (sink) {
        sink->Finish(req, res);
      } else {
        route->handler(req, res);
      }
    });
    sink.reset();
    if (!co_await finish(complete && parser.keep_alive())) {
      if (!complete) co_await linger();
      co_return;
    }
  }
}

Server::Server(Router router, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(router), std::move(options))) {}

// The order matters: the I/O threads end first so that nothing new is posted to the pool, then the
// pool finishes the handlers it has. This waits for a handler that is still running, however long
// it takes.
Server::~Server() {
  Stop();
  for (auto& t : impl_->threads) t.join();
  impl_->pool.join();
}

Status Server::Listen() {
  const ServerOptions& o = impl_->options;
  try {
    // Either setting alone turns TLS on; the missing file then fails to load and Listen reports
    // it, instead of the server falling back to plain HTTP.
    if (!o.tls_cert.empty() || !o.tls_key.empty()) {
      impl_->tls.emplace(net::ssl::context::tls_server);
      impl_->tls->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                              net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 |
                              net::ssl::context::no_tlsv1_1);
      error_code ec;
      impl_->tls->use_certificate_chain_file(o.tls_cert, ec);
      if (!ec) impl_->tls->use_private_key_file(o.tls_key, net::ssl::context::pem, ec);
      if (ec) {
        impl_->tls.reset();
        return Status::Other("cannot use the certificate " + o.tls_cert + " and key " + o.tls_key);
      }
    }
    error_code ec;
    auto address = net::ip::make_address(o.host, ec);
    if (ec) return Status::Other("cannot listen on " + o.host + ": not an IP address");
    tcp::endpoint ep(address, static_cast<unsigned short>(o.port));
    tcp::acceptor& a = impl_->acceptor;
    a.open(ep.protocol(), ec);
    // Lets a restarted server bind its port while connections of the previous one are still in
    // TIME_WAIT.
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      error_code ignored;
      // Start tests whether the acceptor is open, so closing it makes Start do nothing after a
      // failed Listen.
      a.close(ignored);
      std::string where = o.host + (o.port ? ":" + std::to_string(o.port) : "");
      return Status::Other("cannot listen on " + where + ": " + ec.message());
    }
    // Asks the socket for its port, as option 0 lets the system choose one.
    impl_->port = a.local_endpoint(ec).port();
  } catch (const std::exception& e) {
    return Status::Other(std::string("cannot listen: ") + e.what());
  }
  return Status();
}

void Server::Start() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // A second call, a call after Stop and a call without a successful Listen all return here.
    if (m.stopped || m.started || !m.acceptor.is_open()) return;
    m.started = true;
  }
  net::co_spawn(m.acceptor.get_executor(), m.Accept(), net::detached);
  for (int i = 0; i < std::max(1, m.options.io_threads); i++) {
    m.threads.emplace_back([&m] {
      // Handlers throw nothing of ours; anything else ends the process as it would unhandled.
      m.ioc.run();
    });
  }
}

void Server::Wait() {
  std::unique_lock lock(impl_->mu);
  // The predicate makes this return at once when Stop came first. Replies may still be going out
  // when it returns; the destructor is what waits for the threads.
  impl_->stopped_cv.wait(lock, [&] { return impl_->stopped; });
}

// Only starts the shutdown and returns without waiting for it. Calls after the first return at the
// flag, so Drain is spawned once.
void Server::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    if (m.stopped) return;
    m.stopped = true;
  }
  // Requests being answered get a moment to finish (so a reply that has gone out gets its log
  // line), then the io_context stops; the acceptor closes once its threads are gone (in the
  // destructor), and connections go with the io_context. Without running threads, the
  // destructor has nothing to wait for.
  net::co_spawn(m.ioc, m.Drain(), net::detached);
  m.stopped_cv.notify_all();
}

// 0 until Listen has succeeded.
int Server::port() const { return impl_->port; }
bool Server::tls() const { return impl_->tls.has_value(); }

}  // namespace vesk::http
