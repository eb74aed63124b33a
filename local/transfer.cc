#include "transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

#include "auth.h"
#include "common.h"
#include "digest.h"
#include "file.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {
namespace {

// Checks the signature of a storage request. Answers 403 and returns false when it fails.
bool Signed(const Service& svc, const http::Request& req, http::Response& res) {
  switch (svc.signer.Verify(req.method, req.path, req.Param("expires"), req.Param("sig"))) {
    case Signer::Check::kOk:
      return true;
    case Signer::Check::kExpired:
      Refuse(res, 403, "the address has expired");
      return false;
    case Signer::Check::kBadSignature:
      Refuse(res, 403, "the address's signature does not match");
      return false;
  }
  return false;
}

void OpenSlot(Service& svc, const http::Request& req, http::Response& res, const Caller& caller) {
  wire::SlotRequest body;
  body.Bytes = -1;  // tells a missing "bytes" from zero bytes
  if (Status s = json::Unmarshal(req.body, body); !s.ok()) {
    return Refuse(res, 400, "invalid body: " + s.message());
  }
  if (body.Bytes < 0) return Refuse(res, 400, "bytes is required and must not be negative");
  if (body.Bytes > svc.config.max_upload) {
    return Refuse(res, 413,
                  "an upload may hold at most " + std::to_string(svc.config.max_upload) + " bytes");
  }
  if (!IsLowerHex(body.SHA256, 64)) {
    return Refuse(res, 400, "sha256 must be 64 lower-case hexadecimal digits");
  }
  UploadRow row{NewID("upl_"), caller.account, body.Bytes, body.SHA256, "pending"};
  if (Status s = svc.db->CreateUpload(row); !s.ok()) return Refuse(res, 500, s.message());
  wire::Slot slot{row.id,
                  svc.SignedURL(req, "PUT", wire::UploadPath(row.id)),
                  "PUT",
                  {{"Content-Type", "application/x-tar"}}};
  Reply(res, 200, json::Marshal(slot));
}

// Where the bytes of a slot go while they arrive: a fresh file in the storage's temporary
// folder, hashed on the way. Finish checks size and hash and puts the file in place; a transfer
// that ends early or runs over the limit leaves nothing behind.
class UploadSink : public http::BodySink {
 public:
  UploadSink(Service& svc, UploadRow row, std::string tmp, int fd)
      : svc_(svc), row_(std::move(row)), tmp_(std::move(tmp)), fd_(fd) {}
  ~UploadSink() override {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(tmp_.c_str());
  }
  UploadSink(const UploadSink&) = delete;
  UploadSink& operator=(const UploadSink&) = delete;

  bool Write(std::string_view piece) override {
    received_ += static_cast<int64_t>(piece.size());
    // Past the slot's size the bytes can only be wrong; keep counting, stop storing.
    if (received_ > row_.bytes) return true;
    hash_.Update(piece);
    if (!WriteAll(fd_, piece, tmp_).ok()) {
      failed_ = true;
      return false;
    }
    return true;
  }

  void Finish(const http::Request&, http::Response& res) override {
    const std::string& id = row_.id;
    bool synced = !failed_ && fsync(fd_) == 0;
    close(fd_);
    fd_ = -1;
    if (!synced) return Refuse(res, 500, "could not store the upload");
    if (received_ != row_.bytes) {
      return Refuse(res, 400,
                    "the upload " + id + " expects " + std::to_string(row_.bytes) + " bytes, not " +
                        std::to_string(received_));
    }
    if (hash_.HexDigest() != row_.sha256) {
      return Refuse(res, 400, "the bytes do not match the upload's SHA-256");
    }
    // The file is put in place before the slot is marked, so a stored slot always has its
    // bytes; a concurrent transfer of the same slot can only have put identical bytes there.
    if (rename(tmp_.c_str(), svc_.storage.UploadFile(id).c_str()) != 0) {
      return Refuse(res, 500, std::string("could not store the upload: ") + std::strerror(errno));
    }
    kept_ = true;
    bool marked = false;
    if (Status s = svc_.db->MarkUploadStored(id, marked); !s.ok()) return Refuse(res, 500, s.message());
    if (!marked) return Refuse(res, 409, "the upload " + id + " is stored already");
    Reply(res, 200, json::Marshal(wire::Stored{id}));
  }

