#include <poll.h>
#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "connections/WireProtocol.h"
#include "core/Quorvane.h"

namespace quorvane {

namespace {

// How long a reader stays awake for an answer it expects: a host that answers in a tight loop does
// so within a few microseconds, far less than the wake-up of a sleeping writer would take.
constexpr auto kAwakeWait = std::chrono::microseconds(50);
// The most one send hands to the kernel before the bytes are counted as drained.
constexpr size_t kSendPieceBytes = size_t{256} << 10;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

bool Quorvane::WriteQueued(ClientSession& session, WriteScratch& scratch,
                           OutgoingQueue::Take* took) {
  if (took != nullptr) *took = OutgoingQueue::Take::kEmpty;
  std::deque<OutgoingFrame>& batch = scratch.batch;
  if (!session.connected.load()) return false;
  // Everything queued goes out in one gathered send; the socket work happens without the queue's
  // lock, so the host and the reader never wait for this tool.
  const OutgoingQueue::Take take = session.outgoing.TakeBatch(batch);
  if (took != nullptr) *took = take;
  if (take != OutgoingQueue::Take::kTaken) return true;

  // From here this thread holds the socket: whatever happens, it lets go and the batch is counted.
  size_t bytes = 0;
  size_t responses = 0;
  bool written = false;
  for (const OutgoingFrame& frame : batch) {
    bytes += frame.Bytes();
    if (frame.isResponse) ++responses;
  }
  try {
    scratch.headers.clear();
    scratch.headers.reserve(batch.size());  // never reallocated below: the iovecs point into it
    scratch.storage.resize(std::max(scratch.storage.size(), batch.size()));
    scratch.parts.clear();
    for (size_t i = 0; i < batch.size(); ++i) {
      const OutgoingFrame& frame = batch[i];
      if (!frame.framed.empty()) {
        scratch.parts.push_back({const_cast<char*>(frame.framed.data()), frame.framed.size()});
        continue;
      }
      std::string_view payload;
      if (frame.isResponse) {
        payload = ResponseBytes(frame, scratch.storage[i]);
      } else {
        payload = *frame.shared;
        // A broadcast queued just before a stop and a restart with a smaller frame limit: never a
        // frame above the limit this run announced.
        if (payload.size() > static_cast<size_t>(maxFrameBytes.load())) continue;
      }
      scratch.headers.push_back(EncodeFrameHeader(payload.size()));
      scratch.parts.push_back({scratch.headers.back().data(), scratch.headers.back().size()});
      scratch.parts.push_back({const_cast<char*>(payload.data()), payload.size()});
    }
    // Sent in pieces, each accounted as it goes: the bound judges what the tool has not drained,
    // never what is already on its way to a tool that reads.
    iovec* next = scratch.parts.data();
    size_t left = scratch.parts.size();
    written = true;
    while (left > 0) {
      const ssize_t sent = SendSome(session.socketFd, next, left, kSendPieceBytes);
      if (sent <= 0) {
        written = false;
        break;
      }
      if (left == 0) break;  // the last piece is accounted with the rest below
      const size_t drained = std::min(static_cast<size_t>(sent), bytes);
      bytes -= drained;
      session.outgoing.Drained(drained);
    }
  } catch (...) {
    written = false;  // no memory for this batch: the tool cannot be served whole any more
  }
  session.outgoing.Release(bytes);
  for (size_t i = 0; i < responses; ++i) session.budget->Answered();
  batch.clear();
  // A large answer's copy is not kept for the rest of a long-lived connection.
  for (std::string& text : scratch.storage) {
    if (text.capacity() > (size_t{64} << 10)) text = std::string();
  }
  if (!written) CloseSession(session);
  return written;
}

namespace {

// Lowers the reader's awake state on every way out, an exception included: a count left raised
// would keep other readers from ever waiting awake, and a flag left raised would keep the writer
// from ever being woken.
class AwakeReader {
 public:
  AwakeReader(ClientSession& reading, std::atomic<int>& awakeCount)
      : session(reading), awake(awakeCount) {
    session.outgoing.BeginAwake();
  }
  ~AwakeReader() {
    session.outgoing.EndAwake();
    awake.fetch_sub(1);
  }
  AwakeReader(const AwakeReader&) = delete;
  AwakeReader& operator=(const AwakeReader&) = delete;

