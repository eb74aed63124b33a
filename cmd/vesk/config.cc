// Where the key and the API come from: VESK_KEY, else the key file; VESK_API, else the default.
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "file.h"

namespace vesk::cli {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Length of the white-space character at the start of `s` (ASCII or Unicode), or 0.
size_t SpaceAt(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200a", "\u2028",
                                               "\u2029", "\u202f", "\u205f", "\u3000"};
  if (s.empty()) return 0;
  char c = s[0];
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return 1;
  for (std::string_view w : kWide)
    if (s.substr(0, w.size()) == w) return w.size();
  return 0;
}

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  // From the end: a white-space character is at most three bytes long.
  for (bool trimmed = true; trimmed && !s.empty();) {
    trimmed = false;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (SpaceAt(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return s;
}

// The per-user configuration folder, or "" when the platform cannot name it.
std::string ConfigDir() {
#ifdef __APPLE__
  std::string home = Env("HOME");
  return home.empty() ? "" : home + "/Library/Application Support";
#else
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = Env("HOME");
  return home.empty() ? "" : home + "/.config";
#endif
}

}  // namespace

std::string keyFile() {
  std::string dir = ConfigDir();
  return dir.empty() ? "vesk/key" : dir + "/vesk/key";
}

std::string apiURL() {
  std::string api = Env("VESK_API");
  return api.empty() ? std::string(kDefaultBaseURL) : api;
}

Result<std::shared_ptr<Client>> client() {
  std::string key = Env("VESK_KEY");
  if (key.empty()) {
    std::string text;
    if (!ReadFile(keyFile(), text).ok())
      return {nullptr, Status::Other("no key: run vesk login, or set VESK_KEY")};
    key = std::string(TrimSpace(text));
  }
  std::shared_ptr<Client> c = New(std::move(key));
  c->BaseURL = apiURL();
  return {std::move(c), Status()};
}

}  // namespace vesk::cli