 private:
  Service& svc_;
  UploadRow row_;
  std::string tmp_;
  int fd_;
  Sha256 hash_;
  int64_t received_ = 0;
  bool failed_ = false;
  bool kept_ = false;
};

// Opens the transfer of a slot's bytes, once its header is in: refused without reading a byte
// when the address or the slot is wrong.
std::unique_ptr<http::BodySink> Receive(Service& svc, const http::Request& req,
                                        http::Response& res) {
  if (!Signed(svc, req, res)) return nullptr;
  std::string id = req.matches[1];
  std::optional<UploadRow> row = svc.db->GetUpload(id);
  if (!row) {
    Refuse(res, 404, "no upload " + id);
    return nullptr;
  }
  if (row->state != "pending") {
    Refuse(res, 409, "the upload " + id + " is stored already");
    return nullptr;
  }
  std::string tmp = svc.storage.TempPath();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Refuse(res, 500, PathError("create", tmp, errno).message());
    return nullptr;
  }
  return std::make_unique<UploadSink>(svc, std::move(*row), std::move(tmp), fd);
}

// Opens `path` for a reply; -1 when it cannot be read. Its size is set in `size`.
int OpenForReply(const std::string& path, int64_t& size) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  size = st.st_size;
  return fd;
}

void ServeOutput(Service& svc, const http::Request& req, http::Response& res) {
  if (!Signed(svc, req, res)) return;
  int64_t size = 0;
  int fd = OpenForReply(svc.storage.OutputFile(req.matches[1]), size);
  if (fd < 0) return Refuse(res, 404, "no such output");
  res.status = 200;
  res.SetFile(fd, size, "application/x-tar");
}

// The length of the whole lines at the start of the open file `fd` of `size` bytes: up to and
// including its last newline. Read backwards from the end a piece at a time.
int64_t WholeLines(int fd, int64_t size) {
  char buf[4096];
  for (int64_t end = size; end > 0;) {
    int64_t start = std::max<int64_t>(0, end - static_cast<int64_t>(sizeof buf));
    ssize_t n = pread(fd, buf, static_cast<size_t>(end - start), start);
    if (n <= 0) return 0;
    for (ssize_t i = n - 1; i >= 0; i--) {
      if (buf[i] == '\n') return start + i + 1;
    }
    end = start;
  }
  return 0;
}

void ServeLogPart(Service& svc, const http::Request& req, http::Response& res) {
  if (!Signed(svc, req, res)) return;
  int64_t size = 0;
  int fd = OpenForReply(svc.storage.LogPartFile(req.matches[1], std::atoi(req.matches[2].c_str())),
                        size);
  if (fd < 0) return Refuse(res, 404, "no such log part");
  // The worker may be appending right now: serve whole lines only.
  res.status = 200;
  res.SetFile(fd, WholeLines(fd, size), "application/x-ndjson");
}

}  // namespace

void RegisterTransfer(http::Router& router, Service& svc) {
  router.Post("/v1/files", Authed(svc, [&svc](const http::Request& req, http::Response& res,
                                              const Caller& c) { OpenSlot(svc, req, res, c); }));
  router.Stream(
      "PUT", wire::UploadRoute(), svc.config.max_upload,
      [&svc](const http::Request& req, http::Response& res) { return Receive(svc, req, res); });
  router.Get(wire::OutputRoute(),
             [&svc](const http::Request& req, http::Response& res) { ServeOutput(svc, req, res); });
  router.Get(
      wire::LogPartRoute(),
      [&svc](const http::Request& req, http::Response& res) { ServeLogPart(svc, req, res); });
}

}  // namespace vesk::local
