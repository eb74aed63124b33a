/*
 * Signs and checks expiring storage addresses, lays out the data folder and writes files beneath a
 * folder without following links. Signer::Query and Signer::Verify both go through Sign, so an
 * address passes only when the same key, method, path and expiry text produce the same signature.
 * Storage derives its paths from one root, and its Prepare must run before any transfer begins,
 * since it empties the temporary area. WriteFileBeneath stands apart from both and works from open
 * folder descriptors instead of whole paths.
 */
#include "storage.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common.h"
#include "digest.h"
#include "file.h"
#include "wire.h"

namespace vesk::local {
namespace fs = std::filesystem;

std::string Signer::Sign(std::string_view method, std::string_view path,
                         std::string_view expires) const {
  std::string msg;
  // The newlines keep neighbouring fields apart. Without them, path "/x1" with expiry "23" and
  // path "/x" with expiry "123" would sign the same bytes.
  msg.append(method).append("\n").append(path).append("\n").append(expires);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), mac, &len);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string Signer::Query(std::string_view method, std::string_view path) const {
  // The text that is signed is the very text placed in the query, because Verify signs the
  // received characters again and not a parsed number.
  std::string expires = std::to_string(UnixNow() + ttl_);
  return "expires=" + expires + "&sig=" + Sign(method, path, expires);
}

Signer::Check Signer::Verify(std::string_view method, std::string_view path,
                             std::string_view expires, std::string_view sig) const {
  // Digits only, and at most 18 of them, means std::stoll below can neither throw nor overflow:
  // eighteen nines are still below the 64-bit limit of about 9.22e18.
  if (expires.empty() || expires.size() > 18 ||
      !std::all_of(expires.begin(), expires.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Check::kBadSignature;
  }
  std::string want = Sign(method, path, expires);
  // The sizes are compared first because CRYPTO_memcmp reads the same count of bytes from both
  // sides. Its running time does not depend on where they differ.
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0) {
    return Check::kBadSignature;
  }
  // The expiry second itself still counts as valid: signed at 1000 with a lifetime of 3600, an
  // address passes at 4600 and has expired at 4601.
  if (UnixNow() > std::stoll(std::string(expires))) return Check::kExpired;
  return Check::kOk;
}

Status LoadOrCreateKey(const std::string& path, std::string& key) {
  // A file that cannot be read or holds fewer than 32 bytes is replaced, after which addresses
  // signed with the former key no longer verify.
  if (ReadFile(path, key).ok() && key.size() >= 32) return Status();
  std::string fresh;
  if (Status s = RandomBytes(32, fresh); !s.ok()) return s;
  if (Status s = WriteFileAtomic(path, fresh, {.mode = 0600}); !s.ok()) return s;
  key = fresh;
  return Status();
}

Status Storage::Prepare() const {
  std::error_code ec;
  for (std::string_view sub : {wire::kUploads, wire::kOutputs, wire::kLogs, kWork, kTemp}) {
    if (Status s = MakeFolders(Below(sub), 0755); !s.ok()) return s;
  }
  // Nothing in the temporary area outlives the process that made it: what is there now is a
  // transfer that a crash cut short.
  fs::path tmp = fs::path(root_) / kTemp;
  // If the folder cannot be opened the loop runs zero times and the error waits in `ec` for the
  // check after it. Removals use their own error code so they cannot overwrite that one.
  for (const auto& e : fs::directory_iterator(tmp, ec)) {
    std::error_code rm;
    fs::remove_all(e.path(), rm);
    if (rm) return Status::Other("remove " + e.path().string() + ": " + rm.message());
  }
  if (ec) return Status::Other("read " + tmp.string() + ": " + ec.message());
  return Status();
}

std::string Storage::UploadFile(std::string_view id) const {
  return Below(wire::kUploads) + std::string(id) + std::string(wire::kArchiveSuffix);
}
std::string Storage::OutputFile(std::string_view run) const {
  return Below(wire::kOutputs) + wire::OutputName(run);
}
std::string Storage::LogDir(std::string_view run) const {
  return Below(wire::kLogs) + std::string(run);
}
std::string Storage::WorkDir(std::string_view run) const {
  return Below(kWork) + std::string(run);
}
// Only a name is chosen; the caller creates the file. Sharing the root lets a finished file be
// renamed into place, which rename cannot do across file systems.
std::string Storage::TempPath() const { return Below(kTemp) + NewID("", 12); }

std::string Storage::Below(std::string_view folder) const {
  return root_ + "/" + std::string(folder) + "/";
}

std::string Storage::LogPartFile(std::string_view run, int part) const {
  return LogDir(run) + "/" + wire::LogPartName(part);
}

std::vector<int> Storage::LogParts(std::string_view run) const {
  std::vector<int> parts;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(LogDir(run), ec)) {
    std::string name = e.path().filename().string();
    // Twelve characters are six for the number and six for ".jsonl", so "000012.jsonl" gives part
    // 12. A missing folder gives an empty list.
    if (name.size() == 12 && name.ends_with(".jsonl")) {
      parts.push_back(std::atoi(name.substr(0, 6).c_str()));
    }
  }
  std::sort(parts.begin(), parts.end());
  return parts;
}

namespace {

// Writes all of `data` to `fd` and flushes it to the disk; closes `fd` in any case.
bool WriteAndClose(Fd fd, std::string_view data) {
  bool ok = WriteAll(fd.get(), data, "").ok() && fsync(fd.get()) == 0;
  // Close stands first in the condition so that it runs even after a failed write.
  return fd.Close() == 0 && ok;
}

// Whether `step` names an entry of a folder: not empty, "." or "..".
bool PlainStep(std::string_view step) { return !step.empty() && step != "." && step != ".."; }

}  // namespace

Status WriteFileBeneath(const std::string& root, std::string_view rel, std::string_view data) {
  std::string name(rel);
  auto fail = [&](const std::string& what) { return Status::Other("write " + name + ": " + what); };
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return fail(PathError("open", root, errno).message());
  // Every step is taken relative to the folder before it, and none may be a link.
  std::string_view rest = rel;
  std::string walked;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;
       rest.remove_prefix(slash + 1)) {
    std::string step(rest.substr(0, slash));
    walked += walked.empty() ? step : "/" + step;
    if (!PlainStep(step)) return fail("not a plain relative path");
    // EEXIST is accepted whatever the existing entry is; the openat below then refuses a link or a
    // plain file.
    if (mkdirat(dir.get(), step.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(PathError("create", walked, errno).message());
    }
    Fd next(openat(dir.get(), step.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      int err = errno;
      return fail(err == ELOOP || err == ENOTDIR ? walked + " is a link or not a folder"
                                                 : walked + ": " + std::strerror(err));
    }
    dir = std::move(next);
  }
  std::string last(rest);
  if (!PlainStep(last)) return fail("not a plain relative path");
  // Renaming over a link replaces the link; it never writes where the link points.
  std::string tmp = "." + last + "." + NewID("", 6) + ".tmp";
  // The temporary file sits in the target's own folder, and O_EXCL refuses a name that is already
  // taken.
  Fd fd(openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(std::strerror(errno));
  // The rename happens only once the data is on disk, so the final name never shows a partly
  // written file.
  if (!WriteAndClose(std::move(fd), data) ||
      renameat(dir.get(), tmp.c_str(), dir.get(), last.c_str()) != 0) {
    // The message is built before unlinkat, which could change errno.
    Status s = fail(std::strerror(errno));
    unlinkat(dir.get(), tmp.c_str(), 0);
    return s;
  }
  return Status();
}

}  // namespace vesk::local
