// What one tool's commands may hold of the editor's memory, and the commands held back meanwhile.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "common/Prefetch.h"
#include "connections/OutgoingFrame.h"

namespace quorvane {

class Connection;
class InboundBudget;

// Something the host's side is done with that its tool's reader may fill again (a command): kept
// by that tool's budget, so a reader only ever takes back its own tool's, without meeting the
// other readers.
class SpareCommand {
 public:
  SpareCommand() = default;
  SpareCommand(const SpareCommand&) = delete;
  SpareCommand& operator=(const SpareCommand&) = delete;
  virtual ~SpareCommand() = default;

  SpareCommand* NextSpare() const { return nextSpare; }
  // A command posted or carried with its answer (InboundBudget::PostAnswer, AnswerCarrier): the
  // answer moves into `frame`, a response, and this is a spare again. May throw std::bad_alloc,
  // with nothing moved, when the answer must be copied out.
  virtual void MoveFrameInto(OutgoingFrame& frame) { frame.isResponse = true; }
  // Carried: the tool it goes to, null once that tool is gone, and the budget that counts it
  // among the frames carried (which this keeps alive).
  virtual std::shared_ptr<Connection> Destination() const noexcept { return nullptr; }
  virtual InboundBudget* Budget() const noexcept { return nullptr; }
  // Carried and done with: kept by its budget for the tool's reader, or freed.
  virtual void Recycle() noexcept;

 private:
  friend class InboundBudget;
  friend bool PushSparesUnless(std::atomic<SpareCommand*>& stack, SpareCommand* first,
                               SpareCommand* last, const SpareCommand* refused,
                               const SpareCommand* alsoRefused, std::memory_order order) noexcept;
  friend SpareCommand* OldestSpareFirst(SpareCommand* newest) noexcept;
  SpareCommand* nextSpare = nullptr;
};

// Frees `first` and every spare linked after it.
void FreeSpareChain(SpareCommand* first) noexcept;

// The two steps of every stack of spares, which are only ever pushed onto and taken whole, so
// that a node cannot come back between a look at the top and its replacement. Pushes the chain
// `first`..`last` on top unless the top is `refused` or `alsoRefused` (false then, with nothing
// changed); takes everything unless the stack is empty or its top is `mark` or `alsoMark`.
bool PushSparesUnless(std::atomic<SpareCommand*>& stack, SpareCommand* first, SpareCommand* last,
                      const SpareCommand* refused, const SpareCommand* alsoRefused,
                      std::memory_order order = std::memory_order_release) noexcept;
SpareCommand* TakeSparesUnless(std::atomic<SpareCommand*>& stack, const SpareCommand* mark,
                               const SpareCommand* alsoMark) noexcept;
// A chain taken from a stack, newest first, turned around: the oldest, each pointing to the next.
SpareCommand* OldestSpareFirst(SpareCommand* newest) noexcept;

// Takes answers, each in the command it answers, to route and send from a thread of its own, so
// that an answer for a tool whose reader sleeps costs the host's thread one push: no lock, no
// reference count, no line of the tool's outgoing queue. While it holds a tool's answers, that
// tool's budget counts them (InboundBudget::BeginCarry), and no later answer of the tool overtakes
// them: none is posted, and every one is carried.
class AnswerCarrier {
 public:
  // The host: false, and nothing changed, when it takes none now (no run); the answer then goes
  // the ordinary way. Once true, `answer` is the carrier's.
  virtual bool Carry(SpareCommand* answer) noexcept = 0;

 protected:
  ~AnswerCarrier() = default;
};

// The bytes of the commands a tool has sent that the bridge has queued for the host. Past the
// tool's bound the reader queues no more: it holds what it reads (HeldCommands) and reads on, so
// that pings and the bridge's own answers are still served; once it holds as much again, it stops
// reading and TCP flow control holds the tool back instead of the editor's memory growing. Shared
// by the session and its queued commands: a command outlives its tool's connection, and its bytes
// count until the host takes or answers it.
class InboundBudget {
 public:
  explicit InboundBudget(size_t limitBytes)
      : limit(static_cast<uint32_t>(std::min<size_t>(limitBytes, UINT32_MAX))) {}
  // Spares it keeps, and answers posted to it, hold a reference to it: its owner closes both
  // before letting go.
  ~InboundBudget();
  InboundBudget(const InboundBudget&) = delete;
  InboundBudget& operator=(const InboundBudget&) = delete;

