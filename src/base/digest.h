// SHA-256 digests as lower-case hexadecimal, cryptographic random bytes and unpadded URL-safe
// base64: the only uses of OpenSSL outside the transport.
#pragma once

#include <string>
#include <string_view>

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

// `n` bytes from the cryptographic random source, or an error when it has none.
Status RandomBytes(size_t n, std::string& out);

// Unpadded URL-safe base64 ("-" and "_", no "=").
std::string Base64URL(std::string_view data);

}  // namespace vesk
