#include "connections/OutgoingQueue.h"

#include <algorithm>

namespace quorvane {

bool OutgoingQueue::Admit(size_t more) {
  const size_t after = bytes + more;
  if (after > limit) {
    const auto now = std::chrono::steady_clock::now();
    if (!overBound) {
      overBound = true;
      overBoundSince = now;
    } else if (now - overBoundSince >= backlogPatience) {
      return false;
    }
  }
  bytes = after;
  return true;
}

void OutgoingQueue::Enqueue(OutgoingFrame frame) {
  frames.push_back(std::move(frame));
  queuedFrames.store(frames.size(), std::memory_order_release);
}

void OutgoingQueue::TakeInPosted(SpareCommand* newest) {
  if (newest == nullptr) return;
  SpareCommand* oldest = OldestSpareFirst(newest);
  try {
    while (oldest != nullptr) {
      SpareCommand* answer = oldest;
      OutgoingFrame frame;
      answer->MoveFrameInto(frame);
      // Counted, never refused: the host has already given it, and what a tool's awake reader
      // can have posted is bounded by the commands its budget let through.
      bytes += frame.Bytes();
      if (bytes > limit && !overBound) {
        overBound = true;
        overBoundSince = std::chrono::steady_clock::now();
      }
      frames.push_back(std::move(frame));  // may throw std::bad_alloc, with the frame unmoved
      oldest = answer->NextSpare();
      if (!posted->KeepSpare(answer)) delete answer;
    }
  } catch (...) {
    // No memory to queue them: the answers are lost, and the tool must learn of it.
    FreeSpareChain(oldest);
    failed = true;
    closed = true;
    cv.notify_all();
  }
  queuedFrames.store(frames.size(), std::memory_order_release);
}

void OutgoingQueue::Drain(size_t sent) {
  bytes -= std::min(bytes, sent);
  // Progress: the tool reads. Still above the bound, it has the patience again from now.
  if (overBound && sent > 0) overBoundSince = std::chrono::steady_clock::now();
}

void OutgoingQueue::WakeWriterIfWaiting() {
  if (!frames.empty() && WriterMustWake()) cv.notify_one();
}

OutgoingQueue::Push OutgoingQueue::Add(OutgoingFrame frame, bool& wakeWriter) {
  MutexLock lock(mutex);
  // An answer the host gave before this frame, and posted, goes before it.
  TakeInPosted();
  if (closed) return Push::kClosed;
  if (!Admit(frame.Bytes())) return Push::kNotDraining;
  Enqueue(std::move(frame));
  // The caller notifies after the lock is let go, so the woken writer does not at once wait for
  // it. Nothing is missed: the writer checks the queue under the lock before it waits, and it
  // waits with the lock let go.
  if (WriterMustWake()) wakeWriter = true;
  return Push::kQueued;
}

OutgoingQueue::Claim OutgoingQueue::ClaimOrQueue(std::string& framed) {
  MutexLock lock(mutex);
  if (closed) return Claim::kClosed;
  if (!held && frames.empty()) {
    held = true;
    return Claim::kClaimed;
  }
  // Another thread holds the socket (the queue is never left non-empty without one): the replies
  // go out behind what it is writing, whole and in order.
  if (!Admit(framed.size())) return Claim::kNotDraining;
  OutgoingFrame frame;
  frame.framed = std::move(framed);
  Enqueue(std::move(frame));
  if (WriterMustWake()) cv.notify_one();
  return Claim::kQueued;
}

OutgoingQueue::Take OutgoingQueue::TakeBatch(OutgoingFrames& batch) {
  MutexLock lock(mutex);
  TakeInPosted();
  if (closed || frames.empty()) return Take::kEmpty;
  if (held) return Take::kBusy;
  batch.swap(frames);
  queuedFrames.store(0, std::memory_order_release);
  held = true;
  return Take::kTaken;
}

void OutgoingQueue::Drained(size_t sent) {
  MutexLock lock(mutex);
  Drain(sent);
}

void OutgoingQueue::Release(size_t sent) {
  MutexLock lock(mutex);
  held = false;
  Drain(sent);
  // After a batch: a tool back within the bound is no longer above it.
  if (bytes <= limit) overBound = false;
  WakeWriterIfWaiting();
}

bool OutgoingQueue::ReleaseOrTakeMore(size_t sent, OutgoingFrames& batch) {
  MutexLock lock(mutex);
  Drain(sent);
  if (bytes <= limit) overBound = false;
  TakeInPosted();
  if (!closed && !frames.empty()) {
    // The holder goes on: a frame queued behind its batch needs no other thread woken for it.
    batch.swap(frames);
    queuedFrames.store(0, std::memory_order_release);
    return true;
  }
  held = false;
  WakeWriterIfWaiting();
  return false;
}

void OutgoingQueue::HandOver() {
  MutexLock lock(mutex);
  handedOver = true;
  // Under the lock: a writer that has just looked is already waiting when this comes.
  if (writerSleeping) cv.notify_one();
}

bool OutgoingQueue::TakeHandOver() {
  MutexLock lock(mutex);
  if (!handedOver) return false;
  handedOver = false;
  return true;
}

bool OutgoingQueue::WaitForWork() {
  MutexLock lock(mutex);
  writerSleeping = true;
  while (!handedOver && !closed && (frames.empty() || held || readerAwake)) cv.wait(mutex);
  writerSleeping = false;
  // A batch handed over is written (or fails) even after a close, so that its holder lets go.
  return handedOver || !closed;
}

void OutgoingQueue::BeginAwake() {
  MutexLock lock(mutex);
  readerAwake = true;
  if (posted != nullptr) posted->OpenAnswers();
}

void OutgoingQueue::EndAwake() {
  MutexLock lock(mutex);
  readerAwake = false;
  // Under the lock: a host refused from here on queues its answer here, behind these.
  if (posted != nullptr) TakeInPosted(posted->CloseAnswers(false));
  // Anything queued after the reader's last look goes to the writer thread.
  WakeWriterIfWaiting();
}

bool OutgoingQueue::Failed() {
  MutexLock lock(mutex);
  return failed;
}

void OutgoingQueue::Close() {
  MutexLock lock(mutex);
  closed = true;
  // Nothing posted from here on is taken in: the commands go, and their budget references with
  // them.
  if (posted != nullptr) FreeSpareChain(posted->CloseAnswers(true));
  // Under the waiter's mutex: a writer that has just found the queue open is already waiting
  // when this notification comes, so it cannot be missed.
  cv.notify_all();
}

}  // namespace quorvane
