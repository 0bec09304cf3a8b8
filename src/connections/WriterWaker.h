// Writes the answers the host queued for tools whose writers sleep, from a thread of its own: a
// wake-up costs the waker more than everything else a response needs, and a wake-up of the writer
// as much again, so this thread, already awake, sends them itself without waiting for any socket
// and leaves only what a socket does not take at once to that tool's writer. After each batch its
// thread stays awake a little while, looking for the next one, so that under load it is always
// awake and the host's thread only queues; only once it has declared itself asleep (no answer for
// a while) does an answer cost the host a wake-up, as it would pay for the writer.
//
// It also carries answers (AnswerCarrier): the host pushes the answered command onto a stack and
// this thread finds its tool, queues the answer there and sends it. So the tool's reference count,
// its outgoing queue and this thread's lock, each last written by another core, cost the host's
// thread nothing; an editor that answers once per frame, when every tool's reader has gone to
// sleep, pays one push per answer, and one wake-up per frame at most: when its frames come at a
// steady pace, this thread sleeps until just before the next is due and naps briefly around it,
// so the frame's first answer finds it about to look and costs the host nothing more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/Mutex.h"
#include "connections/FramePace.h"
#include "connections/InboundBudget.h"

namespace quorvane {

class Connection;

class WriterWaker final : public AnswerCarrier {
 public:
  WriterWaker() = default;
  ~WriterWaker();
  WriterWaker(const WriterWaker&) = delete;
  WriterWaker& operator=(const WriterWaker&) = delete;

  // Host thread: refused (false) while no run is served, from Stop to the next Reset.
  bool Carry(SpareCommand* answer) noexcept override;
  // The lifecycle thread, before the waker's thread starts: Run serves until the next Stop.
  void Reset() QRV_EXCLUDES(mutex);
  // The waker thread's whole life.
  void Run() QRV_EXCLUDES(mutex);
  // Host thread: has `connection`'s queued frames written soon; wakes its writer itself when no
  // waker runs (a stop).
  void WakeSoon(std::shared_ptr<Connection> connection) QRV_EXCLUDES(mutex);
  // The teardown: ends Run, and lets go of the connections it had not reached (and so of their
  // descriptors).
  void Stop() QRV_EXCLUDES(mutex);
  void Clear() QRV_EXCLUDES(mutex);

 private:
  // Run's thread between batches, awake: true when there may be something to do, false when none
  // came for a while and it should sleep.
  bool StayAwake() const;
  // Run's thread, when nothing came while it stayed awake and the host's answers come at a steady
  // pace: rests until just before the next burst is due and then naps until a little after it,
  // returning early when something is to be done.
  void RestUntilNextBurst() QRV_EXCLUDES(mutex);
  // One rest, until `until` or until something is to be done: false in that case.
  bool RestUntil(FramePace::Clock::time_point until) QRV_EXCLUDES(mutex);
  bool AnswersWaiting() const {
    SpareCommand* top = carried.load(std::memory_order_seq_cst);
    return top != nullptr && top != ClosedAnswers();
  }
  // Run's thread: queues every answer carried so far for its tool, oldest first, and adds each
  // tool to `batch` to be written, once.
  void QueueCarried(std::vector<std::shared_ptr<Connection>>& batch);
  // Frees answers that will never be sent (a stop), each counted out of its budget.
  static void DropCarried(SpareCommand* first) noexcept;
  static SpareCommand* ClosedAnswers() { return &closedMarker; }

  Mutex mutex;
  std::condition_variable_any cv;
  std::vector<std::shared_ptr<Connection>> writers QRV_GUARDED_BY(mutex);
  // Set while Run waits on `cv`, that is only after it found nothing to do under `mutex`: whoever
  // queues a writer under the same lock and sees it set must notify, and lowers it, and otherwise
  // need not.
  bool sleeping QRV_GUARDED_BY(mutex) = false;
  bool stopping QRV_GUARDED_BY(mutex) = false;
  FramePace pace;  // Run's thread only
  // Writers are queued or a stop is asked: what Run looks at while it stays awake, without the
  // lock. Written under `mutex`; only a hint (Run decides under the lock), on a cache line of its
  // own so that looking at it does not take the lock's line from the host's core.
  alignas(64) std::atomic<bool> attention{false};
  // The answers carried, newest first: a stack the host pushes onto and Run takes whole;
  // ClosedAnswers() while no run is served. Beside it, Run's sleep, which a host that has pushed
  // looks at (both sequentially consistent: Run raises it and then looks at the stack, the host
  // pushes and then looks at it, so at least one of them sees the other), so that a push costs the
  // lock only when Run may sleep.
  alignas(64) std::atomic<SpareCommand*> carried{ClosedAnswers()};
  std::atomic<bool> mayBeAsleep{false};
  // While Run rests until the next burst (RestUntil), when the rest ends, in nanoseconds of the
  // steady clock; 0 otherwise. A host that has pushed looks at it as at the sleep above (in the
  // same order): a rest that ends soon enough is not woken, its end finds the answer.
  std::atomic<int64_t> restingUntil{0};
  static inline SpareCommand closedMarker;  // never carried, only pointed to
};

}  // namespace quorvane