  size_t Limit() const { return limit; }
  // Neither takes the lock unless a reader waits for room: the host releases the bytes of every
  // command it takes.
  void Hold(size_t bytes) { held.fetch_add(bytes); }
  void Release(size_t bytes) QRV_EXCLUDES(mutex);
  // The line a release writes, fetched ahead of it.
  void PrefetchRelease() const { PrefetchForWrite(&held); }
  // True while the queued bytes are within the limit: another command may be queued.
  bool HasRoom() const { return held.load(std::memory_order_relaxed) <= limit; }
  // More commands that expect an answer; Answered when each answer was written or dropped.
  void Expect(size_t commands = 1) QRV_EXCLUDES(mutex);
  void Answered() QRV_EXCLUDES(mutex);

  // Waits until the held bytes are within the limit or `stop()` is true; `stop` is evaluated under
  // the budget's mutex, and whoever makes it true calls Wake().
  template <typename Stop>
  void WaitForRoom(Stop stop) QRV_EXCLUDES(mutex);
  // Waits until nothing is unanswered, `stop()` is true, or `idle` passes with no answer at all.
  template <typename Stop>
  void WaitForAnswers(Stop stop, std::chrono::steady_clock::duration idle) QRV_EXCLUDES(mutex);
  void Wake() QRV_EXCLUDES(mutex);

  // The tool's spares. Kept only between OpenSpares and CloseSpares, by the tool's connection,
  // which closes them when it goes: a spare holds a reference to this budget. At most
  // kSparesKept: a tool that sent a burst does not keep its memory for good.
  static constexpr int kSparesKept = 16;
  void OpenSpares();
  // Frees what is kept and keeps nothing from here on. Any thread; the owner's, once.
  void CloseSpares() noexcept;
  // The host's side, done with `spare`: false, and nothing changed, when it is not kept here (the
  // caller keeps or frees it). Once true, the budget may be gone: `spare` held the caller's
  // reference to it.
  bool KeepSpare(SpareCommand* spare) noexcept;
  // The reader: every spare kept, newest first (null when none), to take from one by one.
  SpareCommand* TakeSpares() noexcept;
  // The reader: `reused` of what it took are in use again, and the chain from `rest` on goes back
  // (freed when the spares have been closed meanwhile).
  void ReturnSpares(int reused, SpareCommand* rest) noexcept;

  // Answers the host has given while the tool's reader waits awake for them, each in the command
  // it answers. Posting one writes a line that the awake reader is already looking at, and nothing
  // else: the host's thread then touches neither the tool's outgoing queue (its lock, frames and
  // count, each last written by the thread that sends to the tool) nor the connection's reference
  // count. Open only while the reader is awake; the outgoing queue opens and closes it under its
  // own lock, and takes what was posted behind the frames queued before (see OutgoingQueue).
  //
  // The host: false, and nothing changed, when it is not open; the answer then goes the ordinary
  // way. Once true, `answer` belongs to whoever takes it.
  // Refused too while the tool has answers being carried (BeginCarry), so that none overtakes them.
  bool PostAnswer(SpareCommand* answer) noexcept;
  // The answers of this tool that an AnswerCarrier holds: counted by the host before it hands one
  // over, and by the carrier once that answer is queued for the tool (or dropped). While any is
  // held, the host carries every later answer too.
  void BeginCarry() noexcept { carried.fetch_add(1, std::memory_order_relaxed); }
  void EndCarry() noexcept { carried.fetch_sub(1, std::memory_order_release); }
  bool Carrying() const noexcept { return carried.load(std::memory_order_acquire) != 0; }
  // The awake reader's tight loop.
  bool HasPostedAnswers() const {
    SpareCommand* top = posted.load(std::memory_order_relaxed);
    return top != nullptr && top != AsleepAnswers() && top != ClosedSpares();
  }
  // The outgoing queue, under its lock: what was posted, newest first (null when none).
  SpareCommand* TakePostedAnswers() noexcept;
  void OpenAnswers() noexcept;
  // Refuses later posts, for now or (`forGood`) for the budget's life, and returns what was
  // posted, newest first.
  SpareCommand* CloseAnswers(bool forGood) noexcept;

  size_t Unanswered() QRV_EXCLUDES(mutex);
  // The same, read without the lock: for a reader deciding whether an answer is worth waiting for.
  size_t UnansweredNow() const { return unansweredNow.load(std::memory_order_relaxed); }

