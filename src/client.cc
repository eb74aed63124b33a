// The request pipeline (Do), plain downloads (Get), the base catalogue, and the client's
// constructor.
#include "vesk/client.h"

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "http_transport.h"
#include "request.h"
#include "text.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk {

namespace {

constexpr size_t kMaxReplyBytes = 64u << 20;  // API replies are cut here
constexpr std::chrono::seconds kClientLimit{60};

}  // namespace

std::shared_ptr<Client> New(std::string key) {
  auto c = std::make_shared<Client>();
  c->Key = std::move(key);
  c->BaseURL = std::string(kDefaultBaseURL);
  c->HTTP = std::make_shared<HttpClient>(kClientLimit);
  return c;
}

Status Do(const Client& client, const Context& ctx, std::string_view method, std::string_view path,
          const std::string* body, const std::function<Status(std::string_view)>& decode) {
  std::string_view base = client.BaseURL;
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);

  HttpRequest req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  if (!client.Key.empty()) req.headers.emplace_back("Authorization", "Bearer " + client.Key);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.emplace_back("User-Agent", "vesk-sdk");
  req.max_body = kMaxReplyBytes;

  if (!client.HTTP) return Status::Other(req.method + " \"" + req.url + "\": no HTTP client");
  HttpResult r;
  try {
    r = client.HTTP->Send(ctx, req);
  } catch (const std::bad_alloc&) {
    return Status::OutOfMemory();
  }
  if (!r.err.ok()) return r.err;

  const HttpResponse& resp = r.response;
  if (resp.status < 300) return decode ? decode(resp.body) : Status();

  wire::ErrorReply reply;
  (void)json::Unmarshal(resp.body, reply);  // a body that is not JSON still explains itself
  Error e;
  e.Status = resp.status;
  if (!reply.Error.empty())
    e.Message = reply.Error;
  else
    e.Message = std::string(TrimAsciiSpace(resp.body));
  return Status::Refused(std::move(e));
}

namespace {

// A GET of a pre-signed address without the key; the body goes to `sink` when given. Any status
// but 200 is the download error, and that reply's body is not read.
Status SendGet(const Client& client, const Context& ctx, const std::string& url, BodySink* sink,
               std::string& body) {
  if (!client.HTTP) return Status::Other("GET \"" + url + "\": no HTTP client");
  HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.body_only_on_200 = true;
  req.sink = sink;
  HttpResult r;
  try {
    r = client.HTTP->Send(ctx, req);
  } catch (const std::bad_alloc&) {
    body.clear();
    return Status::OutOfMemory();
  }
  body = std::move(r.response.body);
  if (!r.err.ok()) return r.err;
  if (r.response.status != 200) {
    body.clear();
    return Status::Other("vesk: download: " + r.response.status_text);
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> Get(const Client& client, const Context& ctx, const std::string& url) {
  Result<std::string> out;
  out.err = SendGet(client, ctx, url, nullptr, out.value);
  return out;
}

Status GetInto(const Client& client, const Context& ctx, const std::string& url, BodySink& sink) {
  std::string unused;
  return SendGet(client, ctx, url, &sink, unused);
}

Result<std::vector<Base>> Client::Bases(const Context& ctx) const {
  wire::BasesReply reply;
  Status err = DoJSON(*this, ctx, "GET", "/v1/bases", reply);
  return {std::move(reply.Bases.items), err};
}

namespace {

// `s` with ASCII letters, digits and the bytes of `kept` as they are, a blank as "+" when
// `plus_for_blank`, and every other byte as %XX (upper case).
std::string PercentEscape(std::string_view s, std::string_view kept, bool plus_for_blank) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kept.find(ch) != std::string_view::npos) {
      out += ch;
    } else if (plus_for_blank && c == ' ') {
      out += '+';
    } else {
      out += '%';
      AppendHex(out, c, 2, /*upper=*/true);
    }
  }
  return out;
}

}  // namespace

std::string PathSegment(std::string_view id) { return PercentEscape(id, "-._~$&+:=@", false); }

std::string QueryEscape(std::string_view s) { return PercentEscape(s, "-._~", true); }

}  // namespace vesk
