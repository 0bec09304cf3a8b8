// std::mutex with thread-safety annotations, its scoped lock, and a bounded wait helper.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/ThreadAnnotations.h"

namespace quorvane {

class QRV_CAPABILITY("mutex") Mutex {
 public:
  void lock() QRV_ACQUIRE() { m.lock(); }
  void unlock() QRV_RELEASE() { m.unlock(); }

 private:
  std::mutex m;
};

class QRV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QRV_ACQUIRE(mutex) : m(mutex) { m.lock(); }
  ~MutexLock() QRV_RELEASE() { m.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m;
};

// Every wait in the library is bounded so that a missed notification costs at most this long.
inline constexpr std::chrono::milliseconds kWaitSlice{100};

// Waits on `cv` (whose mutex `mutex` the caller holds) until `done()` is true or one wait slice has
// passed since the call. Wake-ups before the deadline re-check `done()` and wait for the rest.
template <typename Predicate>
// (The analysis cannot see that `done` runs under `mutex`, so it is switched off inside.)
void WaitOneSlice(std::condition_variable_any& cv, Mutex& mutex, Predicate done)
    QRV_REQUIRES(mutex) QRV_NO_THREAD_SAFETY_ANALYSIS {
  const auto deadline = std::chrono::steady_clock::now() + kWaitSlice;
  while (!done()) {
    if (cv.wait_until(mutex, deadline) == std::cv_status::timeout) return;
  }
}

}  // namespace quorvane
