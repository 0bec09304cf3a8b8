/*
 * Keeps one route per request id from Add until Take, DropSession or Clear removes it, with each
 * call holding the one mutex throughout its table work.
 */
#include "relay/PendingRoutes.h"

#include <utility>

namespace quorvane {

void PendingRoutes::Add(uint64_t requestId, PendingRequest route) {
  MutexLock lock(mutex);
  // A repeated id overwrites its earlier route instead of adding a second.
  PendingRequest* existing = routes.Find(requestId);
  (existing != nullptr ? *existing : routes.Add(requestId)) = std::move(route);
}

std::optional<PendingRequest> PendingRoutes::Take(uint64_t requestId) {
  MutexLock lock(mutex);
  PendingRequest* found = routes.Find(requestId);
  if (found == nullptr) return std::nullopt;
  // Moved out first, since `found` points into the table that Remove changes.
  std::optional<PendingRequest> route(std::move(*found));
  routes.Remove(requestId);
  return route;
}

void PendingRoutes::DropSession(uint64_t sessionId) {
  MutexLock lock(mutex);
  routes.RemoveIf(
      [sessionId](uint64_t, const PendingRequest& route) { return route.sessionId == sessionId; });
}

void PendingRoutes::Clear() {
  IdTable<PendingRequest> dropped;  // the sessions' references go after the lock is let go
  MutexLock lock(mutex);
  routes.Swap(dropped);
}

size_t PendingRoutes::Size() {
  MutexLock lock(mutex);
  return routes.Size();
}

}  // namespace quorvane
