#include "core/Quorvane.h"
#include "relay/RequestId.h"

namespace quorvane {

bool Quorvane::EnqueueResponse(uint64_t requestId, const char* data, int length) {
  if (length > maxFrameBytes.load()) return false;
  // Copied before anything changes, so running out of memory leaves the command where it was.
  OutboundResponse response{requestId, std::string(data, static_cast<size_t>(length))};
  RemoveUnstartedCommand(requestId);
  {
    MutexLock lock(responseMutex);
    responseQueue.push_back(std::move(response));
  }
  responseCv.notify_one();
  return true;
}

void Quorvane::DispatchLoop() {
  for (;;) {
    try {
      OutboundResponse response;
      {
        MutexLock lock(responseMutex);
        WaitOneSlice(responseCv, responseMutex, [this]() QRV_REQUIRES(responseMutex) {
          return !responseQueue.empty() || !running.load();
        });
        // A queue that still holds responses is served even after a stop, so it ends empty.
        if (responseQueue.empty()) {
          if (!running.load()) return;
          continue;
        }
        response = std::move(responseQueue.front());
        responseQueue.pop_front();
      }

      std::shared_ptr<ClientSession> session;
      std::string clientRequestId;
      {
        MutexLock lock(pendingMutex);
        const auto it = pendingRequests.find(response.requestId);
        if (it == pendingRequests.end()) continue;  // never issued, answered twice, or tool gone
        session = it->second.session.lock();
        clientRequestId = std::move(it->second.clientRequestId);
        pendingRequests.erase(it);
      }
      if (!session || !session->connected.load()) continue;

      // A text the injection made too long is refused by the write, which then ends that tool's
      // connection: it must not wait for an answer that will never come.
      WriteFrameOrClose(*session, InjectRequestId(response.payload, clientRequestId),
                        static_cast<uint64_t>(maxFrameBytes.load()));
    } catch (...) {
      // Out of memory for one response: it is lost, the dispatcher carries on.
    }
  }
}

}  // namespace quorvane
