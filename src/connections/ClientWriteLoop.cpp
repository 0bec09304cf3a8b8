#include <deque>
#include <string>

#include "core/Quorvane.h"

namespace quorvane {

void Quorvane::ClientWriteLoop(std::shared_ptr<ClientSession> session) {
  try {
    std::deque<std::string> batch;
    while (running.load() && session->connected.load()) {
      {
        MutexLock lock(session->outgoingMutex);
        // Bounded, so a stop or close whose notification came before the wait is still noticed.
        WaitOneSlice(session->outgoingCv, session->outgoingMutex,
                     [&]() QRV_REQUIRES(session->outgoingMutex) {
                       return !session->outgoingQueue.empty() || !session->connected.load() ||
                              !running.load();
                     });
        if (session->outgoingQueue.empty()) continue;
        // Takes everything queued in constant time; the socket work happens without this lock so
        // a broadcast never waits for a slow tool.
        batch.swap(session->outgoingQueue);
      }
      const auto limit = static_cast<uint64_t>(maxFrameBytes.load());
      for (const std::string& message : batch) {
        if (!WriteFrameOrClose(*session, message, limit)) return;
      }
      batch.clear();
    }
  } catch (...) {
    // Nothing here allocates per message, but nothing may leave a thread either.
    CloseSession(*session);
  }
}

}  // namespace quorvane
