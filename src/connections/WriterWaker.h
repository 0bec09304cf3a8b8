// Writes the answers the host queued for tools whose writers sleep, from a thread of its own: a
// wake-up costs the waker more than everything else a response needs, and a wake-up of the writer
// as much again, so this thread, already awake, sends them itself without waiting for any socket
// and leaves only what a socket does not take at once to that tool's writer. After each batch its
// thread stays awake a little while, looking for the next one, so that under load it is always
// awake and the host's thread only queues; only once it has declared itself asleep (no answer for
// a while) does an answer cost the host a wake-up, as it would pay for the writer.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <vector>

#include "common/Mutex.h"

namespace quorvane {

class Connection;

class WriterWaker {
 public:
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
  // Run's thread between batches, awake: returns when there may be something to do, or when none
  // came for a while and it should sleep.
  void StayAwake() const;

  Mutex mutex;
  std::condition_variable_any cv;
  std::vector<std::shared_ptr<Connection>> writers QRV_GUARDED_BY(mutex);
  // Set while Run waits on `cv`, that is only after it found nothing to do under `mutex`: whoever
  // queues a writer under the same lock and sees it set must notify, and lowers it, and otherwise
  // need not.
  bool sleeping QRV_GUARDED_BY(mutex) = false;
  bool stopping QRV_GUARDED_BY(mutex) = false;
  // Writers are queued or a stop is asked: what Run looks at while it stays awake, without the
  // lock. Written under `mutex`; only a hint (Run decides under the lock), on a cache line of its
  // own so that looking at it does not take the lock's line from the host's core.
  alignas(64) std::atomic<bool> attention{false};
};

}  // namespace quorvane