 private:
  // Commands expected and not yet answered: changed only under `mutex` (so a waiter that looks at
  // it under the lock misses no change), read without it by an awake reader, in a tight loop; it
  // comes first, more than a line away from `held`, which the host's side writes for every
  // command.
  std::atomic<size_t> unansweredNow{0};
  // Two frames' worth at most, and a frame's limit is an int. 32 bits each, so that a budget with
  // its posted answers takes no more memory per tool than one without.
  const uint32_t limit;
  // Counts every answer, for the idle deadline: a waiter only asks whether it changed, and 2^32
  // answers never pass within one deadline.
  uint32_t answers QRV_GUARDED_BY(mutex) = 0;
  Mutex mutex;
  std::condition_variable_any cv;
  // The bytes held. A release that brings them within the limit notifies only when it finds a
  // reader waiting: the waiter counts itself (under `mutex`) before it looks at the bytes, the
  // releaser changes the bytes before it looks at the count, and both in the one total order of
  // sequentially consistent operations, so at least one of them sees the other. A releaser that
  // sees a waiter takes `mutex` before it notifies, so the waiter is either still to look at the
  // bytes or already waiting on `cv`.
  std::atomic<size_t> held{0};
  // Readers in WaitForRoom or WaitForAnswers (one tool has one reader); changed under `mutex`.
  std::atomic<int16_t> waiters{0};
  // About the length of `spares`. 16 bits, as `waiters`, so that `carried` fits beside them: the
  // same memory per tool as without it.
  std::atomic<int16_t> sparesKept{0};
  std::atomic<uint32_t> carried{0};  // see BeginCarry
  // Beside `held`, which the host's side has just written when it retires a command.
  // ClosedSpares() while nothing is kept.
  std::atomic<SpareCommand*> spares{ClosedSpares()};
  // The posted answers: a stack only ever pushed onto and taken whole, AsleepAnswers() while not
  // open, ClosedSpares() once closed for good. Beside `held` too: whether or not the post is
  // taken, the host has just written that line when it began the command.
  std::atomic<SpareCommand*> posted{AsleepAnswers()};
  static SpareCommand* ClosedSpares() { return &closedMarker; }
  static SpareCommand* AsleepAnswers() { return &asleepMarker; }
  static inline SpareCommand closedMarker;  // never kept, only pointed to
  static inline SpareCommand asleepMarker;
};

// Commands a reader has read while its tool's budget was full, oldest first, with the tool's
// request id of each. They are queued, in this order and before any later command, as soon as the
// host makes room.
struct HeldCommand {
  ByteBuffer payload;
  std::string clientRequestId;
};
// Oldest first. Empty, as almost always, it holds no memory (an idle tool costs what it costs
// per tool, times every tool); what it took is kept until it is empty again.
class HeldQueue {
 public:
  bool empty() const { return head == items.size(); }
  HeldCommand& front() { return items[head]; }
  void push_back(HeldCommand command) { items.push_back(std::move(command)); }
  void pop_front() {
    items[head] = HeldCommand();
    if (++head == items.size()) {
      items.clear();
      head = 0;
    }
  }

 private:
  std::vector<HeldCommand> items;
  size_t head = 0;  // items before it are taken
};
struct HeldCommands {
  HeldQueue commands;
  size_t bytes = 0;
};

template <typename Stop>
void InboundBudget::WaitForRoom(Stop stop) {
  MutexLock lock(mutex);
  waiters.fetch_add(1);
  while (held.load() > limit && !stop()) cv.wait(mutex);
  waiters.fetch_sub(1);
}

template <typename Stop>
void InboundBudget::WaitForAnswers(Stop stop, std::chrono::steady_clock::duration idle) {
  MutexLock lock(mutex);
  waiters.fetch_add(1);
  auto deadline = std::chrono::steady_clock::now() + idle;
  uint32_t seen = answers;
  while (unansweredNow.load(std::memory_order_relaxed) > 0 && !stop()) {
    if (cv.wait_until(mutex, deadline) == std::cv_status::timeout) {
      if (answers == seen) break;
    }
    if (answers != seen) {
      seen = answers;
      deadline = std::chrono::steady_clock::now() + idle;
    }
  }
  waiters.fetch_sub(1);
}

}  // namespace quorvane
