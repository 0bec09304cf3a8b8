#include "connections/WriterWaker.h"

#include "common/HostUnwinding.h"
#include "connections/Connection.h"

namespace quorvane {

void WriterWaker::Reset() {
  MutexLock lock(mutex);
  stopping = false;
}

void WriterWaker::WakeSoon(std::shared_ptr<Connection> connection) {
  bool wakeWaker = false;
  try {
    MutexLock lock(mutex);
    if (!stopping) {
      writers.push_back(connection);
      wakeWaker = sleeping;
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
  cv.notify_all();
}

void WriterWaker::Clear() {
  std::vector<std::shared_ptr<Connection>> unwoken;
  MutexLock lock(mutex);
  unwoken.swap(writers);
}

void WriterWaker::Run() {
  std::vector<std::shared_ptr<Connection>> batch;
  for (;;) {
    try {
      {
        MutexLock lock(mutex);
        sleeping = true;
        while (writers.empty() && !stopping) cv.wait(mutex);
        sleeping = false;
        if (stopping) {
          writers.clear();
          return;
        }
        batch.swap(writers);
      }
      for (const auto& connection : batch) connection->outgoing.WakeWriter();
      batch.clear();
    } catch (...) {
      if (HostUnwinding()) throw;
      // Nothing here allocates beyond the batch, which the swap reuses; go on either way.
    }
  }
}

}  // namespace quorvane
