#include "relay/CommandQueue.h"

#include <cstring>

namespace quorvane {

void CommandQueue::Push(InboundCommand command) {
  // The node is made before the lock is taken, and should the index refuse it (no memory), it goes
  // after the lock is let go, as every released budget does.
  List entry;
  entry.push_back(std::move(command));
  const uint64_t requestId = entry.back().requestId;
  MutexLock lock(mutex);
  index.emplace(requestId, Place{false, entry.begin()});
  waiting.splice(waiting.end(), entry);  // the iterator in the index stays valid
  waitingCount.store(waiting.size());
}

CommandQueue::HandOut CommandQueue::TryHandOut(char* buffer, size_t capacity, uint64_t& requestId,
                                               size_t& length) {
  if (waitingCount.load(std::memory_order_acquire) == 0) return HandOut::Empty;
  MutexLock lock(mutex);
  if (paused.load() || waiting.empty()) return HandOut::Empty;
  InboundCommand& front = waiting.front();
  length = front.payload.Size();
  if (length > capacity) return HandOut::TooSmall;
  std::memcpy(buffer, front.payload.Data(), length);
  requestId = front.requestId;
  handedOut.splice(handedOut.end(), waiting, waiting.begin());
  index[requestId].handedOut = true;  // the iterator stays valid across a splice
  waitingCount.store(waiting.size());
  return HandOut::Done;
}

bool CommandQueue::TryBegin(uint64_t requestId) {
  List begun;  // destroyed after the lock is let go: releasing a budget may wake a reader
  MutexLock lock(mutex);
  if (paused.load()) return false;
  const auto it = index.find(requestId);
  if (it == index.end() || !it->second.handedOut) return false;
  begun.splice(begun.end(), handedOut, it->second.at);
  index.erase(it);
  return true;
}

void CommandQueue::Withdraw(uint64_t requestId) {
  List withdrawn;
  MutexLock lock(mutex);
  const auto it = index.find(requestId);
  if (it == index.end()) return;
  withdrawn.splice(withdrawn.end(), it->second.handedOut ? handedOut : waiting, it->second.at);
  index.erase(it);
  waitingCount.store(waiting.size());
}

bool CommandQueue::Pause() {
  MutexLock lock(mutex);
  if (paused.exchange(true)) return false;
  for (auto& entry : handedOut) index[entry.requestId].handedOut = false;
  waiting.splice(waiting.begin(), handedOut);
  waitingCount.store(waiting.size());
  return true;
}

void CommandQueue::Resume() {
  MutexLock lock(mutex);
  paused.store(false);
}

void CommandQueue::Clear() {
  List dropped;
  MutexLock lock(mutex);
  dropped.splice(dropped.end(), waiting);
  dropped.splice(dropped.end(), handedOut);
  index.clear();
  waitingCount.store(0);
}

size_t CommandQueue::WaitingCount() { return waitingCount.load(); }

size_t CommandQueue::HandedOutCount() {
  MutexLock lock(mutex);
  return handedOut.size();
}

}  // namespace quorvane
