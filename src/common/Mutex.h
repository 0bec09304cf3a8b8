// A mutex with thread-safety annotations, and its scoped lock.
#pragma once

#include <pthread.h>

#include "common/ThreadAnnotations.h"

namespace quorvane {

// Every critical section in the library is a few dozen instructions, and the host's thread, the
// readers and the writers meet on the same few locks at high rates: an adaptive mutex spins a
// moment before it sleeps, so a lock held for a moment costs no sleep and wake-up.
class QRV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() noexcept {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&m, &attributes);
    pthread_mutexattr_destroy(&attributes);
  }
  ~Mutex() { pthread_mutex_destroy(&m); }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QRV_ACQUIRE() { pthread_mutex_lock(&m); }
  void unlock() QRV_RELEASE() { pthread_mutex_unlock(&m); }

 private:
  pthread_mutex_t m;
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
