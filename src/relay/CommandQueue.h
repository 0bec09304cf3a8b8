// Commands from tools, waiting for the host, and the rules of handing them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "connections/InboundBudget.h"
#include "relay/IdTable.h"

namespace quorvane {

// One command received from a tool and not answered by the bridge itself. Its bytes count against
// its tool's inbound budget until the command is begun, withdrawn or cleared.
struct InboundCommand {
  InboundCommand(uint64_t id, ByteBuffer bytes, std::shared_ptr<InboundBudget> toolBudget)
      : requestId(id), payload(std::move(bytes)), budget(std::move(toolBudget)) {}
  ~InboundCommand() {
    if (budget) budget->Release(payload.Size());
  }
  InboundCommand(InboundCommand&&) = default;
  InboundCommand& operator=(InboundCommand&&) = delete;
  InboundCommand(const InboundCommand&) = delete;
  InboundCommand& operator=(const InboundCommand&) = delete;

  uint64_t requestId;
  ByteBuffer payload;                     // exactly as the tool sent it
  std::shared_ptr<InboundBudget> budget;  // null in tests that need none
};

// Two lists: waiting (oldest first) and handed out but not yet begun (in hand-out order). Every
// command lives in one table by request id, so beginning or withdrawing one costs the same however
// long the lists are and allocates nothing; the waiting order is a ring of ids beside it, and a
// handed-out command carries the number of its hand-out. While paused nothing is handed out or
// begun, and a pause puts the handed-out commands back in front of the waiting ones, in the order
// they were handed out, with their ids. Thread safe; its lock is a leaf (budgets are released
// after it is let go).
//
// The host's thread frees nothing the readers allocated: the payload of a begun command is left
// for the next reader that pushes to free (a free of another thread's memory is the slow path of
// malloc, and contends with that thread's allocations).
class CommandQueue {
 public:
  void Push(InboundCommand command) QRV_EXCLUDES(mutex);

  enum class HandOut { Done, Empty, TooSmall };
  // Copies the oldest waiting command into `buffer` and moves it to the handed-out list. TooSmall
  // sets `length` to the bytes needed and leaves the command where it is; Empty while paused.
  HandOut TryHandOut(char* buffer, size_t capacity, uint64_t& requestId, size_t& length)
      QRV_EXCLUDES(mutex);
  // True exactly once for a handed-out command; the queue then lets go of it.
  bool TryBegin(uint64_t requestId) QRV_EXCLUDES(mutex);
  // Drops the command wherever it waits (answered before it was begun); unknown ids are ignored.
  // The answer to a command this thread began lately costs no lock.
  void Withdraw(uint64_t requestId) QRV_EXCLUDES(mutex);
  // True when this call paused it.
  bool Pause() QRV_EXCLUDES(mutex);
  void Resume() QRV_EXCLUDES(mutex);
  bool IsPaused() const { return paused.load(); }
  // Drops every command, and unmaps the large buffers kept for reuse (a stop).
  void Clear() QRV_EXCLUDES(mutex);

  size_t WaitingCount() QRV_EXCLUDES(mutex);
  size_t HandedOutCount() QRV_EXCLUDES(mutex);

 private:
  struct Entry {
    ByteBuffer payload;
    std::shared_ptr<InboundBudget> budget;
    uint64_t handOut = 0;  // 0 while waiting; else its place in the hand-out order
  };

  // The waiting ids, oldest first, in a ring that grows by doubling. An id whose command was
  // withdrawn stays until it reaches the front (or the ring is compacted) and is then skipped.
  class IdRing {
   public:
    bool Empty() const { return size == 0; }
    size_t Size() const { return size; }
    uint64_t Front() const { return ids[head]; }
    uint64_t At(size_t i) const { return ids[(head + i) & mask]; }
    // Room for `more` ids beyond Size(); throws std::bad_alloc with nothing changed.
    void Reserve(size_t more);
    // Only after Reserve made room.
    void PushBack(uint64_t id) {
      ids[(head + size) & mask] = id;
      ++size;
    }
    void PushFront(uint64_t id) {
      head = (head - 1) & mask;
      ids[head] = id;
      ++size;
    }
    void PopFront() {
      head = (head + 1) & mask;
      if (--size == 0) ReleaseIfLarge();
    }
    void Swap(IdRing& other) noexcept;

   private:
    size_t Capacity() const { return ids ? mask + 1 : 0; }
    // Empty after a burst: the memory goes back.
    void ReleaseIfLarge() noexcept;

    std::unique_ptr<uint64_t[]> ids;
    size_t mask = 0;  // the length less one, a power of two less one
    size_t head = 0;
    size_t size = 0;
  };

  // Payloads of begun commands that the next Push frees, at most this many (beyond, the host
  // frees them itself); large ones go back to the buffer cache at once instead.
  static constexpr size_t kRetiredMax = 32;

  // The command of the first id in `waiting`, after skipping the ids of withdrawn ones; null
  // when none waits.
  Entry* OldestWaiting() QRV_REQUIRES(mutex);
  // Rebuilds `waiting` without withdrawn ids once they are most of it.
  void CompactIfStale() QRV_REQUIRES(mutex);

  // Read by a polling host on every poll, written by every Push: on a cache line of its own, so
  // that an empty poll neither slows the readers nor waits for them. Written under `mutex`, where
  // it is also the count of ids in `waiting` whose command waits.
  alignas(64) std::atomic<size_t> waitingCount{0};

  // What one push, hand-out or begin touches, packed in two cache lines (with the count above,
  // the table's slot and the ring's id, that is all a command costs the queue in line transfers
  // between the readers' and the host's cores).
  alignas(64) Mutex mutex;
  std::atomic<bool> paused{false};  // written under `mutex`; read without it by the state file
  size_t handedOutLive QRV_GUARDED_BY(mutex) = 0;  // commands handed out and not begun
  uint64_t handOuts QRV_GUARDED_BY(mutex) = 0;     // hand-outs so far: the order among them
  IdTable<Entry> commands QRV_GUARDED_BY(mutex);
  IdRing waiting QRV_GUARDED_BY(mutex);
  size_t retiredCount QRV_GUARDED_BY(mutex) = 0;
  ByteBuffer retired[kRetiredMax] QRV_GUARDED_BY(mutex);

  // The ids begun last, written under `mutex` and read by Withdraw without it; only the host's
  // threads touch this line.
  static constexpr size_t kRecentlyBegun = 4;
  alignas(64) std::atomic<uint64_t> recentlyBegun[kRecentlyBegun] = {};
  size_t recentNext QRV_GUARDED_BY(mutex) = 0;
};

}  // namespace quorvane
