#include "relay/PendingRoutes.h"

namespace quorvane {

void PendingRoutes::Add(uint64_t requestId, PendingRequest route) {
  MutexLock lock(mutex);
  routes[requestId] = std::move(route);
}

std::optional<PendingRequest> PendingRoutes::Take(uint64_t requestId) {
  MutexLock lock(mutex);
  const auto it = routes.find(requestId);
  if (it == routes.end()) return std::nullopt;
  std::optional<PendingRequest> route(std::move(it->second));
  routes.erase(it);
  return route;
}

void PendingRoutes::DropSession(uint64_t sessionId) {
  MutexLock lock(mutex);
  for (auto it = routes.begin(); it != routes.end();) {
    if (it->second.sessionId == sessionId) {
      it = routes.erase(it);
    } else {
      ++it;
    }
  }
}

void PendingRoutes::Clear() {
  std::unordered_map<uint64_t, PendingRequest> dropped;
  MutexLock lock(mutex);
  dropped.swap(routes);
}

size_t PendingRoutes::Size() {
  MutexLock lock(mutex);
  return routes.size();
}

}  // namespace quorvane
