#include "transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "auth.h"
#include "common.h"
#include "digest.h"
#include "file.h"
#include "vesk/json.h"
#include "wire.h"

namespace vesk::local {
namespace {

// Checks the signature of a storage request. Answers 403 and returns false when it fails.
bool Signed(const Service& svc, const httplib::Request& req, httplib::Response& res) {
  switch (svc.signer.Verify(req.method, req.path, req.get_param_value("expires"),
                            req.get_param_value("sig"))) {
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

void OpenSlot(Service& svc, const httplib::Request& req, httplib::Response& res,
              const Caller& caller) {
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

// Receives the bytes of a slot. The body is always read to its end, also when it is refused,
// so that the client gets to read the answer rather than a reset connection.
void Receive(Service& svc, const httplib::Request& req, httplib::Response& res,
             const httplib::ContentReader& content) {
  auto drain = [&] { content([](const char*, size_t) { return true; }); };
  if (!Signed(svc, req, res)) return drain();
  std::string id = req.matches[1];
  std::optional<UploadRow> row = svc.db->GetUpload(id);
  if (!row) {
    Refuse(res, 404, "no upload " + id);
    return drain();
  }
  if (row->state != "pending") {
    Refuse(res, 409, "the upload " + id + " is stored already");
    return drain();
  }

  std::string tmp = svc.storage.TempPath();
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    Refuse(res, 500, PathError("create", tmp, errno).message());
    return drain();
  }
  Sha256 hash;
  int64_t received = 0;
  bool write_failed = false;
  content([&](const char* data, size_t len) {
    received += static_cast<int64_t>(len);
    // Past the slot's size the bytes can only be wrong; keep counting, stop storing.
    if (received > row->bytes || write_failed) return true;
    hash.Update(std::string_view(data, len));
    write_failed = !WriteAll(fd, std::string_view(data, len), tmp).ok();
    return true;
  });
  bool synced = !write_failed && fsync(fd) == 0;
  close(fd);
  auto refuse = [&](int status, const std::string& why) {
    unlink(tmp.c_str());
    Refuse(res, status, why);
  };
  if (write_failed || !synced) return refuse(500, "could not store the upload");
  if (received != row->bytes) {
    return refuse(400, "the upload " + id + " expects " + std::to_string(row->bytes) +
                           " bytes, not " + std::to_string(received));
  }
  if (hash.HexDigest() != row->sha256) {
    return refuse(400, "the bytes do not match the upload's SHA-256");
  }
  // The file is put in place before the slot is marked, so a stored slot always has its
  // bytes; a concurrent transfer of the same slot can only have put identical bytes there.
  if (rename(tmp.c_str(), svc.storage.UploadPath(id).c_str()) != 0) {
    return refuse(500, std::string("could not store the upload: ") + std::strerror(errno));
  }
  bool marked = false;
  if (Status s = svc.db->MarkUploadStored(id, marked); !s.ok())
    return Refuse(res, 500, s.message());
  if (!marked) return Refuse(res, 409, "the upload " + id + " is stored already");
  Reply(res, 200, json::Marshal(wire::Stored{id}));
}

void ServeOutput(Service& svc, const httplib::Request& req, httplib::Response& res) {
  if (!Signed(svc, req, res)) return;
  std::string data;
  if (!ReadFile(svc.storage.OutputPath(std::string(req.matches[1])), data).ok()) {
    return Refuse(res, 404, "no such output");
  }
  res.status = 200;
  res.set_content(std::move(data), "application/x-tar");
}

void ServeLogPart(Service& svc, const httplib::Request& req, httplib::Response& res) {
  if (!Signed(svc, req, res)) return;
  std::string data;
  if (!ReadFile(svc.storage.LogPartPath(std::string(req.matches[1]),
                                        std::atoi(std::string(req.matches[2]).c_str())),
                data)
           .ok()) {
    return Refuse(res, 404, "no such log part");
  }
  // The worker may be appending right now: serve whole lines only.
  data.resize(data.rfind('\n') == std::string::npos ? 0 : data.rfind('\n') + 1);
  res.status = 200;
  res.set_content(std::move(data), "application/x-ndjson");
}

}  // namespace

void RegisterTransfer(httplib::Server& server, Service& svc) {
  server.Post("/v1/files", Authed(svc, [&svc](const httplib::Request& req, httplib::Response& res,
                                              const Caller& c) { OpenSlot(svc, req, res, c); }));
  server.Put("/storage/uploads/(upl_[0-9a-f]+)",
             [&svc](const httplib::Request& req, httplib::Response& res,
                    const httplib::ContentReader& content) { Receive(svc, req, res, content); });
  server.Get(
      "/storage/outputs/(run_[0-9a-f]+)\\.tar",
      [&svc](const httplib::Request& req, httplib::Response& res) { ServeOutput(svc, req, res); });
  server.Get(
      "/storage/logs/(run_[0-9a-f]+)/([0-9]{6})\\.jsonl",
      [&svc](const httplib::Request& req, httplib::Response& res) { ServeLogPart(svc, req, res); });
}

}  // namespace vesk::local
