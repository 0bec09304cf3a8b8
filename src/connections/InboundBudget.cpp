/*
 * Counts what one tool's queued commands hold, wakes the reader waiting on that count, and passes
 * finished commands and answers between threads. Both hand-overs are lock-free stacks linked
 * through the commands themselves, and a marker object's address in place of the top means the
 * stack is shut. Pushing and taking share two helpers that refuse on those markers, so shutting a
 * stack and testing for it are one atomic step. The mutex serves only the unanswered counts and
 * the sleeping reader.
 */
#include "connections/InboundBudget.h"

#include <algorithm>

namespace quorvane {

void SpareCommand::Recycle() noexcept {
  InboundBudget* const budget = Budget();
  // When the budget keeps it, another thread may already be reusing or freeing this object, so
  // nothing here may touch a member afterwards.
  if (budget == nullptr || !budget->KeepSpare(this)) delete this;
}

void FreeSpareChain(SpareCommand* first) noexcept {
  while (first != nullptr) {
    SpareCommand* next = first->NextSpare();
    delete first;
    first = next;
  }
}

bool PushSparesUnless(std::atomic<SpareCommand*>& stack, SpareCommand* first, SpareCommand* last,
                      const SpareCommand* refused, const SpareCommand* alsoRefused,
                      std::memory_order order) noexcept {
  SpareCommand* top = stack.load(std::memory_order_relaxed);
  do {
    if (top == refused || top == alsoRefused) return false;
    // Relinked on every retry, since a failed exchange reloads `top`. No other thread sees the
    // chain until the exchange succeeds.
    last->nextSpare = top;
  } while (!stack.compare_exchange_weak(top, first, order, std::memory_order_relaxed));
  return true;
}

SpareCommand* TakeSparesUnless(std::atomic<SpareCommand*>& stack, const SpareCommand* mark,
                               const SpareCommand* alsoMark) noexcept {
  SpareCommand* top = stack.load(std::memory_order_relaxed);
  do {
    // A marker is left in place, so taking from a shut stack doesn't open it.
    if (top == nullptr || top == mark || top == alsoMark) return nullptr;
  } while (!stack.compare_exchange_weak(top, nullptr, std::memory_order_acquire,
                                        std::memory_order_relaxed));
  return top;
}

SpareCommand* OldestSpareFirst(SpareCommand* newest) noexcept {
  SpareCommand* oldest = nullptr;
  while (newest != nullptr) {
    SpareCommand* next = newest->nextSpare;
    newest->nextSpare = oldest;
    oldest = newest;
    newest = next;
  }
  return oldest;
}

InboundBudget::~InboundBudget() {
  FreeSpareChain(CloseAnswers(true));
  CloseSpares();
}

void InboundBudget::Release(size_t bytes) {
  size_t before = held.load(std::memory_order_relaxed);
  size_t after = 0;
  do {
    // Clamped so the unsigned count can't wrap: releasing 150 with 100 held leaves 0.
    after = before - std::min(before, bytes);
  } while (!held.compare_exchange_weak(before, after));
  // With a limit of 100 and 150 held, releasing 30 leaves 120 and wakes nobody; 30 more leaves 90
  // and notifies a waiter.
  if (after > limit || waiters.load() == 0) return;
  MutexLock lock(mutex);
  cv.notify_all();
}

void InboundBudget::Expect(size_t commands) {
  MutexLock lock(mutex);
  unansweredNow.store(unansweredNow.load(std::memory_order_relaxed) + commands,
                      std::memory_order_relaxed);
}

void InboundBudget::Answered() {
  MutexLock lock(mutex);
  const size_t unanswered = unansweredNow.load(std::memory_order_relaxed);
  // At zero the count stays there, but `answers` still advances, which extends the idle deadline
  // in WaitForAnswers.
  if (unanswered > 0) unansweredNow.store(unanswered - 1, std::memory_order_relaxed);
  ++answers;
  if (waiters.load(std::memory_order_relaxed) > 0) cv.notify_all();
}

void InboundBudget::Wake() {
  // Without the lock, the notification could fall between a waiter's check of `stop` and its
  // sleep, and be lost.
  MutexLock lock(mutex);
  cv.notify_all();
}

size_t InboundBudget::Unanswered() {
  MutexLock lock(mutex);
  return unansweredNow.load(std::memory_order_relaxed);
}

bool InboundBudget::PostAnswer(SpareCommand* answer) noexcept {
  if (Carrying()) return false;
  return PushSparesUnless(posted, answer, answer, AsleepAnswers(), ClosedSpares());
}

SpareCommand* InboundBudget::TakePostedAnswers() noexcept {
  return TakeSparesUnless(posted, AsleepAnswers(), ClosedSpares());
}

void InboundBudget::OpenAnswers() noexcept {
  SpareCommand* asleep = AsleepAnswers();
  // Succeeds only from the asleep marker: a stack closed for good stays closed, and answers
  // already posted stay put.
  posted.compare_exchange_strong(asleep, nullptr, std::memory_order_relaxed);
}

SpareCommand* InboundBudget::CloseAnswers(bool forGood) noexcept {
  SpareCommand* const marker = forGood ? ClosedSpares() : AsleepAnswers();
  SpareCommand* top = posted.load(std::memory_order_relaxed);
  do {
    // A permanent close is never downgraded to asleep, while an asleep stack can still be closed
    // for good.
    if (top == ClosedSpares() || top == marker) return nullptr;
  } while (!posted.compare_exchange_weak(top, marker, std::memory_order_acquire,
                                         std::memory_order_relaxed));
  return top == AsleepAnswers() ? nullptr : top;
}

void InboundBudget::OpenSpares() {
  SpareCommand* closed = ClosedSpares();
  spares.compare_exchange_strong(closed, nullptr);
}

void InboundBudget::CloseSpares() noexcept {
  SpareCommand* spare = spares.exchange(ClosedSpares(), std::memory_order_acquire);
  // A repeated close gets the marker back, which is a static object and must not be deleted.
  if (spare != ClosedSpares()) FreeSpareChain(spare);
}

bool InboundBudget::KeepSpare(SpareCommand* spare) noexcept {
  // Counted before it is pushed: once it is on the stack, a close may free it, and with it the
  // last reference to this budget.
  if (sparesKept.fetch_add(1, std::memory_order_relaxed) >= kSparesKept) {
    sparesKept.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  if (PushSparesUnless(spares, spare, spare, ClosedSpares(), ClosedSpares())) return true;
  sparesKept.fetch_sub(1, std::memory_order_relaxed);
  return false;
}

SpareCommand* InboundBudget::TakeSpares() noexcept {
  // `sparesKept` still counts what was taken until ReturnSpares, so the host can't refill those
  // places meanwhile.
  return TakeSparesUnless(spares, ClosedSpares(), ClosedSpares());
}

void InboundBudget::ReturnSpares(int reused, SpareCommand* rest) noexcept {
  // At most the spares kept, which fit in 16 bits.
  if (reused != 0) sparesKept.fetch_sub(static_cast<int16_t>(reused), std::memory_order_relaxed);
  if (rest == nullptr) return;
  SpareCommand* last = rest;
  while (last->nextSpare != nullptr) last = last->nextSpare;
  // Closed meanwhile: nothing is kept any more.
  if (!PushSparesUnless(spares, rest, last, ClosedSpares(), ClosedSpares())) FreeSpareChain(rest);
}

}  // namespace quorvane
