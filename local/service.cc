#include "service.h"

#include <regex>

#include "common.h"
#include "digest.h"

namespace vesk::local {

std::string Service::Origin(const http::Request& req) const {
  static const std::regex kLoopback(R"((127\.0\.0\.1|localhost|\[::1\])(:[0-9]{1,5})?)");
  std::string host = req.Header("Host");
  if (!std::regex_match(host, kLoopback)) return BaseOrigin();
  return scheme + "://" + host;
}

std::string Service::BaseOrigin() const {
  return scheme + "://" + config.host + ":" + std::to_string(port);
}

std::string Service::SignedURL(const std::string& origin, std::string_view method,
                               std::string_view path) const {
  return origin + std::string(path) + "?" + signer.Query(method, path);
}

std::vector<Base> DefaultBases() {
  // The local worker runs every base on this machine; a function must still name one of these.
  // Their digests stand for images that do not exist here, so they are derived from the names.
  std::vector<Base> bases;
  for (auto [name, bytes] : {std::pair<const char*, int64_t>{"debian-12", 734003200},
                             {"python-3.12", 1288490188},
                             {"node-20", 1073741824}}) {
    bases.push_back({name, Sha256Hex(std::string("vesk-local base ") + name), bytes});
  }
  return bases;
}

void Reply(http::Response& res, int status, const std::string& body) {
  res.status = status;
  res.SetContent(body, "application/json");
}

void Refuse(http::Response& res, int status, std::string_view message) {
  Reply(res, status, ErrorBody(message));
}

}  // namespace vesk::local
