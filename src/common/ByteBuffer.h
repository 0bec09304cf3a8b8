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
//
// Large mappings are recycled: a buffer that lets go of one hands it to a small process-wide cache
// (a couple per power-of-two size, a bounded total), with its pages marked free for the kernel to
// take back under memory pressure (above 2 MiB; the smaller ones, a few MiB in all, stay as they
// are), so the next large frame, on any thread, writes into pages that are already mapped instead
// of faulting in and zeroing fresh ones. Any thread may use any buffer it owns; the cache has a
// lock of its own, a leaf taken for a few instructions.
class ByteBuffer {
 public:
  // Buffers of at least this capacity are mappings of their own, and recycled.
  static constexpr size_t kMapThreshold = size_t{256} << 10;
  // The most the cache holds in all: two of the largest frames a host normally allows and then
  // some. A larger mapping is simply unmapped.
  static constexpr size_t kRecycledLimit = size_t{160} << 20;

  ByteBuffer() = default;
  ~ByteBuffer() { Free(); }
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Makes room for at least `capacity` bytes, keeping the first size() bytes.
  void Reserve(size_t capacity);
  // The same, but only when no new memory is needed for it: the buffer has the room already, or a
  // recycled mapping large enough is at hand. False (and nothing changed) otherwise.
  bool ReserveRecycled(size_t capacity);
  // Sets the size; the caller has written the bytes up to it. Never above Capacity().
  void SetSize(size_t size) { used = size; }
  void Append(std::string_view bytes);
  void Clear() { used = 0; }
  // Gives the memory back (a large mapping to the cache).
  void Free();

  char* Data() { return data; }
  const char* Data() const { return data; }
  size_t Size() const { return used; }
  size_t Capacity() const { return capacity; }
  bool Mapped() const { return mapped; }
  std::string_view View() const { return {data, used}; }

  // Unmaps every recycled mapping, and until the next large buffer is made unmaps what is freed
  // instead of keeping it: a stop leaves no large memory behind, not even the frames it drops
  // afterwards. Any thread.
  static void ReleaseRecycled();
  // The bytes of mapping the cache holds now.
  static size_t RecycledBytes();

 private:
  // Takes a mapping of `size` bytes from the cache or the kernel, copies the first size() bytes
  // into it and lets go of the old memory.
  void MoveToMapping(size_t size, void* region);

  char* data = nullptr;
  size_t used = 0;
  size_t capacity = 0;
  bool mapped = false;
};

}  // namespace quorvane
