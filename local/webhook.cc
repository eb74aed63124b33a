#include "webhook.h"

#include <httplib.h>

#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {

std::string Deliver(const Service& svc, Run run) {
  if (run.Output) {
    run.Output->URL = svc.SignedURL(svc.BaseOrigin(), "GET", wire::OutputPath(run.ID));
  }
  const std::string& url = run.Webhook;
  size_t scheme_end = url.find("://");
  size_t path_start = url.find('/', scheme_end == std::string::npos ? 0 : scheme_end + 3);
  std::string origin = url.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : url.substr(path_start);
  httplib::Client client(origin);
  if (!client.is_valid()) return "cannot reach " + origin;
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_write_timeout(10);
  auto res = client.Post(path, json::Marshal(run), "application/json");
  if (!res) return httplib::to_string(res.error());
  if (res->status >= 300) return std::to_string(res->status) + " from " + url;
  return "";
}

}  // namespace vesk::local
