// Commands from tools, waiting for the host, and the rules of handing them out.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "connections/InboundBudget.h"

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

// Two lists: waiting (oldest first) and handed out but not yet begun (in hand-out order), with an
// index by request id so that beginning or withdrawing one costs the same however long the lists
// are. While paused nothing is handed out or begun, and a pause puts the handed-out commands back
// in front of the waiting ones, in the order they were handed out, with their ids. Thread safe;
// its lock is a leaf (budgets are released after it is let go).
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
  void Withdraw(uint64_t requestId) QRV_EXCLUDES(mutex);
  // True when this call paused it.
  bool Pause() QRV_EXCLUDES(mutex);
  void Resume() QRV_EXCLUDES(mutex);
  bool IsPaused() const { return paused.load(); }
  void Clear() QRV_EXCLUDES(mutex);

  size_t WaitingCount() QRV_EXCLUDES(mutex);
  size_t HandedOutCount() QRV_EXCLUDES(mutex);

 private:
  using List = std::list<InboundCommand>;
  struct Place {
    bool handedOut;
    List::iterator at;
  };

  Mutex mutex;
  List waiting QRV_GUARDED_BY(mutex);
  List handedOut QRV_GUARDED_BY(mutex);
  std::unordered_map<uint64_t, Place> index QRV_GUARDED_BY(mutex);
  std::atomic<bool> paused{false};  // written under `mutex`; read without it by the state file
  // The size of `waiting`, written under `mutex`: a host polling an empty queue in a tight loop
  // reads only this, and never contends with the readers that push.
  std::atomic<size_t> waitingCount{0};
};

}  // namespace quorvane
