// Storage of the local service: the files behind upload slots, output archives and log parts,
// and the pre-signed addresses through which clients move them without a key. An address is
// signed with HMAC-SHA-256 over its method, path and expiry under a key that lives in the data
// folder, so addresses handed out before a restart stay valid after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "file.h"
#include "storage_paths.h"
#include "vesk/status.h"

namespace vesk::local {

class Signer {
 public:
  Signer(std::string key, int64_t ttl_seconds) : key_(std::move(key)), ttl_(ttl_seconds) {}

  // The query "expires=E&sig=S" that lets `method` on `path` through until now + ttl.
  std::string Query(std::string_view method, std::string_view path) const;

  enum class Check { kOk, kBadSignature, kExpired };
  // Checks a request's "expires" and "sig" against its method and path. The signature is
  // checked first, so an altered expiry reads as a bad signature, not as a later expiry.
  Check Verify(std::string_view method, std::string_view path, std::string_view expires,
               std::string_view sig) const;

 private:
  std::string Sign(std::string_view method, std::string_view path, std::string_view expires) const;

  std::string key_;
  int64_t ttl_;
};

// Reads the signing key from `path`, making a new random one (owner-only) the first time.
Status LoadOrCreateKey(const std::string& path, std::string& key);

// The data folder's own folders, beside those of the storage layout: runs' workspaces and the
// temporary area.
inline constexpr std::string_view kWork = "work";
inline constexpr std::string_view kTemp = "tmp";

// Where things live under the data folder.
class Storage {
 public:
  explicit Storage(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // Creates the folders below the root and empties the temporary area of what an earlier
  // process left there.
  Status Prepare() const;

  // Files and folders under the data folder, named as in the storage layout (storage_paths.h);
  // the addresses that serve them are wire::UploadPath and the like.
  std::string UploadFile(std::string_view id) const;
  std::string OutputFile(std::string_view run) const;
  std::string LogDir(std::string_view run) const;
  std::string WorkDir(std::string_view run) const;
  std::string TempPath() const;  // a fresh name in the same file system as the rest

  // The numbers of a run's log parts, ascending.
  std::vector<int> LogParts(std::string_view run) const;
  std::string LogPartFile(std::string_view run, int part) const;

 private:
  // The folder `folder` below the root, with a trailing "/".
  std::string Below(std::string_view folder) const;

  std::string root_;
};

// As WriteFileAtomic (file.h), for the "/"-separated relative path `rel` beneath the folder `root`,
// creating the folders between. No link is followed on the way (`root` included): a step of `rel`
// that is a link (or not a folder) fails with "write REL: STEP is a link or not a folder", and a
// link at `rel` itself is replaced, never written through. Steps that are empty, "." or ".." fail
// with "write REL: not a plain relative path".
Status WriteFileBeneath(const std::string& root, std::string_view rel, std::string_view data);

}  // namespace vesk::local
