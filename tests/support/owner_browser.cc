/*
 * Writes an HTTP/1.1 request by hand, sends it over a fresh loopback connection and parses the
 * bytes that come back. On top of such exchanges it plays the owner's approval: a link read from
 * the data folder yields a cookie, the cookie opens the approval page, and that page's hidden
 * fields go back in a POST. A failed connection is reported as status -1 with the reason in the
 * body, so the approval code needs just one status check per step. A process-wide map from server
 * address to data folder sits behind a mutex.
 */
#include "owner_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

namespace vesk::test {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

PageReply Failed(std::string why) { return {-1, {}, std::move(why)}; }

// Everything the server sends until it closes the connection, or until `limit` passes.
std::string ReadToEnd(int fd, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a server that trickles bytes cannot extend the wait by keeping
  // each poll busy.
  auto end = std::chrono::steady_clock::now() + limit;
  std::string all;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The check on `left` must come before poll, because a negative timeout would make poll wait
    // without limit. Whatever arrived before the deadline is still returned.
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return all;
    char buf[16384];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return all;
    all.append(buf, static_cast<size_t>(n));
  }
}

// A chunked body without its framing; what cannot be read is left out.
std::string Dechunk(const std::string& raw) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t eol = raw.find("\r\n", at);
    if (eol == std::string::npos) return out;
    // Parsing stops at the first character that is not a hex digit, so a chunk extension after ";"
    // is ignored.
    size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
    if (n == 0) return out;
    out += raw.substr(eol + 2, n);
    // Skips the size line's CRLF, the data and the CRLF after it. For "5\r\nhello\r\n0\r\n\r\n",
    // eol is 1 and n is 5, so the next size line starts at 1 + 2 + 5 + 2 = 10, where the 0 ends
    // the loop. If the last chunk was cut short, substr keeps what there is and the next find
    // fails.
    at = eol + 2 + n + 2;
  }
}

}  // namespace

PageReply Exchange(const std::string& method, const std::string& url, const HeaderList& headers,
                   const std::string& body) {
  static const std::regex kURL(R"(https?://([^/]+):([0-9]+)(/.*)?)");
  std::smatch m;
  if (!std::regex_match(url, m, kURL)) return Failed("not an address with a port: " + url);
  // The third group holds the path with any query; a URL that ends at the port asks for "/".
  std::string target = m[3].matched ? m[3].str() : "/";
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || Lower(name) == "host";
    request += name + ": " + value + "\r\n";
  }
  if (!has_host) request += "Host: " + m[1].str() + ":" + m[2].str() + "\r\n";
  if (!body.empty() || method == "POST") {
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  // Asking the server to close is what lets ReadToEnd finish early; on a connection left open it
  // would wait out its whole limit.
  request += "Connection: close\r\n\r\n" + body;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(m[2].str())));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) close(fd);
    return Failed("cannot connect to " + url);
  }
  // A short send counts as a failure and leaves `raw` empty, which ends in the "no reply" result
  // below.
  bool sent = send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  std::string raw = sent ? ReadToEnd(fd, std::chrono::seconds(10)) : "";
  close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) {
    return Failed("no reply from " + url);
  }
  PageReply reply;
  std::istringstream head(raw.substr(0, head_end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the version and the blank take nine characters, so the code is the three
  // from offset 9.
  reply.status = std::stoi(line.substr(9, 3));
  while (std::getline(head, line)) {
    // getline splits at the line feed and leaves the carriage return on the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1));
    auto [it, fresh] = reply.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  reply.body = raw.substr(head_end + 4);
  // Names were stored in lower case, so the lookup must use lower case too. When the header is
  // absent, operator[] adds an empty entry, which does not match "chunked".
  if (Lower(reply.headers["transfer-encoding"]) == "chunked") reply.body = Dechunk(reply.body);
  return reply;
}

std::string CookieOf(const std::string& set_cookie) {
  // "sid=abc; Path=/" gives "sid=abc". Without a ";" find returns npos and the whole value is
  // kept.
  return set_cookie.substr(0, set_cookie.find(';'));
}

std::string FormField(const std::string& page, const std::string& name) {
  // The value attribute must follow the name directly, one blank apart and in double quotes.
  // `name` becomes part of the pattern, so regex characters in it would act as such.
  std::regex field("name=\"" + name + "\" value=\"([^\"]*)\"");
  std::smatch m;
  return std::regex_search(page, m, field) ? m[1].str() : "";
}

namespace {
// Guards the map below; Folders() does not lock, so its callers must hold this first.
std::mutex folders_mu;
std::map<std::string, std::string>& Folders() {
  static std::map<std::string, std::string> folders;
  return folders;
}
}  // namespace

void RememberDataFolder(const std::string& api, const std::string& data_dir) {
  std::lock_guard lock(folders_mu);
  Folders()[api] = data_dir;
}

std::string DataFolderOf(const std::string& api) {
  std::lock_guard lock(folders_mu);
  auto it = Folders().find(api);
  // Returns a copy made under the lock, so a later change to the map cannot affect the caller.
  return it == Folders().end() ? "" : it->second;
}

std::string ApproveAsOwner(const std::string& data_dir, const std::string& approval_url,
                           const std::string& account, const std::string& code,
                           const Transport& transport) {
  std::ifstream file(data_dir + "/owner-link");
  std::string link;
  if (!std::getline(file, link)) return "no owner link in " + data_dir;
  PageReply owner = transport("GET", link, {}, "");
  if (owner.status != 200) return "the owner link answered " + std::to_string(owner.status);
  std::string cookie = CookieOf(owner.headers["set-cookie"]);

  PageReply page = transport("GET", approval_url, {{"Cookie", cookie}}, "");
  if (page.status != 200) {
    return "the approval page answered " + std::to_string(page.status) + ": " + page.body;
  }
  std::string token = FormField(page.body, "token");
  std::string shown = FormField(page.body, "code");
  // Compared before the POST, so a mismatch approves nothing.
  if (!code.empty() && shown != code) return "the page shows " + shown + ", the terminal " + code;

  // A browser sends its page's origin with the form.
  std::string origin = approval_url.substr(0, approval_url.find('/', approval_url.find("://") + 3));
  PageReply approved = transport("POST", approval_url,
                                 {{"Cookie", cookie},
                                  {"Origin", origin},
                                  {"Content-Type", "application/x-www-form-urlencoded"}},
                                 "token=" + token + "&code=" + shown + "&account=" + account);
  if (approved.status != 200) {
    return "the approval answered " + std::to_string(approved.status) + ": " + approved.body;
  }
  return "";
}

}  // namespace vesk::test
