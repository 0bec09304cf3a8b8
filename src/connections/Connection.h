// One connected tool: its socket, what it told us, the frames waiting to go out to it, and the
// reader and writer threads that serve it. What a command means is its handler's business.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/Mutex.h"
#include "connections/InboundBudget.h"
#include "connections/OutgoingQueue.h"
#include "platform/Platform.h"

namespace quorvane {

class Connection;
class FrameReader;

// A tool that closed its sending side still gets its pending answers, for at most this long
// without any of them arriving.
inline constexpr std::chrono::seconds kHalfClosedPatience{60};

// What a connection needs from whoever serves its commands.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  // Reader thread. One request frame, `payload`, still in `reader`, which may give up its bytes:
  // answered into `replies` (whole frames) or handed on; a command while the tool's budget is full
  // goes to `held`. False when the connection must end.
  virtual bool OnRequest(Connection& from, FrameReader& reader, std::string_view payload,
                         std::string& replies, HeldCommands& held) = 0;
  // Reader thread: hands on held commands, oldest first, while the tool's budget has room.
  virtual void QueueHeld(Connection& from, HeldCommands& held) = 0;
  // Whichever thread writes to the tool (its writer, the waker, the reader while it waits awake):
  // the bytes the tool receives for a queued response; `storage` holds them when they are not the
  // host's own bytes. Always one frame.
  virtual std::string_view RenderResponse(const OutgoingFrame& frame, std::string& storage) = 0;
  // Reader thread, once, when the connection has ended and its owner has let go of it.
  virtual void OnClosed(Connection& connection) = 0;
};

// What a connection needs from the server that accepted it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  // Reader thread. Runs `body` on a thread the owner joins. False when the owner is stopping
  // (nothing started). Throws std::system_error when no thread can be created.
  virtual bool StartThread(std::function<void()> body) = 0;
  // Host thread: `connection`'s writer sleeps and has frames; have them written soon, from another
  // thread (Connection::SendQueued, or a wake-up of the writer).
  virtual void WakeWriterSoon(std::shared_ptr<Connection> connection) = 0;
  // Host thread: what carries the host's answers to tools, if anything does; a broadcast to a tool
  // with answers being carried goes the same way, behind them.
  virtual AnswerCarrier* Carrier() { return nullptr; }
  // Reader thread, once: the connection has ended.
  virtual void Forget(Connection& connection) = 0;
};

// How many readers may wait awake for answers at once: more than the cores would only have them
// take turns on the processor, each turn a context switch. Shared by every connection.
class AwakeReaders {
 public:
  bool TryEnter() {
    // Looked at first: with every slot taken, as under load, an add and its undoing would each
    // take this line from the other readers.
    if (awake.load(std::memory_order_relaxed) >= limit) return false;
    if (awake.fetch_add(1) < limit) return true;
    awake.fetch_sub(1);
    return false;
  }
  void Leave() { awake.fetch_sub(1); }
  bool Crowded() const { return 2 * awake.load(std::memory_order_relaxed) > limit; }

 private:
  std::atomic<int> awake{0};
  const int limit = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 2);
};

// What a connection serves by, fixed for its life.
struct ConnectionSettings {
  std::shared_ptr<const std::string> greeting;  // the whole line
  size_t maxFrameBytes = 0;
  size_t backlogBytes = 0;  // the tool's bound in each direction
  std::chrono::steady_clock::duration backlogPatience = kBacklogPatience;
};

