#include "connections/WriterWaker.h"

#include <chrono>

#include "common/HostUnwinding.h"
#include "connections/Connection.h"

namespace quorvane {

namespace {

// How long the waker's thread stays awake after a batch before it sleeps: an answered tool's next
// command comes back within tens of microseconds when a host answers in a tight loop, and a host
// that answers once per editor frame costs it no more than this once per frame.
constexpr auto kAwakeAfterBatch = std::chrono::microseconds(50);

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

void WriterWaker::Reset() {
  MutexLock lock(mutex);
  stopping = false;
  attention.store(!writers.empty(), std::memory_order_relaxed);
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
  MutexLock lock(mutex);
  stopping = true;
  attention.store(true, std::memory_order_relaxed);
  cv.notify_all();
}

void WriterWaker::Clear() {
  std::vector<std::shared_ptr<Connection>> unwoken;
  MutexLock lock(mutex);
  unwoken.swap(writers);
  attention.store(stopping, std::memory_order_relaxed);
}

void WriterWaker::StayAwake() const {
  const auto deadline = std::chrono::steady_clock::now() + kAwakeAfterBatch;
  for (unsigned i = 0; !attention.load(std::memory_order_relaxed); ++i) {
    if ((i & 15) == 15 && std::chrono::steady_clock::now() > deadline) return;
    CpuRelax();
  }
}

void WriterWaker::Run() {
  std::vector<std::shared_ptr<Connection>> batch;
  for (;;) {
    try {
      StayAwake();
      {
        MutexLock lock(mutex);
        // Raised before every wait, a spurious wake-up's included: a queuer that finds it lowered
        // knows a wake-up is on its way and this thread will find its writer.
        while (writers.empty() && !stopping) {
          sleeping = true;
          cv.wait(mutex);
        }
        sleeping = false;
        if (stopping) {
          writers.clear();
          return;
        }
        batch.swap(writers);
        attention.store(false, std::memory_order_relaxed);
      }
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
