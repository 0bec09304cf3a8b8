// Commands from tools, waiting for the host, the rules of handing them out, and where each answer
// must go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "common/Prefetch.h"
#include "connections/Connection.h"
#include "connections/InboundBudget.h"
#include "relay/IdTable.h"

namespace quorvane {

// Where the answer to a relayed command must go.
struct PendingRequest {
  std::weak_ptr<Connection> session;  // weak: a response for a vanished tool is just dropped
  uint64_t sessionId = 0;
  std::string clientRequestId;  // the tool's string "request_id", or empty
};

// One command received from a tool and not answered by the bridge itself, with its route back.
// Its bytes count against its tool's inbound budget until the command is begun, answered or
// dropped. A reader fills one in and hands it over; once the command is done with, its tool's
// budget keeps it for that tool's reader (else the queue, for any reader) to fill again, with its
// budget and session still in place: a reader of the same tool then changes neither, and the
// host's thread touches no reference count of theirs but the one an answer needs.
//
// Commands live in one pool of line-aligned slots shared by every tool (SlotPool), and a short
// command's bytes, and later its answer's, in the command itself: the commands a host takes in one
// poll then lie on a few pages, not on a page of every tool's own heap. What the host's thread
// reads first comes first, the bytes next, and the tool's request id, which only the thread that
// sends the answer reads, last.
struct InboundCommand final : SpareCommand {
  // Commands and answers up to this long are kept inside; a slot is then five lines.
  static constexpr size_t kInlineBytes = 160;

  uint64_t requestId = 0;
  InboundCommand* next = nullptr;  // the queue's own
  // The queue's own.
  uint64_t handOut = 0;  // 0 while waiting; else its place in the hand-out order
  uint32_t inlineLength = 0;
  bool inlined = false;  // its bytes are `inlineBytes`, else `payload`
  bool begun = false;
  bool holdsBudget = false;               // its bytes still count against `budget`
  std::shared_ptr<InboundBudget> budget;  // null in tests that need none
  char inlineBytes[kInlineBytes];
  ByteBuffer payload;  // the command as the tool sent it; once answered, a long answer
  PendingRequest route;

  static void* operator new(size_t bytes);
  static void operator delete(void* slot) noexcept;

  std::string_view Bytes() const {
    return inlined ? std::string_view(inlineBytes, inlineLength) : payload.View();
  }
  size_t Size() const { return inlined ? inlineLength : payload.Size(); }
  // The command's bytes, a frame as the tool sent it, kept uncopied; a short one is copied inside
  // as well.
  void SetBytes(ByteBuffer frame) noexcept;
  // `bytes` in place of the command's: inside when short enough, else into `payload` when it has
  // the room. False, with nothing changed, when it has not.
  bool TryWrite(std::string_view bytes) noexcept;
  // The bytes, moved into `into` with their buffer; short ones are first copied back into that
  // buffer, or into a new one when it is too small (std::bad_alloc, with nothing changed).
  void TakeOutBytes(ByteBuffer& into);

  // Posted or carried with its answer: the answer, with the tool's request id, becomes the frame.
  // std::bad_alloc, with nothing moved, when a short answer cannot be copied out.
  void MoveFrameInto(OutgoingFrame& frame) override;
  std::shared_ptr<Connection> Destination() const noexcept override {
    return route.sessionId != 0 ? route.session.lock() : nullptr;
  }
  InboundBudget* Budget() const noexcept override { return budget.get(); }
};

class CommandQueue;

// The commands a reader cut from one receive, in order, handed over together: one atomic
// exchange for all of them, whatever their number. Whatever was added is handed over when the
// batch goes, if not before. With the tool's `budget` given, its own spares are filled first.
class CommandBatch {
 public:
  explicit CommandBatch(CommandQueue& queue, InboundBudget* budget = nullptr)
      : owner(queue), toolBudget(budget) {}
  ~CommandBatch();
  CommandBatch(const CommandBatch&) = delete;
  CommandBatch& operator=(const CommandBatch&) = delete;

  // A command to fill in, after those added before: one the queue let go of when there is one,
  // else a new one (std::bad_alloc when there is no memory for it).
  InboundCommand& Add();
  // Hands everything added over to the queue; the batch may be used again.
  void HandOver() noexcept;

 private:
  void Append(InboundCommand* command);

