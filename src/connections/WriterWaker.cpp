#include "connections/WriterWaker.h"

#include <algorithm>
#include <chrono>

#include "common/HostUnwinding.h"
#include "connections/Connection.h"
#include "platform/Platform.h"

namespace quorvane {

namespace {

// How long the waker's thread stays awake after a batch before it sleeps: an answered tool's next
// command comes back within tens of microseconds when a host answers in a tight loop, and a host
// that answers once per editor frame costs it no more than this once per frame.
constexpr auto kAwakeAfterBatch = std::chrono::microseconds(50);

// Around the next burst of a steady pace: the rest ends kEarly before it is due, and naps of kNap
// follow until kLate after. A host's answer that comes within kNearEndNs of a rest's end does not
// wake it: each nap is shorter, so a burst that comes on time costs the host's thread no wake-up,
// and an answer waits a nap at most for it. Each rest is a timer's wake-up of this thread, a few
// per frame, where the host would pay one futex wake-up per frame on the editor's thread.
constexpr auto kEarly = std::chrono::microseconds(500);
constexpr auto kLate = FramePace::kJitter;
constexpr auto kNap = std::chrono::microseconds(200);
constexpr int64_t kNearEndNs = 250'000;

int64_t Nanoseconds(FramePace::Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

WriterWaker::~WriterWaker() { DropCarried(carried.exchange(ClosedAnswers())); }

void WriterWaker::Reset() {
  MutexLock lock(mutex);
  stopping = false;
  attention.store(!writers.empty(), std::memory_order_relaxed);
  SpareCommand* closed = ClosedAnswers();
  carried.compare_exchange_strong(closed, nullptr);
}

bool WriterWaker::Carry(SpareCommand* answer) noexcept {
  if (!PushSparesUnless(carried, answer, answer, ClosedAnswers(), ClosedAnswers(),
                        std::memory_order_seq_cst)) {
    return false;
  }
  if (!mayBeAsleep.load(std::memory_order_seq_cst)) {
    const int64_t until = restingUntil.load(std::memory_order_seq_cst);
    if (until == 0 || until - Nanoseconds(FramePace::Clock::now()) <= kNearEndNs) return true;
  }
  bool wakeWaker = false;
  {
    // A lock of a mutex that is used as it should be reports no error: nothing throws here.
    MutexLock lock(mutex);
    wakeWaker = sleeping;
    sleeping = false;
    mayBeAsleep.store(false, std::memory_order_relaxed);
  }
  if (wakeWaker) cv.notify_one();
  return true;
}

void WriterWaker::DropCarried(SpareCommand* first) noexcept {
  if (first == ClosedAnswers()) return;
  while (first != nullptr) {
    SpareCommand* next = first->NextSpare();
    if (InboundBudget* budget = first->Budget()) budget->EndCarry();
    delete first;
    first = next;
  }
}

void WriterWaker::QueueCarried(std::vector<std::shared_ptr<Connection>>& batch) {
  SpareCommand* next =
      OldestSpareFirst(TakeSparesUnless(carried, ClosedAnswers(), ClosedAnswers()));
  while (next != nullptr) {
    SpareCommand* const answer = next;
    next = answer->NextSpare();
    InboundBudget* const budget = answer->Budget();
    if (std::shared_ptr<Connection> connection = answer->Destination()) {
      OutgoingFrame frame;
      bool copied = true;
      try {
        answer->MoveFrameInto(frame);
      } catch (...) {
        copied = false;
      }
      const bool isResponse = frame.isResponse;
      if (!copied) {
        // No memory to copy the answer out: it is lost, and the tool must learn of it.
        connection->Close();
        budget->Answered();
      } else if (!connection->QueueCarried(std::move(frame))) {
        if (isResponse) budget->Answered();
      } else if (batch.empty() || batch.back() != connection) {
        try {
          batch.push_back(connection);
        } catch (...) {
          // No room to write it later: written now.
          connection->SendQueued();
        }
      }
    }
    // Queued (or dropped): a later answer of the tool may be posted again, behind this one. Before
    // the spare is let go, which may let go of the budget.
    budget->EndCarry();
    answer->Recycle();
  }
}

void WriterWaker::WakeSoon(std::shared_ptr<Connection> connection) {
  bool wakeWaker = false;
  try {
    MutexLock lock(mutex);
    if (!stopping) {
      writers.push_back(connection);
      // Written only when it changes: under load the waker's thread reads this line in a loop.
      if (!attention.load(std::memory_order_relaxed)) {
        attention.store(true, std::memory_order_relaxed);
      }
      // One wake-up for a burst: until the waker runs, the answers after this one are taken with
      // it, and cost the host's thread no system call each.
      wakeWaker = sleeping;
      sleeping = false;
      mayBeAsleep.store(false, std::memory_order_relaxed);
      connection = nullptr;
    }
  } catch (...) {
    if (HostUnwinding()) throw;
    // No memory to hand it on: the answer is queued already, so wake its writer here.
  }
  // No waker (the bridge stops, or no memory): this thread wakes the writer itself.
  if (connection) connection->outgoing.WakeWriter();
  if (wakeWaker) cv.notify_one();
}

void WriterWaker::Stop() {
  {
    MutexLock lock(mutex);
    stopping = true;
    attention.store(true, std::memory_order_relaxed);
    cv.notify_all();
  }
  // Every tool of the run is closed by this stop: what was carried for them goes, and later
  // answers are refused until the next run.
  DropCarried(carried.exchange(ClosedAnswers()));
}

void WriterWaker::Clear() {
  std::vector<std::shared_ptr<Connection>> unwoken;
  MutexLock lock(mutex);
  unwoken.swap(writers);
  attention.store(stopping, std::memory_order_relaxed);
}

bool WriterWaker::StayAwake() const {
  const auto deadline = std::chrono::steady_clock::now() + kAwakeAfterBatch;
  for (unsigned i = 0; !attention.load(std::memory_order_relaxed); ++i) {
    SpareCommand* top = carried.load(std::memory_order_relaxed);
    if (top != nullptr && top != ClosedAnswers()) return true;
    if ((i & 15) == 15 && std::chrono::steady_clock::now() > deadline) return false;
    CpuRelax();
  }
  return true;
}

bool WriterWaker::RestUntil(FramePace::Clock::time_point until) {
  MutexLock lock(mutex);
  sleeping = true;
  restingUntil.store(Nanoseconds(until), std::memory_order_seq_cst);
  // A host that pushed before the store did not see it: its answer is found here.
  while (sleeping && writers.empty() && !stopping && !AnswersWaiting()) {
    if (cv.wait_until(mutex, until) == std::cv_status::timeout) break;
  }
  restingUntil.store(0, std::memory_order_relaxed);
  sleeping = false;
  return writers.empty() && !stopping && !AnswersWaiting();
}

void WriterWaker::RestUntilNextBurst() {
  // Where a brief timed wait oversleeps by milliseconds, each answer would wait as long.
  if (!platform::BriefTimedWaitsKeepTime()) return;
  const std::optional<FramePace::Clock::time_point> due = pace.NextDue();
  if (!due) return;
  if (*due - kEarly > FramePace::Clock::now() && !RestUntil(*due - kEarly)) return;
  const auto end = *due + kLate;
  for (auto now = FramePace::Clock::now(); now < end; now = FramePace::Clock::now()) {
    if (!RestUntil(std::min(now + kNap, end))) return;
  }
}

void WriterWaker::Run() {
  std::vector<std::shared_ptr<Connection>> batch;
  for (;;) {
    try {
      // A batch that this thread did not find awake begins a burst.
      const bool burst = !StayAwake();
      if (burst) RestUntilNextBurst();
      {
        MutexLock lock(mutex);
        // Raised before every wait, a spurious wake-up's included: a queuer that finds it lowered
        // knows a wake-up is on its way and this thread will find its writer.
        while (writers.empty() && !stopping && !AnswersWaiting()) {
          sleeping = true;
          mayBeAsleep.store(true, std::memory_order_seq_cst);
          // A host that pushed before the raise did not see it: its answer is found here.
          if (AnswersWaiting()) break;
          cv.wait(mutex);
        }
        sleeping = false;
        mayBeAsleep.store(false, std::memory_order_relaxed);
        if (stopping) {
          writers.clear();
          return;
        }
        batch.swap(writers);
        attention.store(false, std::memory_order_relaxed);
      }
      if (burst) pace.BurstBegan(FramePace::Clock::now());
      QueueCarried(batch);
      // Written from here, without waiting for any socket: a wake-up of each writer would cost
      // more than the send, and a tool that does not read at once is left to its own writer.
      for (const auto& connection : batch) connection->SendQueued();
      batch.clear();
    } catch (...) {
      if (HostUnwinding()) throw;
      // Out of memory: SendQueued has closed that tool; go on with the others.
      batch.clear();
    }
  }
}

}  // namespace quorvane
