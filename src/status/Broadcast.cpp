#include "core/Quorvane.h"

namespace quorvane {

bool Quorvane::NotifyAll(const char* data, int length) {
  if (!running.load() || length > maxFrameBytes.load()) return false;
  const std::vector<std::shared_ptr<ClientSession>> targets = SnapshotSessions();
  if (targets.empty()) return false;
  const std::string message(data, static_cast<size_t>(length));
  bool served = false;
  for (const auto& session : targets) {
    if (!session->connected.load() || session->clientVersion.load() <= 1) continue;
    {
      MutexLock lock(session->outgoingMutex);
      session->outgoingQueue.push_back(message);
    }
    // The writer does the socket work; this host thread never touches the network.
    session->outgoingCv.notify_one();
    served = true;
  }
  return served;
}

}  // namespace quorvane