  CommandQueue& owner;
  InboundBudget* const toolBudget;
  SpareCommand* own = nullptr;  // taken from the tool's budget and not used yet
  int ownReused = 0;
  bool ownTaken = false;
  InboundCommand* first = nullptr;  // oldest
  InboundCommand* last = nullptr;
  size_t reused = 0;                 // of the commands added, taken from the queue's spares
  InboundCommand* spares = nullptr;  // taken from the queue and not used yet
  bool sparesTaken = false;
};

// Waiting commands (oldest first), the ones handed out but not yet begun (in hand-out order), and
// the begun ones whose answer has not come yet. Readers hand commands over without a lock: they
// push onto a lock-free stack that the host's side takes whole, and nothing a reader does in the
// common path waits for the host or the host for it. Everything past the hand-over is the host's
// side, under a lock that only the host's threads take (a reader only when its tool disconnects).
//
// Every command lives in one table by request id, so beginning, answering or withdrawing one
// costs the same however long the lists are and allocates nothing; the waiting order is a ring of
// ids beside it, and a handed-out command carries the number of its hand-out. While paused nothing
// is handed out or begun, and a pause puts the handed-out commands back in front of the waiting
// ones, in the order they were handed out, with their ids. Under its lock only a budget's lock
// (a release that wakes a reader) and the commands' pool's (a command freed) are ever taken, and
// nothing else while either is held.
//
// The host's thread frees nothing the readers allocated: a command done with goes back to the
// readers, who fill it again or free it (a free of another thread's memory is the slow path of
// malloc, and contends with that thread's allocations).
class CommandQueue {
 public:
  CommandQueue() = default;
  ~CommandQueue();
  CommandQueue(const CommandQueue&) = delete;
  CommandQueue& operator=(const CommandQueue&) = delete;

  // One command on its own, as a batch of one.
  void Push(uint64_t requestId, ByteBuffer payload, std::shared_ptr<InboundBudget> budget,
            PendingRequest route = {});

  enum class HandOut { Done, Empty, TooSmall };
  // Nothing waits: what a poll of an empty queue costs, one look at two lines. The top of the
  // readers' stack is asked for as a write: while nothing comes that costs nothing (the line stays
  // this thread's), and once a reader has pushed, the line the take then exchanges comes once.
  bool NothingWaiting() const {
    PrefetchForWrite(&inbox);
    return inbox.load(std::memory_order_acquire) == nullptr &&
           waitingCount.load(std::memory_order_acquire) == 0;
  }
  // Copies the oldest waiting command into `buffer` and moves it to the handed-out list. TooSmall
  // sets `length` to the bytes needed and leaves the command where it is; Empty while paused.
  HandOut TryHandOut(char* buffer, size_t capacity, uint64_t& requestId, size_t& length)
      QRV_EXCLUDES(mutex);
  // True exactly once for a handed-out command; its route stays until it is answered.
  bool TryBegin(uint64_t requestId) QRV_EXCLUDES(mutex);
  // Where an answer goes: its tool, if still there, and the tool's own request id.
  struct Route {
    std::shared_ptr<Connection> session;
    uint64_t sessionId = 0;  // 0 once the tool has disconnected
    std::string clientRequestId;
  };
  // The answer to `requestId` has come: drops the command wherever it waits (answered before it
  // was begun) and fills in `route`. Unknown: never issued, answered before, or begun by a tool
  // that has disconnected since. With `bytes` given and `answer` empty, the answer goes into the
  // command's own buffer, which moves into `answer` (the host's thread then allocates nothing,
  // and the writer frees what a reader allocated); NeedsBuffer, with nothing changed, when that
  // buffer is too small; with `answer` holding the answer and `bytes` empty, the command takes
  // that buffer instead. Posted: the command went, with the answer in it, to its tool's awake
  // reader (InboundBudget::PostAnswer) or else to `carrier`, and `route` is left as it was. Lost:
  // with no carrier to take it, there was no memory to copy a short answer out of the command;
  // `route` is filled in, and the tool must learn that its answer is gone.
  enum class Answered { Done, Posted, Unknown, NeedsBuffer, Lost };
  Answered Answer(uint64_t requestId, Route& route, ByteBuffer& answer, std::string_view bytes,
                  AnswerCarrier* carrier = nullptr) QRV_EXCLUDES(mutex);
  bool Answer(uint64_t requestId, Route& route) QRV_EXCLUDES(mutex) {
    ByteBuffer none;
    return Answer(requestId, route, none, {}) == Answered::Done;
  }
  // Answer without the route.
  void Withdraw(uint64_t requestId) QRV_EXCLUDES(mutex);
  // Reader thread, its tool has disconnected: no answer will find it. Its begun commands go; the
  // others stay for the host, their answers to be dropped.
  void DropSession(uint64_t sessionId) QRV_EXCLUDES(mutex);
  // True when this call paused it.
  bool Pause() QRV_EXCLUDES(mutex);
  void Resume() QRV_EXCLUDES(mutex);
  bool IsPaused() const { return paused.load(); }
  // Drops every command and route, and unmaps the large buffers kept for reuse (a stop, once no
  // reader runs).
  void Clear() QRV_EXCLUDES(mutex);

