// A growable byte buffer in an anonymous memory mapping of its own, for archives of hundreds of
// MiB held whole in memory: pages are zero until first written and are asked for as transparent
// huge pages (fewer faults on fresh memory), and growing moves the mapping instead of copying the
// bytes. Move-only; the memory goes back to the system when the buffer is destroyed.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk {

class Buffer {
 public:
  Buffer() = default;
  ~Buffer();
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

  // Makes room for at least `n` bytes in all. The bytes keep their values, but data() may
  // change. False, with the buffer unchanged, when the memory cannot be had.
  [[nodiscard]] bool Reserve(size_t n);
  // Sets the size to `n`, which must not exceed capacity(). Bytes never written are zero.
  void Resize(size_t n) { size_ = n; }
  // Appends `bytes`, growing geometrically; false when the memory cannot be had.
  [[nodiscard]] bool Append(std::string_view bytes);

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

}  // namespace vesk
