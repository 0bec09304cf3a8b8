#include "common/ByteBuffer.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/ThreadAnnotations.h"
#include "platform/Platform.h"

namespace quorvane {

namespace {

// ThreadSanitizer does not see mremap, so memory that one moved away looks, to it, still written
// by the thread that last used it: under it a grown buffer is copied instead.
#if defined(__SANITIZE_THREAD__)
constexpr bool kGrowInPlace = false;
#else
constexpr bool kGrowInPlace = true;
#endif

// Mappings come in powers of two from kMapThreshold up, so that one freed by any buffer fits the
// next buffer of about the same size. Two of each size cover a round trip (the frame a reader
// receives and the answer the host hands back).
constexpr unsigned kSmallestShift = 18;
static_assert(size_t{1} << kSmallestShift == ByteBuffer::kMapThreshold);
constexpr unsigned kSizeCount = 30;
constexpr size_t kPerSize = 2;
constexpr size_t kRecycledLimit = ByteBuffer::kRecycledLimit;
constexpr size_t kKeptResident = size_t{2} << 20;

bool IsPowerOfTwo(size_t bytes) { return bytes != 0 && (bytes & (bytes - 1)) == 0; }

size_t MappingSize(size_t wanted) {
  size_t size = ByteBuffer::kMapThreshold;
  while (size < wanted) size <<= 1;
  return size;
}

unsigned SizeIndex(size_t size) {
  return static_cast<unsigned>(__builtin_ctzll(size)) - kSmallestShift;
}

// A plain pthread mutex, initialised at compile time: the cache is usable before any constructor
// of the library runs and after every destructor has, so a buffer freed during the process's exit
// still finds it.
class QRV_CAPABILITY("mutex") StaticMutex {
 public:
  void lock() QRV_ACQUIRE() { pthread_mutex_lock(&m); }
  void unlock() QRV_RELEASE() { pthread_mutex_unlock(&m); }

  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
};

class QRV_SCOPED_CAPABILITY StaticLock {
 public:
  explicit StaticLock(StaticMutex& mutex) QRV_ACQUIRE(mutex) : m(mutex) { m.lock(); }
  ~StaticLock() QRV_RELEASE() { m.unlock(); }
  StaticLock(const StaticLock&) = delete;
  StaticLock& operator=(const StaticLock&) = delete;

 private:
  StaticMutex& m;
};

// Trivially destructible on purpose (see StaticMutex).
struct RecycledMappings {
  StaticMutex mutex;
  void* mappings[kSizeCount][kPerSize] QRV_GUARDED_BY(mutex) = {};
  size_t counts[kSizeCount] QRV_GUARDED_BY(mutex) = {};
  size_t bytes QRV_GUARDED_BY(mutex) = 0;
  bool closed QRV_GUARDED_BY(mutex) = false;  // the library is being unloaded
  // Released (a stop) and no large buffer made since: what is freed now is unmapped, so that the
  // frames a stop drops after releasing the cache do not fill it again.
  bool resting QRV_GUARDED_BY(mutex) = false;
};

RecycledMappings recycled;

void* TakeRecycled(size_t size) {
  if (!IsPowerOfTwo(size) || SizeIndex(size) >= kSizeCount) return nullptr;
  const unsigned index = SizeIndex(size);
  StaticLock lock(recycled.mutex);
  recycled.resting = false;
  if (recycled.counts[index] == 0) return nullptr;
  recycled.bytes -= size;
  return recycled.mappings[index][--recycled.counts[index]];
}

void GiveBack(void* region, size_t size) {
  if (IsPowerOfTwo(size) && size <= kRecycledLimit && SizeIndex(size) < kSizeCount) {
    // The pages stay mapped, and a later write to one that the kernel has not taken back costs
    // no fault; the kernel may take them whenever it needs memory, so idle memory stays free.
    // Mappings up to kKeptResident are kept as they are: marking them costs the freeing thread
    // (often the host's) a pass over their page tables and a TLB flush on every core that runs
    // the process, and all of them together are a few MiB.
    if (size > kKeptResident) platform::LetPagesGo(region, size);
    const unsigned index = SizeIndex(size);
    StaticLock lock(recycled.mutex);
    if (!recycled.closed && !recycled.resting && recycled.counts[index] < kPerSize &&
        recycled.bytes + size <= kRecycledLimit) {
      recycled.mappings[index][recycled.counts[index]++] = region;
      recycled.bytes += size;
      return;
    }
  }
  platform::UnmapPages(region, size);
}

void UnmapRecycled(bool closing) {
  void* regions[kSizeCount][kPerSize] = {};
  size_t counts[kSizeCount] = {};
  {
    StaticLock lock(recycled.mutex);
    if (closing) recycled.closed = true;
    recycled.resting = true;
    std::memcpy(regions, recycled.mappings, sizeof regions);
    std::memcpy(counts, recycled.counts, sizeof counts);
    std::fill(std::begin(recycled.counts), std::end(recycled.counts), size_t{0});
    recycled.bytes = 0;
  }
  for (unsigned index = 0; index < kSizeCount; ++index) {
    for (size_t i = 0; i < counts[index]; ++i) {
      platform::UnmapPages(regions[index][i], ByteBuffer::kMapThreshold << index);
    }
  }
}

// When the host unloads the library, nothing of it may stay mapped.
__attribute__((destructor)) void UnmapRecycledAtUnload() { UnmapRecycled(true); }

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
      GiveBack(data, capacity);
    } else {
      std::free(data);
    }
  }
  data = nullptr;
  used = 0;
  capacity = 0;
  mapped = false;
}

void ByteBuffer::MoveToMapping(size_t size, void* region) {
  if (used > 0) std::memcpy(region, data, used);
  if (mapped) {
    GiveBack(data, capacity);
  } else {
    std::free(data);
  }
  data = static_cast<char*>(region);
  capacity = size;
  mapped = true;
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
  const size_t size = MappingSize(wanted);
  if (void* region = TakeRecycled(size)) {
    MoveToMapping(size, region);
    return;
  }
  if (mapped && kGrowInPlace) {
    // Where the pages cannot grow without a copy, they are copied into new ones below.
    if (void* region = platform::GrowPages(data, capacity, size)) {
      data = static_cast<char*>(region);
      capacity = size;
      return;
    }
  }
  void* region = platform::MapPages(size);
  if (region == nullptr) throw std::bad_alloc();
  MoveToMapping(size, region);
}

bool ByteBuffer::ReserveRecycled(size_t wanted) {
  if (wanted <= capacity) return true;
  if (wanted < kMapThreshold) return false;
  const size_t size = MappingSize(wanted);
  void* region = TakeRecycled(size);
  if (region == nullptr) return false;
  MoveToMapping(size, region);
  return true;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  if (used + bytes.size() > capacity) Reserve(std::max(used + bytes.size(), capacity * 2));
  std::memcpy(data + used, bytes.data(), bytes.size());
  used += bytes.size();
}

void ByteBuffer::ReleaseRecycled() { UnmapRecycled(false); }

size_t ByteBuffer::RecycledBytes() {
  StaticLock lock(recycled.mutex);
  return recycled.bytes;
}

}  // namespace quorvane
