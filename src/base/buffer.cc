#include "buffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vesk {

namespace {

constexpr size_t kPage = 4096;
// Huge pages are worth asking for only on mappings of several of them.
constexpr size_t kHugePage = size_t{2} << 20;

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

void AskForHugePages(char* p, size_t n) {
  if (n >= 4 * kHugePage) madvise(p, n, MADV_HUGEPAGE);  // advice only; failure is harmless
}

// A fresh mapping of `n` bytes, starting on a huge-page boundary when it is large enough to hold
// huge pages. MAP_NORESERVE: a size announced by a peer costs address space only until bytes
// arrive.
void* MapAligned(size_t n) {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  if (n < 4 * kHugePage) return mmap(nullptr, n, PROT_READ | PROT_WRITE, flags, -1, 0);
  void* p = mmap(nullptr, n + kHugePage, PROT_READ | PROT_WRITE, flags, -1, 0);
  if (p == MAP_FAILED) return p;
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = RoundUp(at, kHugePage);
  if (aligned > at) munmap(p, aligned - at);
  if (aligned + n < at + n + kHugePage) {
    munmap(reinterpret_cast<void*>(aligned + n), at + kHugePage - aligned);
  }
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

Buffer::~Buffer() {
  if (data_) munmap(data_, capacity_);
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    if (data_) munmap(data_, capacity_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool Buffer::Reserve(size_t n) {
  if (n <= capacity_) return true;
  if (n > SIZE_MAX - kHugePage) return false;
  const size_t want = RoundUp(n, n >= 4 * kHugePage ? kHugePage : kPage);
  void* p;
  if (!data_) {
    p = MapAligned(want);
  } else {
    p = mremap(data_, capacity_, want, MREMAP_MAYMOVE);
  }
  if (p == MAP_FAILED) return false;
  data_ = static_cast<char*>(p);
  capacity_ = want;
  AskForHugePages(data_, capacity_);
  return true;
}

bool Buffer::Append(std::string_view bytes) {
  if (bytes.size() > capacity_ - size_) {
    if (bytes.size() > SIZE_MAX / 2 - size_) return false;
    if (!Reserve(std::max(size_ + bytes.size(), 2 * capacity_))) return false;
  }
  if (!bytes.empty()) std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
  return true;
}

}  // namespace vesk
