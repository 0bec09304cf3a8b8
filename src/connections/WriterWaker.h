// Wakes the writers the host queued answers for, from a thread of its own: a wake-up costs the
// waker more than everything else a response needs. Under load its thread finds a batch each time
// it looks, and the host's thread pays no wake-up at all; at low rates it finds that thread asleep
// and wakes it, one wake-up per answer as it would pay for the writer.
#pragma once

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
  // Host thread: wakes `connection`'s writer soon; itself when no waker runs (a stop).
  void WakeSoon(std::shared_ptr<Connection> connection) QRV_EXCLUDES(mutex);
  // The teardown: ends Run, and lets go of the connections it had not reached (and so of their
  // descriptors).
  void Stop() QRV_EXCLUDES(mutex);
  void Clear() QRV_EXCLUDES(mutex);

 private:
  Mutex mutex;
  std::condition_variable_any cv;
  std::vector<std::shared_ptr<Connection>> writers QRV_GUARDED_BY(mutex);
  bool sleeping QRV_GUARDED_BY(mutex) = false;
  bool stopping QRV_GUARDED_BY(mutex) = false;
};

}  // namespace quorvane
