// Fixed-size slots, line-aligned, packed into large chunks that every thread shares.
#pragma once

#include <cstddef>
#include <vector>

#include "common/Mutex.h"

namespace quorvane {

// For objects that one thread fills and another reads soon after: the commands of every tool. A
// thread that walks many of them after a pause (an editor's thread polling once per frame) misses
// the translation of every page it touches, and on a virtual machine each of those misses is a
// page walk through two sets of tables. Allocated by each tool's own thread from the general heap,
// they lie on as many pages as there are tools, in as many of the heap's arenas; packed here, a
// frame's worth lies on a few pages. Line-aligned, so that two tools' threads never write one line.
//
// Taking and giving are rare (a command is kept and filled again while its tool is busy), so one
// lock serves. It is a leaf: nothing is called while it is held but the system's page mapping,
// when a chunk is made or the second empty one goes back.
class SlotPool {
 public:
  // `slotBytes` is rounded up to a whole line; `chunkBytes` to whole pages.
  SlotPool(size_t slotBytes, size_t chunkBytes);
  ~SlotPool();
  SlotPool(const SlotPool&) = delete;
  SlotPool& operator=(const SlotPool&) = delete;

  // A slot of SlotBytes(), uninitialised; std::bad_alloc when no memory is left.
  void* Take() QRV_EXCLUDES(mutex);
  // A slot that Take gave, from any thread.
  void Give(void* slot) noexcept QRV_EXCLUDES(mutex);

  size_t SlotBytes() const { return slotBytes; }
  // Chunks mapped now, for tests.
  size_t ChunkCount() QRV_EXCLUDES(mutex);

 private:
  struct FreeSlot {
    FreeSlot* next;
  };
  struct Chunk {
    char* start = nullptr;
    FreeSlot* free = nullptr;
    size_t fresh = 0;  // slots from here on never taken
    size_t used = 0;
  };
  // The chunk that holds `slot`, or null.
  Chunk* ChunkOf(const void* slot) QRV_REQUIRES(mutex);

  const size_t slotBytes;
  const size_t chunkBytes;
  const size_t slotsPerChunk;
  Mutex mutex;
  std::vector<Chunk> chunks QRV_GUARDED_BY(mutex);  // in the order they were made
};

}  // namespace quorvane
