// SHA-256 digests as lower-case hexadecimal, cryptographic random bytes and unpadded URL-safe
// base64, on OpenSSL's libcrypto.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "buffer.h"
#include "vesk/status.h"

namespace vesk {

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

// Incremental SHA-256, for data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  std::string HexDigest();  // finishes the digest

 private:
  void* ctx_;
};

// Hashes a Buffer on a thread of its own, right behind whoever fills it: the filler publishes
// how far the bytes are final, and the digest follows. While the filler may move the buffer's
// memory (growing it), it holds the hasher off with Hold() and lets it go with Release().
class TrailingSha256 {
 public:
  explicit TrailingSha256(const Buffer& buf);
  ~TrailingSha256();  // stops the thread; an unfinished digest is dropped
  TrailingSha256(const TrailingSha256&) = delete;
  TrailingSha256& operator=(const TrailingSha256&) = delete;

  // The bytes [0, upto) of the buffer are final and may be hashed. Never goes backwards.
  void Publish(size_t upto);
  // Waits until the hasher is not reading the buffer and keeps it away until Release().
  void Hold();
  void Release();
  // Waits for every published byte to be hashed; the digest as 64 lower-case hex digits.
  std::string HexDigest();

 private:
  void Run();

  const Buffer& buf_;
  Sha256 hash_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t published_ = 0;
  size_t hashed_ = 0;
  bool held_ = false;
  bool hashing_ = false;
  bool done_ = false;
  std::thread thread_;
};

// `n` bytes from the cryptographic random source, or an error when it has none.
Status RandomBytes(size_t n, std::string& out);

// Unpadded URL-safe base64 ("-" and "_", no "=").
std::string Base64URL(std::string_view data);

}  // namespace vesk
