// std::mutex with thread-safety annotations and its scoped lock.
#pragma once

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

}  // namespace quorvane
