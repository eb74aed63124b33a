// A plain HTTP client for tests and benchmarks that speak to a loopback server directly (not
// through the tool): one request on a fresh connection, on libcurl.
//
//   test::HttpReply r = test::Fetch("GET", api + "/v1/bases", {{"Authorization", "Bearer K"}});
//   EXPECT_EQ(r.status, 200);
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

struct HttpReply {
  int status = -1;   // -1 when no reply came
  std::string body;  // the reply's body, or what went wrong when no reply came
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header (any case), or "" when absent.
  std::string Header(const std::string& name) const;
};

// Sends `method` to the absolute `url` with `headers` and `body`. With `ca_file`, an https
// address is verified against that certificate. Redirects are not followed. Gives up after
// `timeout_seconds`.
HttpReply Fetch(const std::string& method, const std::string& url,
                const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& body = "", const std::string& ca_file = "",
                long timeout_seconds = 60);

}  // namespace vesk::test
