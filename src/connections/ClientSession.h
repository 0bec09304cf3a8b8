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

namespace quorvane {

// How long a tool whose outgoing frames are above its bound may take nothing of them before it
// counts as not reading. Progress is seen in sends of at most 256 KiB, so a tool that reads less
// than that in this time counts as not reading either.
inline constexpr std::chrono::seconds kBacklogPatience{2};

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

// One frame waiting for a session's writer. Exactly one of the three sources is used: `framed`
// holds whole frames (headers included) the reader could not send itself; `shared` is a
// broadcast's single copy; `payload` a host response, which the writer gives the tool's request id.
struct OutgoingFrame {
  std::string framed;
  std::shared_ptr<const std::string> shared;
  ByteBuffer payload;
  std::string clientRequestId;
  bool isResponse = false;

  size_t Bytes() const { return framed.size() + payload.Size() + (shared ? shared->size() : 0); }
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
        backlogPatience(patience) {}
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
  const std::chrono::steady_clock::duration backlogPatience;
  // Written and read only while the bridge's sessionsMutex is held; never empty.
  std::string platform = "unknown";
  std::atomic<int> clientVersion{1};       // never below 1
  std::atomic<bool> connected{true};       // cleared exactly once, by CloseSession
  std::atomic<bool> writerStarted{false};  // set at most once, by the reader
  std::atomic<uint64_t> routes{0};         // pending requests ever registered for this tool

  // The socket has one writer at a time, for whole frames: `sending` is raised by whoever writes
  // (the reader for its own replies when nothing is waiting, otherwise the writer thread).
  Mutex outgoingMutex;
  std::condition_variable_any outgoingCv;
  std::deque<OutgoingFrame> outgoingQueue QRV_GUARDED_BY(outgoingMutex);
  // Queued, or taken for writing and not yet handed to the kernel: what the tool has not drained.
  size_t outgoingBytes QRV_GUARDED_BY(outgoingMutex) = 0;
  // Since when `outgoingBytes` has been above the bound with nothing of it sent.
  bool overBound QRV_GUARDED_BY(outgoingMutex) = false;
  std::chrono::steady_clock::time_point overBoundSince QRV_GUARDED_BY(outgoingMutex);
  bool sending QRV_GUARDED_BY(outgoingMutex) = false;
  bool writerSleeping QRV_GUARDED_BY(outgoingMutex) = false;
  // The reader waits, awake, for answers it expects within microseconds and writes them itself:
  // the writer is then not woken (a wake-up costs about as much as a loopback round trip).
  bool readerSpinning QRV_GUARDED_BY(outgoingMutex) = false;
  std::atomic<size_t> queuedFrames{0};  // outgoingQueue.size(), written under outgoingMutex
};

// True when a frame queued now must wake the writer thread. The caller holds outgoingMutex.
inline bool WriterMustWake(const ClientSession& session) QRV_REQUIRES(session.outgoingMutex) {
  return session.writerSleeping && !session.readerSpinning;
}

// Counts `bytes` more for the tool. False when the tool does not read: its frames are above
// `limitBytes` and nothing of them has reached its socket for the session's patience. A tool that
// reads is never judged by what the host sends it, however far above the bound a burst goes.
bool AdmitOutgoing(ClientSession& session, size_t bytes, size_t limitBytes)
    QRV_REQUIRES(session.outgoingMutex);
// Counts `bytes` as handed to the kernel: progress, which gives a tool above its bound the
// patience again.
void DrainOutgoing(ClientSession& session, size_t bytes) QRV_REQUIRES(session.outgoingMutex);
// After a batch: a tool back within the bound is no longer above it.
void SettleOutgoing(ClientSession& session, size_t limitBytes) QRV_REQUIRES(session.outgoingMutex);

// Who may write the queued frames: nothing is queued, another thread is writing to the socket,
// or the caller has taken them (and raised `sending`).
enum class Take { Empty, Busy, Taken };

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

// Queues `frame` for the session's writer. When the tool has not drained (AdmitOutgoing), its
// connection is closed instead. False when the frame was not queued (closed, or closed now). With
// `wakeLater`, a sleeping writer is not woken here: `wakeLater` is set true and the caller has the
// writer woken (notify outgoingCv).
bool QueueFrame(ClientSession& session, OutgoingFrame frame, size_t limitBytes,
                bool* wakeLater = nullptr);

// The reader's own replies (whole frames in `framed`): written at once when no other frame is
// waiting or being written, else queued behind them for the writer. False when the connection
// failed or was closed for not draining.
bool SendOrQueue(ClientSession& session, std::string framed, size_t limitBytes);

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
