#include <string>

#include "connections/WireProtocol.h"
#include "core/Logger.h"
#include "core/Quorvane.h"
#include "relay/CommandScan.h"
#include "relay/RequestId.h"

namespace quorvane {

namespace {

constexpr size_t kLargeFrameBytes = size_t{1} << 20;

}  // namespace

void Quorvane::ClientReadLoop(std::shared_ptr<ClientSession> session) {
  try {
    const std::string greeting = BuildGreeting(ProjectRootFromDataPath(CopyDataPath()));
    // The greeting is the first thing on the wire: no request has been read and no writer exists
    // yet, so it needs no send lock.
    bool serving = SendAll(session->socketFd, greeting);
    std::string payload;
    while (serving && running.load() && session->connected.load()) {
      if (!ReadFrame(session->socketFd, payload, static_cast<uint64_t>(maxFrameBytes.load()))) {
        break;
      }
      const std::string_view trimmed = TrimWhitespace(payload);
      const ClassifiedFrame frame = ClassifyFrame(trimmed);
      switch (frame.kind) {
        case FrameKind::Ping:
          serving = WriteFrameOrClose(*session, kPong, static_cast<uint64_t>(maxFrameBytes.load()));
          break;
        case FrameKind::PlatformHello: {
          std::string platform =
              frame.value.empty() ? std::string("unknown") : std::string(frame.value);
          MutexLock lock(sessionsMutex);
          if (sessions.count(session->id) != 0) session->platform = std::move(platform);
          break;
        }
        case FrameKind::VersionHello: {
          const int version = ParseClientVersion(frame.value);
          session->clientVersion.store(version);
          Logger::Log("Client session " + session->endpoint +
                      " version: " + std::to_string(version));
          bool expected = false;
          if (version != 1 && session->writerStarted.compare_exchange_strong(expected, true)) {
            StartWriter(session);
          }
          break;
        }
        case FrameKind::Request:
          serving = HandleRequest(session, payload, trimmed);
          break;
      }
      // A large frame's buffer is not kept for the rest of a long-lived connection.
      if (payload.capacity() > kLargeFrameBytes) payload = std::string();
    }
  } catch (...) {
    // Out of memory for this connection: end it, keep the others.
  }
  EndConnection(*session);
}

bool Quorvane::HandleRequest(const std::shared_ptr<ClientSession>& session, std::string& payload,
                             std::string_view trimmed) {
  // One streaming pass over the trimmed text serves both questions. The tool's request id comes
  // from the untrimmed payload, which parses the same unless the trimmed ends held white space that
  // JSON does not allow (vertical tab, form feed): then the untrimmed text is not JSON and has
  // none.
  CommandFacts facts = ScanCommand(trimmed);
  std::string clientRequestId;
  if (facts.requestId) {
    const std::string_view whole(payload);
    const auto lead = static_cast<size_t>(trimmed.data() - payload.data());
    const bool untrimmedIsJson =
        whole.substr(0, lead).find_first_of("\v\f") == std::string_view::npos &&
        whole.substr(lead + trimmed.size()).find_first_of("\v\f") == std::string_view::npos;
    if (untrimmedIsJson) clientRequestId = std::move(*facts.requestId);
  }

  std::string answer;
  if (TryHandleGetProjectRoot(facts, answer)) {
    return WriteFrameOrClose(*session, InjectRequestId(answer, clientRequestId),
                             static_cast<uint64_t>(maxFrameBytes.load()));
  }

  const uint64_t requestId = nextRequestId.fetch_add(1);
  {
    // Registered before the command is visible to the host, so no response can beat its route.
    MutexLock lock(pendingMutex);
    pendingRequests[requestId] = PendingRequest{session, std::move(clientRequestId)};
  }
  // The frame's bytes move into the queue: a large command is never copied on its way in.
  InboundCommand command{requestId, std::move(payload)};
  MutexLock lock(commandMutex);
  commandQueue.push_back(std::move(command));
  return true;
}

void Quorvane::StartWriter(const std::shared_ptr<ClientSession>& session) {
  try {
    MutexLock lock(writerThreadsMutex);
    StartOwnedThread(writerThreads, [this, writerSession = session]() mutable {
      ClientWriteLoop(std::move(writerSession));
    });
  } catch (...) {
    // A tool that asked for broadcasts but cannot get a writer would silently miss them while
    // they piled up in its queue: end the connection instead, so the tool can reconnect.
    CloseSession(*session);
  }
}

void Quorvane::EndConnection(ClientSession& session) {
  CloseSession(session);
  {
    MutexLock lock(sessionsMutex);
    sessions.erase(session.id);
  }
  {
    MutexLock lock(pendingMutex);
    for (auto it = pendingRequests.begin(); it != pendingRequests.end();) {
      const std::shared_ptr<ClientSession> owner = it->second.session.lock();
      if (!owner || owner->id == session.id) {
        it = pendingRequests.erase(it);
      } else {
        ++it;
      }
    }
  }
  try {
    Logger::Log("Quorvane: Client disconnected: " + session.endpoint);
  } catch (...) {
    // Logging is best effort.
  }
}

}  // namespace quorvane