// Held strongly by the server's table, the tool's reader and writer threads and short snapshots;
// pending requests hold it weakly, so a response for a vanished tool is simply dropped.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Takes over `fd`. The handler, the owner's threads and `awake` outlive every connection.
  Connection(uint64_t connectionId, platform::Socket fd, std::string peer,
             ConnectionSettings settings, ConnectionHandler& handler,
             std::shared_ptr<ConnectionOwner> owner, AwakeReaders& awake);
  // The descriptor is closed here, when no thread can use it any more: Close only shuts the socket
  // down, so a late send or recv fails instead of reaching a connection that reused the number.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const uint64_t id;
  const platform::Socket socketFd;
  const std::string endpoint;  // numeric host ":" port, or "unknown"
  // Shared with the tool's queued commands, which outlive the connection.
  const std::shared_ptr<InboundBudget> budget;
  // Pending requests ever registered for this tool: written by the handler, on the reader's
  // thread, for every command, so not beside the queue's lines that the host writes.
  std::atomic<uint64_t> routes{0};
  // Any thread; the queue keeps its own lock.
  OutgoingQueue outgoing;

  // The reader thread's whole life: the greeting, then every frame until the tool goes.
  void Serve();
  // Reader thread: makes sure the writer thread exists, before a first answer is queued. False
  // (and the connection closed) when it cannot be started.
  bool StartWriter();
  // Host thread: a response for the writer, woken soon when it sleeps. False when it was not
  // queued (closed, or closed now for not draining).
  bool QueueResponse(OutgoingFrame frame);
  // The waker's thread: a frame it carried for this tool, queued behind everything queued; the
  // waker then writes it (SendQueued). False when it was not queued: closed, closed now for not
  // draining, or closed for want of memory, since the tool would wait for an answer for ever.
  bool QueueCarried(OutgoingFrame frame) noexcept;
  // Host thread: a broadcast's shared copy, when the tool takes broadcasts, behind the answers the
  // host gave the tool before it. False when not queued.
  bool QueueBroadcast(std::shared_ptr<const std::string> message);
  // Reader thread: its own replies (whole frames), written at once when no other frame is waiting
  // or being written, else queued behind them for the writer. False when the connection failed or
  // was closed for not draining.
  bool SendReplies(std::string framed);
  // The waker's thread, for a writer that sleeps: writes what is queued without ever waiting for
  // the socket, so a tool that reads slowly holds up no other; what the socket does not take at
  // once goes on in the tool's writer thread, in order.
  void SendQueued();

  // Ends the connection exactly once, whoever asks first: shuts the socket down in both directions
  // (the peer sees the end at once, a blocked recv returns, every later send fails) and wakes the
  // writer and a reader waiting for its budget. Any thread, any number of times; holds no lock of
  // the connection's when it returns.
  void Close();
  bool IsOpen() const { return connected.load(); }
  int Version() const { return clientVersion.load(); }
  std::string Platform() QRV_EXCLUDES(infoMutex);

 private:
  struct Reading;
  // A batch of frames being written, kept between batches so that a busy tool costs no
  // allocations per batch. Only the thread that holds the socket touches it, so a batch the
  // socket would not take whole passes to the writer thread as it stands.
  struct WriteScratch {
    OutgoingFrames batch;
    std::vector<std::array<char, 8>> headers;
    std::vector<std::string> storage;
    std::vector<platform::ByteSpan> parts;
    size_t nextPart = 0;   // the first of `parts` not wholly sent
    size_t bytes = 0;      // the batch's bytes not yet counted as drained
    size_t responses = 0;  // the batch's answers, counted once it is written
  };
  enum class Sent { kAll, kWouldBlock, kFailed };

  // Reader thread, the steps of Serve.
  // Waits until a receive is due: false when the connection ends first.
  bool AwaitReadable(Reading& reading);
  // Handles every whole frame of the last receive: false when the connection must end.
  bool HandleReceived(Reading& reading);
  bool HandleFrame(Reading& reading, std::string_view payload);
  // The stream ended with the connection still good: the held commands go on and the answers come
  // back before the connection ends.
  void FinishHalfClosed(Reading& reading);
  // The end of Serve: closes, has the owner let go, tells the handler.
  void End();
  // The reader's short, awake wait for answers the host gives within microseconds, written by the
  // reader itself. Returns when the socket has bytes, nothing is unanswered, or the wait is over;
  // false when the connection failed. It ends the awake state raised when the commands were
  // received, if any, unless it returns for the tool's next bytes: their receive does not block,
  // and answers the host gives meanwhile are still the reader's to write, after it. `waited`:
  // whether it waited, and whether an answer came; kReadable when none came before the tool's
  // next bytes, which is no miss.
  enum class AwakeWait { kNotTried, kAnswered, kUnanswered, kReadable };
  bool AwaitAnswersAwake(Reading& reading, AwakeWait& waited);

  // The writer thread's whole life.
  void WriteLoop();
  // Writes everything queued in one gathered send, and what was queued meanwhile after it, unless
  // another thread holds the socket; `took` says which. The writer thread waits for the socket
  // (`mayBlock`) and first finishes a batch handed over to it; any other thread hands over what
  // the socket does not take at once. False when the connection failed (or the tool did not
  // drain, or there was no memory for the batch): it is closed then.
  bool WriteQueued(bool mayBlock, OutgoingQueue::Take* took = nullptr);
  // The holder: the iovecs of a taken batch, each response rendered by the handler, and its
  // counts.
  void GatherBatch();
  // The holder: sends the gathered parts from `nextPart` on, `bytes` going down as pieces reach
  // the kernel.
  Sent SendGathered(bool mayBlock);
  // The holder, once the batch is written or has failed: counts its answers and empties it.
  void FinishBatch();
  // Host thread: queues `frame`; closes the connection when the tool does not drain. `wakeLater`
  // as in OutgoingQueue::Add; null: a sleeping writer is woken here.
  bool Queue(OutgoingFrame frame, bool* wakeLater);

  const ConnectionSettings settings;
  ConnectionHandler& handler;
  const std::shared_ptr<ConnectionOwner> owner;
  AwakeReaders& awakeReaders;
  std::atomic<int> clientVersion{1};       // never below 1
  std::atomic<bool> connected{true};       // cleared exactly once, by Close
  std::atomic<bool> writerStarted{false};  // set at most once, by the reader
  WriteScratch scratch;                    // the socket's holder's alone (see OutgoingQueue)
  Mutex infoMutex;
  std::string platform QRV_GUARDED_BY(infoMutex) = "unknown";  // never empty
};

}  // namespace quorvane
