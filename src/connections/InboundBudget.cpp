#include "connections/InboundBudget.h"

#include <algorithm>

namespace quorvane {

void InboundBudget::Hold(size_t bytes) {
  MutexLock lock(mutex);
  held += bytes;
  heldNow.store(held, std::memory_order_relaxed);
}

void InboundBudget::Release(size_t bytes) {
  MutexLock lock(mutex);
  held -= std::min(held, bytes);
  heldNow.store(held, std::memory_order_relaxed);
  if (waiting && held <= limit) cv.notify_all();
}

void InboundBudget::Expect() {
  MutexLock lock(mutex);
  ++unanswered;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
}

void InboundBudget::Answered() {
  MutexLock lock(mutex);
  if (unanswered > 0) --unanswered;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
  ++answers;
  if (waiting) cv.notify_all();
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
