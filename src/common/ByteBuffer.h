// A growable byte buffer that never zeroes what it is about to receive.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

// std::string zero-fills on resize, which for a large frame costs a pass over memory before the
// socket overwrites it. This buffer only reserves: small buffers come from malloc, large ones are
// page-aligned mappings grown with mremap (no copy), whose first byte sits on a cache-line
// boundary, where the kernel's copy into user memory runs fastest. Move-only; never throws except
// std::bad_alloc from Reserve.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer() { Free(); }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the first size() bytes.
  void Reserve(size_t capacity);
  // Sets the size; the caller has written the bytes up to it. Never above Capacity().
  void SetSize(size_t size) { used = size; }
  void Append(std::string_view bytes);
  void Clear() { used = 0; }
  // Gives the memory back.
  void Free();

  char* Data() { return data; }
  const char* Data() const { return data; }
  size_t Size() const { return used; }
  size_t Capacity() const { return capacity; }
  std::string_view View() const { return {data, used}; }

 private:
  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  bool mapped = false;
};

}  // namespace quorvane
