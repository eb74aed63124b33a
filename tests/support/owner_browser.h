// A browser of vesk-local's owner, for tests and benchmarks: plain HTTP/1.1 exchanges over
// loopback in which every header is the caller's to choose (a foreign Host, an Origin, a
// Cookie), and the owner's whole approval of a sign-in as a browser makes it: open the owner
// link kept in the data folder, take its cookie, read the approval page's form, post it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vesk::test {

struct PageReply {
  int status = 0;                              // -1 when no reply arrived
  std::map<std::string, std::string> headers;  // names in lower case; a repeated one joined by ", "
  std::string body;                            // or what went wrong, when status is -1
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One exchange with a server on 127.0.0.1 at the port `url` ("http://HOST:PORT/PATH") names,
// on a connection of its own. The Host header is the URL's unless `headers` holds one. A body
// goes with a Content-Length; so does a POST without one.
PageReply Exchange(const std::string& method, const std::string& url,
                   const HeaderList& headers = {}, const std::string& body = "");

// How an approval reaches the server: Exchange, or another client for HTTPS.
using Transport = std::function<PageReply(const std::string& method, const std::string& url,
                                          const HeaderList& headers, const std::string& body)>;

// The cookie ("name=value") a Set-Cookie value sets.
std::string CookieOf(const std::string& set_cookie);

// The value of the hidden form field `name` on an HTML page, or "".
std::string FormField(const std::string& page, const std::string& name);

// Remembers that the vesk-local this process started at `api` keeps its data in `data_dir`, for
// a test that approves sign-ins there as the owner; DataFolderOf gives it back ("" when none).
void RememberDataFolder(const std::string& api, const std::string& data_dir);
std::string DataFolderOf(const std::string& api);

// Approves the sign-in at `approval_url` for `account` as the owner of `data_dir`. Returns ""
// on success, else what went wrong. When `code` is not empty, the page must show it.
std::string ApproveAsOwner(const std::string& data_dir, const std::string& approval_url,
                           const std::string& account, const std::string& code = "",
                           const Transport& transport = Exchange);

}  // namespace vesk::test
