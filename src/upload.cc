// Client::UploadFolder and Client::Upload: the input folder is packed into one tar archive in
// memory, an upload slot is requested for exactly those bytes (length and SHA-256), and the
// bytes are sent, from that same memory, to the slot's pre-signed address.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "buffer.h"
#include "digest.h"
#include "http_transport.h"
#include "request.h"
#include "tar.h"
#include "vesk/client.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk {
namespace {

// The transfer alone may take this long; the slot request keeps the client's own limit.
constexpr std::chrono::seconds kTransferLimit(1800);
// At most this much of a refusing storage reply goes into the error.
constexpr size_t kMaxErrorBody = 4096;

bool IsTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// The canonical form of a header name: the first letter and every letter after a hyphen in
// upper case, the rest in lower case. A name with a byte that cannot appear in a header name is
// left as it is.
std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out)
    if (!IsTokenByte(c)) return out;
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Requests a slot for `bytes` (whose digest is `sha256`) and sends them there.
Result<std::string> UploadWithDigest(const Client& client, const Context& ctx,
                                     std::string_view bytes, std::string sha256,
                                     const ProgressFunc& progress) {
  Result<std::string> out;
  const auto total = static_cast<int64_t>(bytes.size());
  if (progress) progress({Phase::kUploading, 0, total});
  wire::SlotRequest body{total, std::move(sha256)};
  wire::Slot slot;
  out.err = DoJSON(client, ctx, "POST", "/v1/files", body, slot);
  if (!out.err.ok()) return out;

  HttpRequest req;
  req.method = slot.Method;
  req.url = slot.URL;
  for (const auto& [name, value] : slot.Headers) {
    std::string canonical = CanonicalHeaderName(name);
    bool replaced = false;
    for (auto& [n, v] : req.headers) {
      if (n == canonical) {
        v = value;
        replaced = true;
      }
    }
    if (!replaced) req.headers.emplace_back(std::move(canonical), value);
  }
  // The transport sets the content length from the body; the body is sent from the caller's
  // memory, never copied.
  req.body = bytes;
  // On 200 the reply's body is not read; otherwise its first bytes become the message, and a
  // failure while reading them only shortens it.
  req.body_unless_200 = true;
  req.max_body = kMaxErrorBody;
  req.body_errors_ignored = true;
  if (progress) {
    // A redirect sends the body again from its start; the count shown does not go back.
    req.on_sent = [&progress, total, high = int64_t{0}](int64_t sent) mutable {
      high = std::max(high, std::min(sent, total));
      progress({Phase::kUploading, high, total});
    };
  }

  // A client of its own: the long limit, and neither the key nor the user agent of the API.
  HttpClient transfer(kTransferLimit);
  HttpResult r = transfer.Send(ctx, req);
  if (!r.err.ok()) {
    out.err = r.err;
    return out;
  }
  if (r.response.status != 200) {
    out.err = Status::Other("vesk: upload: " + r.response.status_text + ": " + r.response.body);
    return out;
  }
  out.value = slot.ID;
  return out;
}

}  // namespace

Result<std::string> Client::Upload(const Context& ctx, std::string_view bytes,
                                   const ProgressFunc& progress) const {
  return UploadWithDigest(*this, ctx, bytes, Sha256Hex(bytes), progress);
}

Result<std::string> Client::UploadFolder(const Context& ctx, const std::string& dir,
                                         const ProgressFunc& progress) const {
  Buffer archive;
  std::string digest;
  // The digest is taken while the archive is written, on a second thread right behind it.
  if (Status s = PackFolder(dir, archive, digest, progress); !s.ok()) return {"", s};
  return UploadWithDigest(*this, ctx, archive.view(), std::move(digest), progress);
}

}  // namespace vesk
