#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/Quorvane.h"

namespace quorvane {

namespace {

// Erases the first command with `requestId`, if any; ids occur at most once across both lists.
bool EraseFirst(std::deque<InboundCommand>& list, uint64_t requestId) {
  const auto it = std::find_if(list.begin(), list.end(), [requestId](const InboundCommand& c) {
    return c.requestId == requestId;
  });
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

bool Quorvane::TryDequeueCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity,
                                 int& outLength) {
  MutexLock lock(commandMutex);
  if (managedPaused.load() || commandQueue.empty()) return false;
  InboundCommand& front = commandQueue.front();
  // Payloads never exceed the frame limit, which is an int, so the length fits.
  const int length = static_cast<int>(front.payload.size());
  if (length > bufferCapacity) {
    outLength = length;
    return false;
  }
  std::memcpy(buffer, front.payload.data(), front.payload.size());
  outRequestId = front.requestId;
  outLength = length;
  dequeuedCommands.push_back(std::move(front));
  commandQueue.pop_front();
  return true;
}

bool Quorvane::TryBeginCommand(uint64_t requestId) {
  MutexLock lock(commandMutex);
  if (managedPaused.load()) return false;
  return EraseFirst(dequeuedCommands, requestId);
}

void Quorvane::RemoveUnstartedCommand(uint64_t requestId) {
  MutexLock lock(commandMutex);
  if (!EraseFirst(commandQueue, requestId)) EraseFirst(dequeuedCommands, requestId);
}

void Quorvane::PauseManagedCommandProcessing() {
  {
    MutexLock lock(commandMutex);
    if (managedPaused.exchange(true)) return;
    // Handed out but not begun goes back in front, in the order it was handed out, with its id.
    commandQueue.insert(commandQueue.begin(), std::make_move_iterator(dequeuedCommands.begin()),
                        std::make_move_iterator(dequeuedCommands.end()));
    dequeuedCommands.clear();
  }
  WriteBridgeStateFile();
}

void Quorvane::ResumeManagedCommandProcessing() {
  {
    MutexLock lock(commandMutex);
    managedPaused.store(false);
  }
  WriteBridgeStateFile();
}

}  // namespace quorvane
