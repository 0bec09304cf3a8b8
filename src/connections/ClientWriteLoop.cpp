#include <sys/uio.h>

#include <deque>
#include <string>
#include <vector>

#include "connections/WireProtocol.h"
#include "core/Quorvane.h"

namespace quorvane {

void Quorvane::ClientWriteLoop(std::shared_ptr<ClientSession> session) {
  try {
    std::deque<OutgoingFrame> batch;
    std::vector<FrameHeader> headers;
    std::vector<std::string> storage;
    std::vector<iovec> parts;
    for (;;) {
      {
        MutexLock lock(session->outgoingMutex);
        // No time-out: every change that can end this wait (a frame queued, the socket free again,
        // a close) notifies under this mutex, so an idle tool costs no wake-ups at all.
        session->writerSleeping = true;
        while (session->connected.load() && (session->outgoingQueue.empty() || session->sending)) {
          session->outgoingCv.wait(session->outgoingMutex);
        }
        session->writerSleeping = false;
        if (!session->connected.load()) return;
        // Everything queued goes out in one gathered send; the socket work happens without the
        // lock, so the host and the reader never wait for this tool.
        batch.swap(session->outgoingQueue);
        session->sending = true;
      }

      size_t bytes = 0;
      size_t responses = 0;
      headers.clear();
      headers.reserve(batch.size());
      storage.clear();
      storage.resize(batch.size());
      parts.clear();
      bool frameTooLarge = false;
      for (size_t i = 0; i < batch.size(); ++i) {
        const OutgoingFrame& frame = batch[i];
        bytes += frame.Bytes();
        std::string_view payload;
        if (!frame.framed.empty()) {
          parts.push_back({const_cast<char*>(frame.framed.data()), frame.framed.size()});
          continue;
        }
        if (frame.isResponse) {
          ++responses;
          payload = ResponseBytes(frame, storage[i]);
          if (payload.empty()) {
            frameTooLarge = true;
            break;
          }
        } else {
          payload = *frame.shared;
        }
        headers.push_back(EncodeFrameHeader(payload.size()));
        parts.push_back({headers.back().data(), headers.back().size()});
        parts.push_back({const_cast<char*>(payload.data()), payload.size()});
      }
      const bool written =
          !frameTooLarge && SendVectors(session->socketFd, parts.data(), parts.size());
      {
        MutexLock lock(session->outgoingMutex);
        session->sending = false;
        session->outgoingBytes -= std::min(session->outgoingBytes, bytes);
      }
      for (size_t i = 0; i < responses; ++i) session->budget->Answered();
      batch.clear();
      if (!written) {
        CloseSession(*session);
        return;
      }
    }
  } catch (...) {
    // Out of memory for a batch: the tool cannot be served whole any more.
    CloseSession(*session);
  }
}

bool Quorvane::NotifyAll(const char* data, int length) {
  if (!running.load() || length > maxFrameBytes.load()) return false;
  const std::vector<std::shared_ptr<ClientSession>> targets = SnapshotSessions();
  if (targets.empty()) return false;
  // One copy, shared by every tool's queue.
  const auto message = std::make_shared<const std::string>(data, static_cast<size_t>(length));
  const size_t limit = ToolBacklogLimit();
  bool served = false;
  for (const auto& session : targets) {
    if (!session->connected.load() || session->clientVersion.load() <= 1) continue;
    OutgoingFrame frame;
    frame.shared = message;
    // The writer does the socket work; this host thread never touches the network. A tool too
    // far behind to take it loses its connection instead of the editor's memory growing.
    if (QueueFrame(*session, std::move(frame), limit)) served = true;
  }
  return served;
}

}  // namespace quorvane