  size_t WaitingCount() QRV_EXCLUDES(mutex);
  size_t HandedOutCount() QRV_EXCLUDES(mutex);
  // Commands and routes held, begun ones included.
  size_t Size() QRV_EXCLUDES(mutex);

 private:
  friend class CommandBatch;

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

  // Commands kept for the readers to fill again, at most about this many (beyond, the host frees
  // them itself); payloads above kSpareBytes are not kept in them but go back to the buffer cache.
  static constexpr int kSparesMax = 64;

  // Reader side of the hand-over: the chain from `first` on, oldest first, pushed in one step.
  void PushChain(InboundCommand* first) noexcept;
  // The spares, all at once; `Return` gives back what a batch did not use.
  InboundCommand* TakeSpares() noexcept;
  void ReturnSpares(InboundCommand* first) noexcept;

  // Host side: moves everything handed over into `arrived`, oldest first. Allocates nothing.
  void TakeInbox() QRV_REQUIRES(mutex);
  // Moves the arrived commands into the table and the ring; std::bad_alloc leaves the rest in
  // `arrived`, in order.
  void AdmitArrived() QRV_REQUIRES(mutex);
  // The command of the first id in `waiting`, after skipping the ids of withdrawn ones; null
  // when none waits.
  InboundCommand* OldestWaiting() QRV_REQUIRES(mutex);
  // Where the answer to `command`, taken out of the table, goes.
  static void TakeRoute(InboundCommand& command, Route& route);
  // Rebuilds `waiting` without withdrawn ids once they are most of it.
  void CompactIfStale() QRV_REQUIRES(mutex);
  // A command the queue is done with, its budget released before and its payload, if large,
  // taken out: kept for a reader, or freed.
  void Retire(InboundCommand* command) QRV_REQUIRES(mutex);
  // Deletes every command the queue holds or keeps, releasing the budgets still held.
  void DropEverything() QRV_EXCLUDES(mutex);

  // Pushed by every reader, taken whole by the host: the newest first, each pointing to the one
  // pushed before it.
  alignas(64) std::atomic<InboundCommand*> inbox{nullptr};
  // Where the latest hand-overs begin, for the host to fetch ahead of its walk down the stack.
  // Each node there was written on its reader's core, mostly on a page of that reader's own that
  // the host's thread has not touched since its last poll: a walk misses on every node in turn,
  // and a host that polls once per frame finds a frame's worth. Fetched all at once, the misses
  // overlap. Only a hint: a slot may be stale or overwritten, and nothing but a prefetch reads
  // it. Its count beside `inbox`, which the reader has just written.
  std::atomic<size_t> hintCount{0};
  static constexpr size_t kHints = 128;
  std::atomic<InboundCommand*> hints[kHints] = {};

  // Read by a polling host on every poll: waiting commands, arrived or in the table. Written under
  // `mutex` only, so the readers never write this line.
  alignas(64) std::atomic<size_t> waitingCount{0};
  Mutex mutex;
  std::atomic<bool> paused{false};  // written under `mutex`; read without it by the state file
  size_t handedOutLive QRV_GUARDED_BY(mutex) = 0;  // commands handed out and not begun
  uint64_t handOuts QRV_GUARDED_BY(mutex) = 0;     // hand-outs so far: the order among them
  size_t hintsSeen QRV_GUARDED_BY(mutex) = 0;      // hand-overs whose hints were fetched
  InboundCommand* arrivedFirst QRV_GUARDED_BY(mutex) = nullptr;
  InboundCommand* arrivedLast QRV_GUARDED_BY(mutex) = nullptr;
  IdTable<InboundCommand*> commands QRV_GUARDED_BY(mutex);
  IdRing waiting QRV_GUARDED_BY(mutex);
  // Retired commands on their way to `spares`, kRetiredBatch at a time.
  static constexpr size_t kRetiredBatch = 8;
  InboundCommand* retiredFirst QRV_GUARDED_BY(mutex) = nullptr;
  InboundCommand* retiredLast QRV_GUARDED_BY(mutex) = nullptr;
  size_t retiredCount QRV_GUARDED_BY(mutex) = 0;

  // Commands done with, for the readers: pushed one by one by the host, taken whole by a reader.
  alignas(64) std::atomic<InboundCommand*> spares{nullptr};
  std::atomic<int> spareCount{0};  // about the length of `spares`
};

}  // namespace quorvane
