#include "common/SlotPool.h"

#include <new>

#include "platform/Platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define QRV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QRV_ASAN 1
#endif
#endif
#if defined(QRV_ASAN)
#include <sanitizer/asan_interface.h>
#define QRV_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define QRV_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define QRV_POISON(at, bytes) ((void)(at), (void)(bytes))
#define QRV_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace quorvane {

namespace {

constexpr size_t kLine = 64;
constexpr size_t kPage = 4096;

size_t RoundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

}  // namespace

SlotPool::SlotPool(size_t slot, size_t chunk)
    : slotBytes(RoundUp(slot, kLine)),
      chunkBytes(RoundUp(chunk < slotBytes ? slotBytes : chunk, kPage)),
      slotsPerChunk(chunkBytes / slotBytes) {}

SlotPool::~SlotPool() {
  MutexLock lock(mutex);
  for (const Chunk& chunk : chunks) {
    QRV_UNPOISON(chunk.start, chunkBytes);
    platform::UnmapPages(chunk.start, chunkBytes);
  }
}

void* SlotPool::Take() {
  MutexLock lock(mutex);
  // The first chunk with room: the slots in use stay packed at the front.
  for (Chunk& chunk : chunks) {
    if (chunk.free != nullptr) {
      FreeSlot* slot = chunk.free;
      QRV_UNPOISON(slot, slotBytes);
      chunk.free = slot->next;
      ++chunk.used;
      return slot;
    }
    if (chunk.fresh < slotsPerChunk) {
      ++chunk.used;
      char* const slot = chunk.start + slotBytes * chunk.fresh++;
      QRV_UNPOISON(slot, slotBytes);
      return slot;
    }
  }
  chunks.reserve(chunks.size() + 1);  // before the mapping, which would leak if this threw
  void* pages = platform::MapPages(chunkBytes);
  if (pages == nullptr) throw std::bad_alloc();
  // Under AddressSanitizer a slot not taken is out of bounds, its link to the next free one
  // included (read here only after the slot is let through again), so that any use of a command
  // after it was given back is caught until the slot is taken again.
  QRV_POISON(pages, chunkBytes);
  QRV_UNPOISON(pages, slotBytes);
  Chunk made;
  made.start = static_cast<char*>(pages);
  made.fresh = 1;
  made.used = 1;
  chunks.push_back(made);
  return made.start;
}

void SlotPool::Give(void* slot) noexcept {
  if (slot == nullptr) return;
  // The other threads ended wherever they were, one of them maybe inside this lock: the slot stays
  // taken, and the process's end takes back its memory.
  if (platform::ProcessIsExiting()) return;
  MutexLock lock(mutex);
  Chunk* const owner = ChunkOf(slot);
  if (owner == nullptr) return;  // not one of this pool's: kept out of it
  Chunk& chunk = *owner;
  auto* freed = static_cast<FreeSlot*>(slot);
  freed->next = chunk.free;
  chunk.free = freed;
  QRV_POISON(slot, slotBytes);
  if (--chunk.used != 0) return;
  // One empty chunk is kept, so that a tool that takes and gives one slot over and over does not
  // map and unmap a chunk each time; a second goes back.
  for (size_t i = 0; i < chunks.size(); ++i) {
    Chunk& other = chunks[i];
    if (&other == &chunk || other.used != 0) continue;
    QRV_UNPOISON(other.start, chunkBytes);  // the next mapping there is not this pool's
    platform::UnmapPages(other.start, chunkBytes);
    chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

size_t SlotPool::ChunkCount() {
  MutexLock lock(mutex);
  return chunks.size();
}

SlotPool::Chunk* SlotPool::ChunkOf(const void* slot) {
  const auto* byte = static_cast<const char*>(slot);
  for (Chunk& chunk : chunks) {
    if (byte >= chunk.start && byte < chunk.start + chunkBytes) return &chunk;
  }
  return nullptr;
}

}  // namespace quorvane
