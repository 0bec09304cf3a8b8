#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "common/HostUnwinding.h"
#include "connections/WireProtocol.h"
#include "core/Logger.h"
#include "core/Quorvane.h"

namespace quorvane {

namespace {

// After a wait for answers that went unanswered, this many receives pass before the reader tries
// again, so a host that answers once per editor frame costs no spinning.
constexpr int kAwakeBackoff = 32;
// How often a reader that holds commands looks whether the host has made room for them, while it
// waits for the tool's next frame.
constexpr int kHeldRecheckMs = 50;

}  // namespace

void Quorvane::ClientReadLoop(std::shared_ptr<ClientSession> session,
                              std::shared_ptr<RunContext> run) {
  try {
    // The greeting is the first thing on the wire: no request has been read and no writer exists
    // yet, so it needs no turn at the socket.
    bool serving = SendAll(session->socketFd, run->greeting);
    bool streamEnded = false;
    FrameReader reader(static_cast<uint64_t>(maxFrameBytes.load()));
    const auto closed = [&session] { return !session->connected.load(); };
    std::string replies;  // pongs and native answers cut from one receive, sent in one go
    WriteScratch scratch;
    HeldCommands held;  // read while the budget was full, not yet queued
    int awakeBackoff = 0;
    while (serving && session->connected.load()) {
      QueueHeld(session, held);
      if (held.bytes > session->budget->Limit()) {
        // As much again held as queued: nothing more is read until the host takes some, so TCP
        // flow control holds the tool back instead of the editor's memory growing.
        session->budget->WaitForRoom(closed);
        continue;
      }
      if (!held.commands.empty()) {
        // Pings and the bridge's own answers are still served; the held commands are queued as
        // soon as the host makes room, whether or not the tool sends anything meanwhile.
        pollfd readable{session->socketFd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, kHeldRecheckMs);
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      } else if (awakeBackoff > 0) {
        --awakeBackoff;
      } else if (session->budget->UnansweredNow() > 0) {
        bool worthIt = false;
        if (!AwaitAnswersAwake(*session, scratch, worthIt)) break;
        if (!worthIt) awakeBackoff = kAwakeBackoff;
      }
      const ssize_t received = reader.Receive(session->socketFd);
      if (received <= 0) {
        streamEnded = received == 0;
        break;
      }
      std::string_view payload;
      for (;;) {
        // Closed meanwhile (a stop from this very thread's log line among them): nothing more of
        // this receive is handled, so nothing reaches a bridge that has stopped.
        if (!session->connected.load()) {
          serving = false;
          break;
        }
        const FrameReader::Status status = reader.Next(payload);
        if (status == FrameReader::Status::NeedMore) break;
        if (status == FrameReader::Status::BadLength) {
          serving = false;
          break;
        }
        const std::string_view trimmed = TrimWhitespace(payload);
        const ClassifiedFrame frame = ClassifyFrame(trimmed);
        switch (frame.kind) {
          case FrameKind::Ping:
            AppendFrame(replies, kPong);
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
            char digits[16];
            const int n = std::snprintf(digits, sizeof digits, "%d", version);
            Logger::Log({"Client session ", session->endpoint,
                         " version: ", std::string_view(digits, static_cast<size_t>(n))});
            if (version != 1 && !StartWriter(session, *run)) serving = false;
            break;
          }
          case FrameKind::Request:
            serving = HandleRequest(session, *run, reader, payload, replies, held);
            break;
        }
        if (!serving) break;
      }
      // Replies to frames before a bad one still go out, as they would have one by one.
      if (!replies.empty()) {
        if (!SendOrQueue(*session, std::move(replies))) serving = false;
        replies = std::string();
      }
    }
    // A tool that closed only its sending side still gets its commands to the host, and then
    // waits for its answers.
    if (streamEnded && serving) {
      while (!held.commands.empty() && session->connected.load()) {
        session->budget->WaitForRoom(closed);
        QueueHeld(session, held);
      }
      session->budget->WaitForAnswers(closed, kHalfClosedPatience);
    }
  } catch (...) {
    if (HostUnwinding()) throw;  // the host ends this thread in its callback; a stop joins it
    // Out of memory for this connection: end it, keep the others.
  }
  EndConnection(*session);
}

bool Quorvane::StartWriter(const std::shared_ptr<ClientSession>& session, const RunContext& run) {
  bool expected = false;
  if (!session->writerStarted.compare_exchange_strong(expected, true)) return true;
  bool started = false;
  try {
    started = StartOwnedThread(run, [this, writerSession = session]() mutable {
      ClientWriteLoop(std::move(writerSession));
    });
  } catch (...) {
    started = false;
  }
  // A tool whose frames could not be written would wait for answers that never come: end the
  // connection instead, so it can reconnect.
  if (!started) CloseSession(*session);
  return started;
}

void Quorvane::EndConnection(ClientSession& session) {
  CloseSession(session);
  {
    MutexLock lock(sessionsMutex);
    sessions.erase(session.id);
  }
  if (session.routes.load() != 0) routes.DropSession(session.id);
  Logger::Log({"Quorvane: Client disconnected: ", session.endpoint});
}

}  // namespace quorvane
