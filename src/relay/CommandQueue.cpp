#include "relay/CommandQueue.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "common/Prefetch.h"
#include "common/SlotPool.h"

namespace quorvane {

namespace {

// A payload up to this size stays in its command when the command goes back to the readers, so
// that a reader frees it (filling the command again replaces it); a larger one goes back to the
// buffer cache at once instead.
constexpr size_t kSpareBytes = size_t{16} << 10;

// Every command of every bridge, for the life of the process: a command may outlive the bridge
// that queued it (kept by its tool's budget), so the pool is never destroyed.
SlotPool& CommandSlots() {
  static SlotPool* const pool = new SlotPool(sizeof(InboundCommand), size_t{64} << 10);
  return *pool;
}

}  // namespace

void* InboundCommand::operator new(size_t bytes) {
  if (bytes > CommandSlots().SlotBytes()) throw std::bad_alloc();
  return CommandSlots().Take();
}

void InboundCommand::operator delete(void* slot) noexcept { CommandSlots().Give(slot); }

void InboundCommand::SetBytes(ByteBuffer frame) noexcept {
  // A short command is also copied inside, where the host's thread reads it; its buffer stays, for
  // the thread that sends the answer to copy a short answer back into.
  inlined = frame.Size() <= kInlineBytes;
  if (inlined) {
    if (frame.Size() != 0) std::memcpy(inlineBytes, frame.Data(), frame.Size());
    inlineLength = static_cast<uint32_t>(frame.Size());
  }
  payload = std::move(frame);
}

bool InboundCommand::TryWrite(std::string_view bytes) noexcept {
  if (bytes.size() <= kInlineBytes) {
    if (!bytes.empty()) std::memcpy(inlineBytes, bytes.data(), bytes.size());
    inlineLength = static_cast<uint32_t>(bytes.size());
    inlined = true;
    return true;
  }
  if (payload.Capacity() < bytes.size()) return false;
  payload.Clear();
  payload.Append(bytes);  // within the capacity: allocates nothing
  inlined = false;
  return true;
}

void InboundCommand::TakeOutBytes(ByteBuffer& into) {
  if (inlined) {
    // Into the command's own buffer when it has the room, as it mostly has: allocates nothing.
    if (payload.Capacity() < inlineLength) {
      ByteBuffer room;
      room.Reserve(inlineLength);  // the only step that can fail
      payload = std::move(room);
    }
    payload.Clear();
    payload.Append(Bytes());
    inlined = false;
  }
  into = std::move(payload);
}

void InboundCommand::MoveFrameInto(OutgoingFrame& frame) {
  TakeOutBytes(frame.payload);
  frame.clientRequestId = std::move(route.clientRequestId);
  frame.isResponse = true;
}

CommandBatch::~CommandBatch() { HandOver(); }

InboundCommand& CommandBatch::Add() {
  if (!ownTaken && toolBudget != nullptr) {
    own = toolBudget->TakeSpares();
    ownTaken = true;
  }
  if (own != nullptr) {
    InboundCommand* command = static_cast<InboundCommand*>(own);
    own = own->NextSpare();
    ++ownReused;
    Append(command);
    return *command;
  }
  if (!sparesTaken) {
    spares = owner.TakeSpares();
    sparesTaken = true;
  }
  InboundCommand* command = spares;
  if (command != nullptr) {
    spares = command->next;
    ++reused;
  } else {
    command = new InboundCommand();
  }
  Append(command);
  return *command;
}

void CommandBatch::Append(InboundCommand* command) {
  command->next = nullptr;
  if (last != nullptr) {
    last->next = command;
  } else {
    first = command;
  }
  last = command;
}

void CommandBatch::HandOver() noexcept {
  if (first != nullptr) owner.PushChain(first);
  if (reused != 0) owner.spareCount.fetch_sub(static_cast<int>(reused), std::memory_order_relaxed);
  if (spares != nullptr) owner.ReturnSpares(spares);
  if (ownReused != 0 || own != nullptr) toolBudget->ReturnSpares(ownReused, own);
  own = nullptr;
  ownReused = 0;
  ownTaken = false;
  first = last = spares = nullptr;
  reused = 0;
  sparesTaken = false;
}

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

CommandQueue::~CommandQueue() { DropEverything(); }

void CommandQueue::Push(uint64_t requestId, ByteBuffer payload,
                        std::shared_ptr<InboundBudget> budget, PendingRequest route) {
  CommandBatch batch(*this);
  InboundCommand& command = batch.Add();
  command.requestId = requestId;
  command.SetBytes(std::move(payload));
  command.budget = std::move(budget);
  command.route = std::move(route);
}

void CommandQueue::PushChain(InboundCommand* first) noexcept {
  // The inbox links the newest first: the chain is turned around, then put on top in one step.
  InboundCommand* newest = nullptr;
  for (InboundCommand* command = first; command != nullptr;) {
    command->holdsBudget = command->budget != nullptr;
    InboundCommand* older = newest;
    newest = command;
    command = command->next;
    newest->next = older;
  }
  // `first`, now the oldest of the chain, points to what was on top before. The host's last take
  // wrote the top: asked for as a write, it comes once, not once for the read and again for the
  // exchange.
  PrefetchForWrite(&inbox);
  InboundCommand* top = inbox.load(std::memory_order_relaxed);
  do {
    first->next = top;
  } while (!inbox.compare_exchange_weak(top, newest, std::memory_order_release,
                                        std::memory_order_relaxed));
  const size_t hint = hintCount.fetch_add(1, std::memory_order_relaxed);
  hints[hint % kHints].store(newest, std::memory_order_relaxed);
}

InboundCommand* CommandQueue::TakeSpares() noexcept {
  // Taken whole, never one by one: a pop of a single node from a lock-free stack could see a
  // node come back between reading the top and replacing it.
  if (spares.load(std::memory_order_relaxed) == nullptr) return nullptr;
  return spares.exchange(nullptr, std::memory_order_acquire);
}

void CommandQueue::ReturnSpares(InboundCommand* first) noexcept {
  InboundCommand* last = first;
  while (last->next != nullptr) last = last->next;
  InboundCommand* top = spares.load(std::memory_order_relaxed);
  do {
    last->next = top;
  } while (!spares.compare_exchange_weak(top, first, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void CommandQueue::Retire(InboundCommand* command) {
  command->handOut = 0;
  command->begun = false;
  command->holdsBudget = false;
  // Back to its own tool's reader when its budget keeps it: no other reader meets it there.
  if (command->budget != nullptr && command->budget->KeepSpare(command)) return;
  command->next = retiredFirst;
  retiredFirst = command;
  if (retiredLast == nullptr) retiredLast = command;
  if (++retiredCount < kRetiredBatch) return;
  // The readers' stack is written a batch at a time: a line they share, written once per command,
  // would cost the host's thread a transfer for every answer.
  InboundCommand* const first = retiredFirst;
  InboundCommand* const last = retiredLast;
  retiredFirst = retiredLast = nullptr;
  retiredCount = 0;
  if (spareCount.load(std::memory_order_relaxed) >= kSparesMax) {
    // More than the readers will use again soon.
    for (InboundCommand* spare = first; spare != nullptr;) {
      InboundCommand* next = spare->next;
      delete spare;
      spare = next;
    }
    return;
  }
  spareCount.fetch_add(static_cast<int>(kRetiredBatch), std::memory_order_relaxed);
  InboundCommand* top = spares.load(std::memory_order_relaxed);
  do {
    last->next = top;
  } while (!spares.compare_exchange_weak(top, first, std::memory_order_release,
                                         std::memory_order_relaxed));
}

void CommandQueue::TakeInbox() {
  if (inbox.load(std::memory_order_relaxed) == nullptr) return;
  InboundCommand* newest = inbox.exchange(nullptr, std::memory_order_acquire);
  // The hand-overs since the last look, fetched before the walk reaches them. The newest is where
  // the walk starts; a host in a tight loop mostly finds only that one, and reads no hint.
  const size_t hinted = hintCount.load(std::memory_order_relaxed);
  if (hinted - hintsSeen > 1) {
    for (size_t i = hinted - std::min(hinted - hintsSeen, kHints); i != hinted - 1; ++i) {
      __builtin_prefetch(hints[i % kHints].load(std::memory_order_relaxed));
    }
  }
  hintsSeen = hinted;
  // Turned around: oldest first.
  InboundCommand* oldest = nullptr;
  size_t count = 0;
  for (InboundCommand* command = newest; command != nullptr; ++count) {
    InboundCommand* newer = oldest;
    oldest = command;
    command = command->next;
    oldest->next = newer;
  }
  if (oldest == nullptr) return;
  if (arrivedLast != nullptr) {
    arrivedLast->next = oldest;
  } else {
    arrivedFirst = oldest;
  }
  arrivedLast = newest;
  waitingCount.store(waitingCount.load(std::memory_order_relaxed) + count,
                     std::memory_order_release);
}

void CommandQueue::AdmitArrived() {
  // Each arrived command was written on its reader's core: the lines of its short bytes (or the
  // first of its long ones, which the copy's own streaming soon outruns) and of its route, which
  // the answer reads, are fetched now, all at once, instead of one miss after another as each is
  // handed out and answered.
  for (InboundCommand* command = arrivedFirst; command != nullptr; command = command->next) {
    if (command->inlined) {
      for (size_t at = 0; at < command->inlineLength; at += 64) {
        __builtin_prefetch(command->inlineBytes + at);
      }
    } else {
      __builtin_prefetch(command->payload.Data());
    }
    __builtin_prefetch(&command->route);
  }
  while (arrivedFirst != nullptr) {
    InboundCommand* command = arrivedFirst;
    // Both may throw std::bad_alloc before anything changed.
    waiting.Reserve(1);
    commands.Add(command->requestId) = command;
    waiting.PushBack(command->requestId);
    arrivedFirst = command->next;
    command->next = nullptr;
  }
  arrivedLast = nullptr;
}

InboundCommand* CommandQueue::OldestWaiting() {
  while (!waiting.Empty()) {
    InboundCommand** found = commands.Find(waiting.Front());
    if (found != nullptr && (*found)->handOut == 0 && !(*found)->begun) return *found;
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
    InboundCommand** found = commands.Find(waiting.At(i));
    if (found != nullptr && (*found)->handOut == 0 && !(*found)->begun) {
      live.PushBack(waiting.At(i));
    }
  }
  waiting.Swap(live);
}

CommandQueue::HandOut CommandQueue::TryHandOut(char* buffer, size_t capacity, uint64_t& requestId,
                                               size_t& length) {
  if (NothingWaiting()) return HandOut::Empty;
  if (const InboundCommand* const top = inbox.load(std::memory_order_relaxed)) {
    // A reader has just handed over `top` (and maybe more below it), written on its own core.
    // Its first two lines (links and marks, then its short bytes, where its answer goes later)
    // are read and then written here: asked for as writes now, they come once each.
    PrefetchForWrite(top);
    PrefetchForWrite(reinterpret_cast<const char*>(top) + 64);
  }
  MutexLock lock(mutex);
  if (paused.load()) return HandOut::Empty;
  // What waits in the table is older than anything handed over since: the readers' stack is only
  // taken when the table has nothing.
  InboundCommand* oldest = OldestWaiting();
  if (oldest == nullptr) {
    TakeInbox();
    AdmitArrived();
    oldest = OldestWaiting();
    if (oldest == nullptr) return HandOut::Empty;
  }
  const size_t waitingNow = waitingCount.load(std::memory_order_relaxed);
  const std::string_view bytes = oldest->Bytes();
  length = bytes.size();
  if (length > capacity) return HandOut::TooSmall;
  std::memcpy(buffer, bytes.data(), length);
  requestId = oldest->requestId;
  waiting.PopFront();
  oldest->handOut = ++handOuts;
  ++handedOutLive;
  // The next one's budget line, which its begin writes.
  if (waiting.Size() > 0) {
    if (InboundCommand** next = commands.Find(waiting.Front());
        next != nullptr && (*next)->budget) {
      (*next)->budget->PrefetchRelease();
    }
  }
  waitingCount.store(waitingNow - 1, std::memory_order_release);
  return HandOut::Done;
}

bool CommandQueue::TryBegin(uint64_t requestId) {
  ByteBuffer large;  // back to the buffer cache after the lock is let go
  MutexLock lock(mutex);
  if (paused.load()) return false;
  InboundCommand** found = commands.Find(requestId);
  if (found == nullptr) return false;
  InboundCommand& command = **found;
  if (command.handOut == 0 || command.begun) return false;
  command.begun = true;
  command.handOut = 0;
  --handedOutLive;
  // Released here, while the command surely still holds its budget: after the lock, a tool that
  // disconnects could have the command reused, with another tool's budget.
  if (command.holdsBudget) command.budget->Release(command.Size());
  command.holdsBudget = false;
  if (command.payload.Capacity() > kSpareBytes) large = std::move(command.payload);
  return true;
}

CommandQueue::Answered CommandQueue::Answer(uint64_t requestId, Route& route, ByteBuffer& answer,
                                            std::string_view bytes, AnswerCarrier* carrier) {
  ByteBuffer large;                   // back to the buffer cache after the lock is let go
  InboundCommand* posting = nullptr;  // taken out, to be posted with its answer
  {
    MutexLock lock(mutex);
    InboundCommand** found = commands.Find(requestId);
    if (found == nullptr) {
      // Answered before it was handed out, maybe before the host took the readers' stack.
      TakeInbox();
      AdmitArrived();
      found = commands.Find(requestId);
      if (found == nullptr) return Answered::Unknown;
    }
    InboundCommand* const command = *found;
    const bool intoOwnBuffer = !bytes.empty() && answer.Capacity() == 0;
    const bool inAnswersBuffer = bytes.empty() && answer.Size() != 0;
    // A tool still there may have its reader awake for the answer: the command, answer and all,
    // is posted to it (or else carried) once the answer is in the command, out of the lock. A
    // short answer then goes inside it; otherwise the command's buffer must have the room.
    const bool postable = (intoOwnBuffer || inAnswersBuffer) && command->budget != nullptr &&
                          command->route.sessionId != 0;
    if (intoOwnBuffer && command->payload.Capacity() < bytes.size() &&
        !(postable && bytes.size() <= InboundCommand::kInlineBytes)) {
      return Answered::NeedsBuffer;
    }
    if (!command->begun) {
      if (command->handOut == 0) {
        // Its id stays in `waiting`, skipped when it comes to the front.
        waitingCount.store(waitingCount.load(std::memory_order_relaxed) - 1,
                           std::memory_order_release);
      } else {
        --handedOutLive;
      }
    }
    // The command's own bytes, whatever the answer's size.
    if (command->holdsBudget) command->budget->Release(command->Size());
    commands.Remove(requestId);
    CompactIfStale();
    command->handOut = 0;
    command->begun = false;
    command->holdsBudget = false;
    if (postable) {
      posting = command;
    } else {
      if (intoOwnBuffer) answer = std::move(command->payload);
      if (command->payload.Capacity() > kSpareBytes) large = std::move(command->payload);
      TakeRoute(*command, route);
      Retire(command);
    }
  }
  if (posting != nullptr) {
    if (bytes.empty()) {
      // The answer's buffer goes with the command, from the caller's thread.
      std::swap(posting->payload, answer);
      posting->inlined = false;
    } else {
      posting->TryWrite(bytes);  // room was checked above
    }
    if (posting->budget->PostAnswer(posting)) return Answered::Posted;
    // Its reader is not awake, or answers of its tool are being carried: carried, behind them.
    InboundBudget* const budget = posting->budget.get();
    if (carrier != nullptr) {
      budget->BeginCarry();
      if (carrier->Carry(posting)) return Answered::Posted;
      budget->EndCarry();
    }
    // No carrier runs: the answer goes the ordinary way.
    Answered result = Answered::Done;
    try {
      posting->TakeOutBytes(answer);
    } catch (const std::bad_alloc&) {
      result = Answered::Lost;
    }
    TakeRoute(*posting, route);
    MutexLock lock(mutex);
    Retire(posting);
    return result;
  }
  if (!bytes.empty()) {
    answer.Clear();
    answer.Append(bytes);  // within the capacity: allocates nothing
  }
  return Answered::Done;
}

void CommandQueue::TakeRoute(InboundCommand& command, Route& route) {
  route.sessionId = command.route.sessionId;
  route.session = route.sessionId != 0 ? command.route.session.lock() : nullptr;
  route.clientRequestId = std::move(command.route.clientRequestId);
}

void CommandQueue::Withdraw(uint64_t requestId) {
  Route route;
  Answer(requestId, route);
}

void CommandQueue::DropSession(uint64_t sessionId) {
  MutexLock lock(mutex);
  TakeInbox();
  const auto forget = [sessionId](InboundCommand& command) {
    if (command.route.sessionId != sessionId) return false;
    command.route = PendingRequest();
    return true;
  };
  for (InboundCommand* command = arrivedFirst; command != nullptr; command = command->next) {
    forget(*command);
  }
  InboundCommand* dropped = nullptr;
  commands.RemoveIf([&](uint64_t, InboundCommand* command) {
    if (!forget(*command) || !command->begun) return false;
    command->next = dropped;
    dropped = command;
    return true;
  });
  while (dropped != nullptr) {
    InboundCommand* next = dropped->next;
    Retire(dropped);
    dropped = next;
  }
}

bool CommandQueue::Pause() {
  MutexLock lock(mutex);
  if (paused.load()) return false;
  // Everything that can fail comes first: a pause that cannot get the memory does not happen.
  TakeInbox();
  AdmitArrived();
  std::vector<std::pair<uint64_t, uint64_t>> handed;  // (place in the hand-out order, id)
  handed.reserve(handedOutLive);
  commands.ForEach([&](uint64_t id, InboundCommand* command) {
    if (command->handOut != 0) handed.emplace_back(command->handOut, id);
  });
  std::sort(handed.begin(), handed.end());
  waiting.Reserve(handed.size());
  paused.store(true);
  for (auto it = handed.rbegin(); it != handed.rend(); ++it) {
    waiting.PushFront(it->second);
    (*commands.Find(it->second))->handOut = 0;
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

void CommandQueue::DropEverything() {
  IdTable<InboundCommand*> table;
  IdRing ids;
  InboundCommand* arrived = nullptr;
  InboundCommand* retired = nullptr;
  {
    MutexLock lock(mutex);
    TakeInbox();
    arrived = arrivedFirst;
    arrivedFirst = arrivedLast = nullptr;
    retired = retiredFirst;
    retiredFirst = retiredLast = nullptr;
    retiredCount = 0;
    commands.Swap(table);
    waiting.Swap(ids);
    handedOutLive = 0;
    waitingCount.store(0, std::memory_order_release);
  }
  const auto drop = [](InboundCommand* command) {
    if (command->holdsBudget) command->budget->Release(command->Size());
    delete command;
  };
  table.ForEach([&](uint64_t, InboundCommand* command) { drop(command); });
  while (arrived != nullptr) {
    InboundCommand* next = arrived->next;
    drop(arrived);
    arrived = next;
  }
  // No reader runs: the spares go too.
  while (retired != nullptr) {
    InboundCommand* next = retired->next;
    delete retired;
    retired = next;
  }
  for (InboundCommand* spare = spares.exchange(nullptr); spare != nullptr;) {
    InboundCommand* next = spare->next;
    delete spare;
    spareCount.fetch_sub(1, std::memory_order_relaxed);
    spare = next;
  }
}

void CommandQueue::Clear() {
  DropEverything();
  // A stop leaves no large memory behind, the dropped commands' included.
  ByteBuffer::ReleaseRecycled();
}

size_t CommandQueue::WaitingCount() {
  MutexLock lock(mutex);
  TakeInbox();
  return waitingCount.load();
}

size_t CommandQueue::HandedOutCount() {
  MutexLock lock(mutex);
  return handedOutLive;
}

size_t CommandQueue::Size() {
  MutexLock lock(mutex);
  TakeInbox();
  AdmitArrived();
  return commands.Size();
}

}  // namespace quorvane
