/*
 * Turns bytes into hex digests, random bytes and URL-safe text, with libcrypto doing the hashing
 * and the random draw. The trailing hasher shares its counters and flags between the filler's
 * thread and its own under one mutex, and one condition variable carries the changes both ways.
 * The filler calls Publish() as bytes become final, brackets a move of the memory with Hold() and
 * Release(), and ends with a single HexDigest(), which joins the thread.
 */
#include "digest.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "text.h"

namespace vesk {

namespace {
std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) AppendHex(out, p[i], 2);
  return out;
}
}  // namespace

std::string Sha256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  return Hex(md, n);
}

// thread_ is the last member declared, so the mutex, the counters and the hash state exist before
// Run() first touches them.
TrailingSha256::TrailingSha256(const Buffer& buf) : buf_(buf), thread_([this] { Run(); }) {}

TrailingSha256::~TrailingSha256() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TrailingSha256::Run() {
  // Pieces small enough that Hold() never waits long, large enough to cost nothing.
  constexpr size_t kPiece = size_t{1} << 20;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return done_ || (!held_ && hashed_ < published_); });
    if (done_) return;
    const size_t n = std::min(kPiece, published_ - hashed_);
    const char* p = buf_.data() + hashed_;
    // Marks the stretch hashed without the lock. Hold() waits for this flag to clear, so the
    // pointer taken above stays valid until Update() returns.
    hashing_ = true;
    lock.unlock();
    hash_.Update({p, n});
    lock.lock();
    hashing_ = false;
    hashed_ += n;
    cv_.notify_all();
  }
}

void TrailingSha256::Publish(size_t upto) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    published_ = std::max(published_, upto);
  }
  cv_.notify_all();
}

void TrailingSha256::Hold() {
  std::unique_lock<std::mutex> lock(mu_);
  held_ = true;
  cv_.wait(lock, [this] { return !hashing_; });
}

void TrailingSha256::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::string TrailingSha256::HexDigest() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    // A hold still in force would keep Run() asleep, and the wait below would never end.
    held_ = false;
    cv_.notify_all();
    cv_.wait(lock, [this] { return hashed_ >= published_; });
    done_ = true;
  }
  cv_.notify_all();
  thread_.join();
  // With the thread joined, nothing else uses hash_, so no lock is needed.
  return hash_.HexDigest();
}

Status RandomBytes(size_t n, std::string& out) {
  out.assign(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    out.clear();
    return Status::Other("vesk: no random source");
  }
  return Status();
}

std::string Base64URL(std::string_view data) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() * 4 + 2) / 3);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = data.size() - i) {
    // One or two bytes are left, padded with zero bits: "f" (0x66) gives v = 0x660000, hence
    // indexes 25 and 32, "Zg".
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace vesk
