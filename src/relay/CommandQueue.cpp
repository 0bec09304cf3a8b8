#include "relay/CommandQueue.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

// A begun command's payload up to this size waits for a reader to free it; the retired ones
// together hold at most kRetiredMax times this much.
constexpr size_t kRetiredBytes = size_t{16} << 10;

}  // namespace

void CommandQueue::IdRing::Reserve(size_t more) {
  if (size + more <= Capacity()) return;
  size_t length = std::max<size_t>(Capacity(), 16);
  while (length < size + more) length *= 2;
  auto bigger = std::make_unique<uint64_t[]>(length);
  for (size_t i = 0; i < size; ++i) bigger[i] = At(i);
  ids = std::move(bigger);
  mask = length - 1;
  head = 0;
}

void CommandQueue::IdRing::ReleaseIfLarge() noexcept {
  head = 0;
  if (Capacity() > 4096) {
    ids.reset();
    mask = 0;
  }
}

void CommandQueue::IdRing::Swap(IdRing& other) noexcept {
  ids.swap(other.ids);
  std::swap(mask, other.mask);
  std::swap(head, other.head);
  std::swap(size, other.size);
}

void CommandQueue::Push(InboundCommand command) {
  // Declared before the lock, so destroyed after it is let go: the payloads the host began since
  // the last push are freed here, on a reader's thread.
  ByteBuffer begun[kRetiredMax];
  const uint64_t requestId = command.requestId;
  MutexLock lock(mutex);
  // Both may throw std::bad_alloc before anything changed; the command then goes with its
  // budget released, as every dropped command does.
  waiting.Reserve(1);
  Entry& entry = commands.Add(requestId);
  entry.payload = std::move(command.payload);
  entry.budget = std::move(command.budget);
  entry.handOut = 0;
  waiting.PushBack(requestId);
  waitingCount.store(waitingCount.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  for (size_t i = 0; i < retiredCount; ++i) begun[i] = std::move(retired[i]);
  retiredCount = 0;
}

CommandQueue::Entry* CommandQueue::OldestWaiting() {
  while (!waiting.Empty()) {
    Entry* entry = commands.Find(waiting.Front());
    if (entry != nullptr && entry->handOut == 0) return entry;
    waiting.PopFront();
  }
  return nullptr;
}

void CommandQueue::CompactIfStale() {
  const size_t waitingNow = waitingCount.load(std::memory_order_relaxed);
  if (waiting.Size() <= 2 * waitingNow + 64) return;
  IdRing live;
  try {
    live.Reserve(waitingNow);
  } catch (const std::bad_alloc&) {
    return;  // only tidying: the stale ids are skipped all the same
  }
  for (size_t i = 0; i < waiting.Size(); ++i) {
    const Entry* entry = commands.Find(waiting.At(i));
    if (entry != nullptr && entry->handOut == 0) live.PushBack(waiting.At(i));
  }
  waiting.Swap(live);
}

CommandQueue::HandOut CommandQueue::TryHandOut(char* buffer, size_t capacity, uint64_t& requestId,
                                               size_t& length) {
  if (waitingCount.load(std::memory_order_acquire) == 0) return HandOut::Empty;
  MutexLock lock(mutex);
  const size_t waitingNow = waitingCount.load(std::memory_order_relaxed);
  if (paused.load() || waitingNow == 0) return HandOut::Empty;
  Entry* oldest = OldestWaiting();
  if (oldest == nullptr) return HandOut::Empty;  // never: the count says one waits
  Entry& front = *oldest;
  const uint64_t id = waiting.Front();
  length = front.payload.Size();
  if (length > capacity) return HandOut::TooSmall;
  std::memcpy(buffer, front.payload.Data(), length);
  requestId = id;
  waiting.PopFront();
  front.handOut = ++handOuts;
  ++handedOutLive;
  waitingCount.store(waitingNow - 1, std::memory_order_release);
  return HandOut::Done;
}

bool CommandQueue::TryBegin(uint64_t requestId) {
  // Destroyed after the lock is let go: releasing a budget may wake a reader.
  ByteBuffer payload;
  std::shared_ptr<InboundBudget> budget;
  size_t bytes = 0;
  {
    MutexLock lock(mutex);
    if (paused.load()) return false;
    Entry* entry = commands.Find(requestId);
    if (entry == nullptr || entry->handOut == 0) return false;
    bytes = entry->payload.Size();
    budget = std::move(entry->budget);
    if (entry->payload.Capacity() <= kRetiredBytes && retiredCount < kRetiredMax) {
      retired[retiredCount++] = std::move(entry->payload);
    } else {
      payload = std::move(entry->payload);
    }
    commands.Remove(requestId);
    --handedOutLive;
    recentlyBegun[recentNext++ % kRecentlyBegun].store(requestId, std::memory_order_relaxed);
  }
  if (budget) budget->Release(bytes);
  return true;
}

void CommandQueue::Withdraw(uint64_t requestId) {
  // A host answers the commands it began, and a begun command has left the queue for good
  // (request ids are never reused): withdrawing one of the last few begun is known to find
  // nothing without the lock that the readers' pushes contend for. Another host thread's begin
  // that this one does not see yet only means the lock is taken after all.
  for (const auto& begun : recentlyBegun) {
    if (begun.load(std::memory_order_relaxed) == requestId) return;
  }
  ByteBuffer payload;
  std::shared_ptr<InboundBudget> budget;
  {
    MutexLock lock(mutex);
    Entry* entry = commands.Find(requestId);
    if (entry == nullptr) return;
    if (entry->handOut == 0) {
      // Its id stays in `waiting`, skipped when it comes to the front.
      waitingCount.store(waitingCount.load(std::memory_order_relaxed) - 1,
                         std::memory_order_release);
    } else {
      --handedOutLive;
    }
    payload = std::move(entry->payload);
    budget = std::move(entry->budget);
    commands.Remove(requestId);
    CompactIfStale();
  }
  if (budget) budget->Release(payload.Size());
}

bool CommandQueue::Pause() {
  MutexLock lock(mutex);
  if (paused.load()) return false;
  // Everything that can fail comes first: a pause that cannot get the memory does not happen.
  std::vector<std::pair<uint64_t, uint64_t>> handed;  // (place in the hand-out order, id)
  handed.reserve(handedOutLive);
  commands.ForEach([&](uint64_t id, const Entry& entry) {
    if (entry.handOut != 0) handed.emplace_back(entry.handOut, id);
  });
  std::sort(handed.begin(), handed.end());
  waiting.Reserve(handed.size());
  paused.store(true);
  for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
    waiting.PushFront(it->second);
    commands.Find(it->second)->handOut = 0;
  }
  handedOutLive = 0;
  waitingCount.store(waitingCount.load(std::memory_order_relaxed) + handed.size(),
                     std::memory_order_release);
  return true;
}

void CommandQueue::Resume() {
  MutexLock lock(mutex);
  paused.store(false);
}

void CommandQueue::Clear() {
  {
    IdTable<Entry> dropped;
    IdRing ids;
    ByteBuffer begun[kRetiredMax];
    {
      MutexLock lock(mutex);
      commands.Swap(dropped);
      waiting.Swap(ids);
      handedOutLive = 0;
      waitingCount.store(0, std::memory_order_release);
      for (auto& recent : recentlyBegun) recent.store(0, std::memory_order_relaxed);
      for (size_t i = 0; i < retiredCount; ++i) begun[i] = std::move(retired[i]);
      retiredCount = 0;
    }
    dropped.ForEach([](uint64_t, Entry& entry) {
      if (entry.budget) entry.budget->Release(entry.payload.Size());
    });
  }
  // A stop leaves no large memory behind, the dropped commands' included.
  ByteBuffer::ReleaseRecycled();
}

size_t CommandQueue::WaitingCount() { return waitingCount.load(); }

size_t CommandQueue::HandedOutCount() {
  MutexLock lock(mutex);
  return handedOutLive;
}

}  // namespace quorvane
