// Where the key and the API come from: VESK_KEY, else the key file; VESK_API, else the default.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "commands.h"
#include "file.h"
#include "output.h"
#include "text.h"

namespace vesk::cli {

namespace {

// An unset variable and an empty one both give "", so callers need only one test.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The per-user configuration folder, or "" when the platform cannot name it.
std::string ConfigDir() {
#ifdef __APPLE__
  std::string home = Env("HOME");
  return home.empty() ? "" : home + "/Library/Application Support";
#else
  // A relative XDG_CONFIG_HOME is passed over, since the key's place would then change with the
  // working directory.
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

// The hint is advice only: it goes to standard error and leaves the returned status as Parse gave
// it.
Status parseOptions(OptionSet& opts, const Args& args) {
  Status err = opts.Parse(args);
  if (!err.ok() || opts.StoppedAt().empty() || isatty(STDERR_FILENO) != 1) return err;
  const bool dashes = opts.StoppedAt() == "--";
  // Rest() still begins with the word that stopped the parse, except after "--". For the words
  // "fix the bug" it holds 3, so the hint speaks of "it and the 2 words after it".
  const size_t after = opts.Rest().size() - (dashes ? 0 : 1);
  if (dashes && after == 0) return err;  // nothing is left over
  const std::string words =
      after == 1 ? "the word after it" : "the " + std::to_string(after) + " words after it";
  std::string ignored;
  if (dashes)
    ignored = words + (after == 1 ? " is ignored" : " are ignored");
  else
    ignored = after == 0 ? "it is ignored" : "it and " + words + " are ignored";
  PrintErr("hint: the options end at " + Quote(opts.StoppedAt()) + ": " + ignored +
           " (a prompt with blanks needs quotes: --prompt \"two words\")\n");
  return err;
}

Result<std::shared_ptr<Client>> client() {
  std::string key = Env("VESK_KEY");
  if (key.empty()) {
    std::string text;
    // Any failure to read the file, not just a missing one, ends in this message.
    if (!ReadFile(keyFile(), text).ok())
      return {nullptr, Status::Other("no key: run vesk login, or set VESK_KEY")};
    // Trimming keeps a newline at the end of the file out of the key. A key from VESK_KEY is used
    // as it stands.
    key = std::string(TrimUnicodeSpace(text));
  }
  std::shared_ptr<Client> c = New(std::move(key));
  c->BaseURL = apiURL();
  return {std::move(c), Status()};
}

}  // namespace vesk::cli
