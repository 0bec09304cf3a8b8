#include "common/ByteBuffer.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace quorvane {

namespace {

// Below this, malloc is cheaper than a mapping of our own.
constexpr size_t kMapThreshold = size_t{256} << 10;
constexpr size_t kPage = 4096;
// ThreadSanitizer does not see mremap, so memory that one moved away looks, to it, still written
// by the thread that last used it: under it a grown buffer is copied instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kGrowInPlace = false;
#else
constexpr bool kGrowInPlace = true;
#endif

size_t RoundUpToPage(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

}  // namespace

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data(std::exchange(other.data, nullptr)),
      used(std::exchange(other.used, 0)),
      capacity(std::exchange(other.capacity, 0)),
      mapped(std::exchange(other.mapped, false)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Free();
    data = std::exchange(other.data, nullptr);
    used = std::exchange(other.used, 0);
    capacity = std::exchange(other.capacity, 0);
    mapped = std::exchange(other.mapped, false);
  }
  return *this;
}

void ByteBuffer::Free() {
  if (data != nullptr) {
    if (mapped) {
      ::munmap(data, capacity);
    } else {
      std::free(data);
    }
  }
  data = nullptr;
  used = 0;
  capacity = 0;
  mapped = false;
}

void ByteBuffer::Reserve(size_t wanted) {
  if (wanted <= capacity) return;
  if (wanted < kMapThreshold) {
    void* grown = std::realloc(data, wanted);
    if (grown == nullptr) throw std::bad_alloc();
    data = static_cast<char*>(grown);
    capacity = wanted;
    return;
  }
  const size_t size = RoundUpToPage(wanted);
  void* region = MAP_FAILED;
  if (mapped && kGrowInPlace) {
    region = ::mremap(data, capacity, size, MREMAP_MAYMOVE);
  } else if (mapped) {
    region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region != MAP_FAILED) {
      std::memcpy(region, data, used);
      ::munmap(data, capacity);
    }
  } else {
    region = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region != MAP_FAILED && used > 0) std::memcpy(region, data, used);
  }
  if (region == MAP_FAILED) throw std::bad_alloc();
  // Huge pages where the kernel offers them on request: a 64 MiB frame then costs a few dozen page
  // faults instead of sixteen thousand. Only advice; nothing depends on it.
  ::madvise(region, size, MADV_HUGEPAGE);
  if (!mapped) std::free(data);
  data = static_cast<char*>(region);
  capacity = size;
  mapped = true;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (used + bytes.size() > capacity) Reserve(std::max(used + bytes.size(), capacity * 2));
  std::memcpy(data + used, bytes.data(), bytes.size());
  used += bytes.size();
}

}  // namespace quorvane
