#include "connections/InboundBudget.h"

#include <algorithm>

namespace quorvane {

void InboundBudget::Release(size_t bytes) {
  size_t before = held.load(std::memory_order_relaxed);
  size_t after = 0;
  do {
    after = before - std::min(before, bytes);
  } while (!held.compare_exchange_weak(before, after));
  if (after > limit || waiters.load() == 0) return;
  MutexLock lock(mutex);
  cv.notify_all();
}

void InboundBudget::Expect(size_t commands) {
  MutexLock lock(mutex);
  unanswered += commands;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
}

void InboundBudget::Answered() {
  MutexLock lock(mutex);
  if (unanswered > 0) --unanswered;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
  ++answers;
  if (waiters.load(std::memory_order_relaxed) > 0) cv.notify_all();
}

void InboundBudget::Wake() {
  MutexLock lock(mutex);
  cv.notify_all();
}

size_t InboundBudget::Unanswered() {
  MutexLock lock(mutex);
  return unanswered;
}

}  // namespace quorvane