 private:
  ClientSession& session;
  std::atomic<int>& awake;
};

}  // namespace

bool Quorvane::AwaitAnswersAwake(ClientSession& session, WriteScratch& scratch, bool& worthIt) {
  worthIt = true;  // not tried for want of a free core: no reason to back off
  if (awakeReaders.fetch_add(1) >= maxAwakeReaders) {
    awakeReaders.fetch_sub(1);
    return true;
  }
  bool answered = false;
  bool ok = true;
  {
    const AwakeReader awake(session, awakeReaders);  // nothing in its making throws
    auto deadline = std::chrono::steady_clock::now() + kAwakeWait;
    for (unsigned i = 0;; ++i) {
      if (session.outgoing.QueuedNow() > 0) {
        OutgoingQueue::Take took = OutgoingQueue::Take::kEmpty;
        ok = WriteQueued(session, scratch, &took);
        if (!ok) break;
        // The writer holds the socket (a large batch, a slow tool): it writes what is queued when
        // it is done, and waiting here for it would only burn a core.
        if (took == OutgoingQueue::Take::kBusy) break;
        if (took == OutgoingQueue::Take::kTaken) {
          answered = true;
          deadline = std::chrono::steady_clock::now() + kAwakeWait;
        }
      }
      if (session.budget->UnansweredNow() == 0 || !session.connected.load()) break;
      if ((i & 63) == 63) {
        // Commands still arriving must not wait behind this: a glance at the socket now and then.
        pollfd readable{session.socketFd, POLLIN, 0};
        if (::poll(&readable, 1, 0) != 0) break;
        if (std::chrono::steady_clock::now() > deadline) break;
      }
      CpuRelax();
    }
  }
  worthIt = answered;
  return ok;
}

void Quorvane::ClientWriteLoop(std::shared_ptr<ClientSession> session) {
  try {
    WriteScratch scratch;
    for (;;) {
      if (!session->outgoing.WaitForWork()) return;
      if (!WriteQueued(*session, scratch)) return;
    }
  } catch (...) {
    // Out of memory for a batch: the tool cannot be served whole any more.
    CloseSession(*session);
  }
}

void Quorvane::WakeWriterSoon(std::shared_ptr<ClientSession> session) {
  bool sleeping = false;
  try {
    MutexLock lock(wakeMutex);
    if (!wakerStopping) {
      writersToWake.push_back(session);
      sleeping = wakerSleeping;
      session = nullptr;
    }
  } catch (...) {
    // No memory to hand it on: the answer is queued already, so wake its writer here.
  }
  // No waker (the bridge stops, or no memory): this thread wakes the writer itself.
  if (session) session->outgoing.WakeWriter();
  if (sleeping) wakeCv.notify_one();
}

void Quorvane::StopWakeLoop() {
  MutexLock lock(wakeMutex);
  wakerStopping = true;
  wakeCv.notify_all();
}

void Quorvane::WakeLoop(std::shared_ptr<RunContext> /*run: kept alive for its wake descriptor*/) {
  std::vector<std::shared_ptr<ClientSession>> batch;
  for (;;) {
    try {
      {
        MutexLock lock(wakeMutex);
        wakerSleeping = true;
        while (writersToWake.empty() && !wakerStopping) wakeCv.wait(wakeMutex);
        wakerSleeping = false;
        if (wakerStopping) {
          writersToWake.clear();
          return;
        }
        batch.swap(writersToWake);
      }
      for (const auto& session : batch) session->outgoing.WakeWriter();
      batch.clear();
    } catch (...) {
      // Nothing here allocates beyond the batch, which the swap reuses; go on either way.
    }
  }
}

bool Quorvane::NotifyAll(const char* data, int length) {
  if (!running.load() || length > maxFrameBytes.load()) return false;
  const std::vector<std::shared_ptr<ClientSession>> targets = SnapshotSessions();
  if (targets.empty()) return false;
  // One copy, shared by every tool's queue.
  const auto message = std::make_shared<const std::string>(data, static_cast<size_t>(length));
  bool served = false;
  for (const auto& session : targets) {
    if (!session->connected.load() || session->clientVersion.load() <= 1) continue;
    OutgoingFrame frame;
    frame.shared = message;
    // The writer does the socket work; this host thread never touches the network. A tool too
    // far behind to take it loses its connection instead of the editor's memory growing.
    if (QueueFrame(*session, std::move(frame))) served = true;
  }
  return served;
}

}  // namespace quorvane
