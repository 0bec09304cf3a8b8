// Where the answer to each relayed command must go.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/Mutex.h"
#include "connections/Connection.h"
#include "relay/IdTable.h"

namespace quorvane {

struct PendingRequest {
  std::weak_ptr<Connection> session;  // weak: a response for a vanished tool is just dropped
  uint64_t sessionId = 0;
  std::string clientRequestId;  // the tool's string "request_id", or empty
};

// Keyed by internal request id, in a table indexed by the id itself: adding and taking a route
// cost no hashing and no allocation (the host's thread takes what a reader added). Thread safe;
// its lock is a leaf.
class PendingRoutes {
 public:
  void Add(uint64_t requestId, PendingRequest route) QRV_EXCLUDES(mutex);
  // Removes and returns the route: a response is delivered at most once.
  std::optional<PendingRequest> Take(uint64_t requestId) QRV_EXCLUDES(mutex);
  // Drops every route of a tool that disconnected.
  void DropSession(uint64_t sessionId) QRV_EXCLUDES(mutex);
  void Clear() QRV_EXCLUDES(mutex);
  size_t Size() QRV_EXCLUDES(mutex);

 private:
  Mutex mutex;
  IdTable<PendingRequest> routes QRV_GUARDED_BY(mutex);
};

}  // namespace quorvane
