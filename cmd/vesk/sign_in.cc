// `vesk login`: opens a sign-in named after this machine, waits for its approval and stores the
// key in the key file, which never ends torn or readable by others.
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "commands.h"
#include "file.h"
#include "output.h"
#include "text.h"
#include "vesk/login.h"

namespace vesk::cli {

namespace {

constexpr size_t kMaxNameBytes = 64;

bool Allowed(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '.' || c == '_' || c == '@' || c == ':' || c == '/' || c == '-';
}

// A context that ends at `expiresAt` seconds after the Unix epoch. Instants too far out for
// the clock are clamped, so that a reply's number cannot overflow the arithmetic.
Context UntilExpiry(const Context& ctx, int64_t expiresAt) {
  constexpr int64_t kLatest = int64_t{1} << 33;  // about the year 2242
  if (expiresAt < 0) expiresAt = 0;
  if (expiresAt > kLatest) expiresAt = kLatest;
  return ctx.WithDeadlineAt(std::chrono::system_clock::time_point(std::chrono::seconds(expiresAt)));
}

}  // namespace

std::string hostName() {
  // Room for the longest name and its NUL: with one byte less, a name of HOST_NAME_MAX bytes
  // would fail as too long.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf) != 0) return "";
  buf[sizeof buf - 1] = '\0';
  return buf;
}

std::string signInName(std::string_view host) {
  std::string name = "cli ";
  while (!host.empty() && name.size() < kMaxNameBytes) {
    size_t n = Utf8SequenceLength(host);
    bool keep = n == 1 && Allowed(static_cast<unsigned char>(host[0]));
    name += keep ? host[0] : '-';
    host.remove_prefix(n == 0 ? 1 : n);
  }
  return name;
}

Status writeKeyFile(const std::string& path, std::string_view contents) {
  if (Status s = MakeFolders(FolderOf(path), 0700); !s.ok()) return s;
  // Dotfile managers keep the key file as a link into their own tree: the link stays.
  return WriteFileAtomic(path, contents,
                         {.mode = 0600, .follow_links = true, .rewrite_in_place = true});
}

Status login(const Context& ctx) {
  auto [pending, err] = StartLogin(ctx, apiURL(), signInName(hostName()));
  if (!err.ok()) return err;
  Print("Open " + pending.URL + "\nCheck that it shows " + pending.Code + ", then approve.\n");
  fflush(stdout);  // the user needs these lines while the tool waits

  Context untilExpiry = UntilExpiry(ctx, pending.ExpiresAt);
  auto [key, waitErr] = pending.Wait(untilExpiry, apiURL());
  if (!waitErr.ok()) return waitErr;

  std::string path = keyFile();
  if (Status s = writeKeyFile(path, key + "\n"); !s.ok()) return s;
  Print("Signed in. The key is in " + path + "\n");
  return Status();
}

}  // namespace vesk::cli
