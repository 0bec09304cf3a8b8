// One connected tool: its socket, what it told us, and the frames waiting to go out to it.
#pragma once

#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/ByteBuffer.h"
#include "common/Mutex.h"
#include "connections/OutgoingQueue.h"

namespace quorvane {

// The bytes of the commands a tool has sent that the bridge has queued for the host. Past the
// tool's bound the reader queues no more: it holds what it reads (HeldCommands) and reads on, so
// that pings and the bridge's own answers are still served; once it holds as much again, it stops
// reading and TCP flow control holds the tool back instead of the editor's memory growing. Shared
// by the session and its queued commands: a command outlives its tool's connection, and its bytes
// count until the host takes or answers it.
class InboundBudget {
 public:
  explicit InboundBudget(size_t limitBytes) : limit(limitBytes) {}

  size_t Limit() const { return limit; }
  void Hold(size_t bytes) QRV_EXCLUDES(mutex);
  void Release(size_t bytes) QRV_EXCLUDES(mutex);
  // True while the queued bytes are within the limit: another command may be queued.
  bool HasRoom() const { return heldNow.load(std::memory_order_relaxed) <= limit; }
  // One more command that expects an answer; Answered when its answer was written or dropped.
  void Expect() QRV_EXCLUDES(mutex);
  void Answered() QRV_EXCLUDES(mutex);

  // Waits until the held bytes are within the limit or `stop()` is true; `stop` is evaluated under
  // the budget's mutex, and whoever makes it true calls Wake().
  template <typename Stop>
  void WaitForRoom(Stop stop) QRV_EXCLUDES(mutex);
  // Waits until nothing is unanswered, `stop()` is true, or `idle` passes with no answer at all.
  template <typename Stop>
  void WaitForAnswers(Stop stop, std::chrono::steady_clock::duration idle) QRV_EXCLUDES(mutex);
  void Wake() QRV_EXCLUDES(mutex);

  size_t Unanswered() QRV_EXCLUDES(mutex);
  // The same, read without the lock: for a reader deciding whether an answer is worth waiting for.
  size_t UnansweredNow() const { return unansweredNow.load(std::memory_order_relaxed); }

 private:
  const size_t limit;
  Mutex mutex;
  std::condition_variable_any cv;
  size_t held QRV_GUARDED_BY(mutex) = 0;
  size_t unanswered QRV_GUARDED_BY(mutex) = 0;
  uint64_t answers QRV_GUARDED_BY(mutex) = 0;  // counts every answer, for the idle deadline
  bool waiting QRV_GUARDED_BY(mutex) = false;  // a reader sleeps: releases must notify
  std::atomic<size_t> unansweredNow{0};        // `unanswered`, written under `mutex`
  std::atomic<size_t> heldNow{0};              // `held`, written under `mutex`
};

// Commands a reader has read while its tool's budget was full, oldest first, with the tool's
// request id of each. They are queued, in this order and before any later command, as soon as the
// host makes room.
struct HeldCommand {
  ByteBuffer payload;
  std::string clientRequestId;
};
struct HeldCommands {
  std::deque<HeldCommand> commands;
  size_t bytes = 0;
};

// Held strongly by the session table, the tool's reader and writer threads and short snapshots;
// pending requests hold it weakly, so a response for a vanished tool is simply dropped.
struct ClientSession {
  ClientSession(uint64_t sessionId, int fd, std::string peer, size_t inboundLimit,
                std::chrono::steady_clock::duration patience = kBacklogPatience)
      : id(sessionId),
        socketFd(fd),
        endpoint(std::move(peer)),
        budget(std::make_shared<InboundBudget>(inboundLimit)),
        outgoing(inboundLimit, patience) {}
  // The descriptor is closed here, when no thread can use it any more: CloseSession only shuts the
  // socket down, so a late send or recv fails instead of reaching a connection that reused the
  // number.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const uint64_t id;
  const int socketFd;
  const std::string endpoint;  // numeric host ":" port, or "unknown"
  const std::shared_ptr<InboundBudget> budget;
  // Written and read only while the bridge's sessionsMutex is held; never empty.
  std::string platform = "unknown";
  std::atomic<int> clientVersion{1};       // never below 1
  std::atomic<bool> connected{true};       // cleared exactly once, by CloseSession
  std::atomic<bool> writerStarted{false};  // set at most once, by the reader
  std::atomic<uint64_t> routes{0};         // pending requests ever registered for this tool

  // Its frames waiting to go out, and who holds the socket to write them.
  OutgoingQueue outgoing;
};

// What a thread needs to write a batch of frames, kept between batches so that a busy tool costs
// no allocations per batch.
struct WriteScratch {
  std::deque<OutgoingFrame> batch;
  std::vector<std::array<char, 8>> headers;
  std::vector<std::string> storage;
  std::vector<iovec> parts;
};

// Ends the connection exactly once, whoever asks first: shuts the socket down in both directions
// (the peer sees the end at once, a blocked recv returns, every later send fails) and wakes the
// session's writer and a reader waiting for its budget. Takes each session lock only briefly to
// notify; never call it holding one. Any thread, any number of times.
void CloseSession(ClientSession& session);

// Queues `frame` for the session's writer. When the tool has not drained, its connection is
// closed instead. False when the frame was not queued (closed, or closed now). With `wakeLater`,
// a sleeping writer is not woken here: `wakeLater` is set true and the caller has the writer
// woken (outgoing.WakeWriter).
bool QueueFrame(ClientSession& session, OutgoingFrame frame, bool* wakeLater = nullptr);

// The reader's own replies (whole frames in `framed`): written at once when no other frame is
// waiting or being written, else queued behind them for the writer. False when the connection
// failed or was closed for not draining.
bool SendOrQueue(ClientSession& session, std::string framed);

// Appends the 8-byte big-endian length of `payload` and the payload to `out`.
void AppendFrame(std::string& out, std::string_view payload);

// Sends all of the iovecs, continuing after partial sends, without broken-pipe signals. False
// when a send made no progress (error, time-out, or the socket was shut down). Modifies `parts`.
bool SendVectors(int fd, iovec* parts, size_t count);
// One send of at most about `maxBytes` of them, continuing after EINTR: the bytes sent, with
// `parts` and `count` moved past them, or 0 or less when the send made no progress.
ssize_t SendSome(int fd, iovec*& parts, size_t& count, size_t maxBytes);
bool SendAll(int fd, std::string_view bytes);

template <typename Stop>
void InboundBudget::WaitForRoom(Stop stop) {
  MutexLock lock(mutex);
  waiting = true;
  while (held > limit && !stop()) cv.wait(mutex);
  waiting = false;
}

template <typename Stop>
void InboundBudget::WaitForAnswers(Stop stop, std::chrono::steady_clock::duration idle) {
  MutexLock lock(mutex);
  waiting = true;
  auto deadline = std::chrono::steady_clock::now() + idle;
  uint64_t seen = answers;
  while (unanswered > 0 && !stop()) {
    if (cv.wait_until(mutex, deadline) == std::cv_status::timeout) {
      if (answers == seen) break;
    }
    if (answers != seen) {
      seen = answers;
      deadline = std::chrono::steady_clock::now() + idle;
    }
  }
  waiting = false;
}

}  // namespace quorvane
