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

bool Quorvane::WriteQueued(ClientSession& session, WriteScratch& scratch, Take* took) {
  if (took != nullptr) *took = Take::Empty;
  std::deque<OutgoingFrame>& batch = scratch.batch;
  {
    MutexLock lock(session.outgoingMutex);
    if (!session.connected.load()) return false;
    if (session.outgoingQueue.empty()) return true;
    if (session.sending) {
      if (took != nullptr) *took = Take::Busy;
      return true;
    }
    // Everything queued goes out in one gathered send; the socket work happens without the lock,
    // so the host and the reader never wait for this tool.
    batch.swap(session.outgoingQueue);
    session.queuedFrames.store(0, std::memory_order_release);
    session.sending = true;
  }
  if (took != nullptr) *took = Take::Taken;

  // From here `sending` is raised: whatever happens, it is lowered again and the batch accounted.
  size_t bytes = 0;
  size_t responses = 0;
  bool written = false;
  const size_t limit = ToolBacklogLimit();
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
      MutexLock lock(session.outgoingMutex);
      DrainOutgoing(session, drained);
    }
  } catch (...) {
    written = false;  // no memory for this batch: the tool cannot be served whole any more
  }
  {
    MutexLock lock(session.outgoingMutex);
    session.sending = false;
    DrainOutgoing(session, bytes);
    SettleOutgoing(session, limit);
    if (!session.outgoingQueue.empty() && WriterMustWake(session)) session.outgoingCv.notify_one();
  }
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
    MutexLock lock(session.outgoingMutex);
    session.readerSpinning = true;
  }
  ~AwakeReader() {
    {
      MutexLock lock(session.outgoingMutex);
      session.readerSpinning = false;
      // Anything queued after the last look goes to the writer thread.
      if (!session.outgoingQueue.empty() && WriterMustWake(session)) {
        session.outgoingCv.notify_one();
      }
    }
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
      if (session.queuedFrames.load(std::memory_order_acquire) > 0) {
        Take took = Take::Empty;
        ok = WriteQueued(session, scratch, &took);
        if (!ok) break;
        // The writer holds the socket (a large batch, a slow tool): it writes what is queued when
        // it is done, and waiting here for it would only burn a core.
        if (took == Take::Busy) break;
        if (took == Take::Taken) {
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
      {
        MutexLock lock(session->outgoingMutex);
        // No time-out: every change that can end this wait (a frame queued, the socket free again,
        // a close) notifies under this mutex, so an idle tool costs no wake-ups at all.
        session->writerSleeping = true;
        while (session->connected.load() &&
               (session->outgoingQueue.empty() || session->sending || session->readerSpinning)) {
          session->outgoingCv.wait(session->outgoingMutex);
        }
        session->writerSleeping = false;
        if (!session->connected.load()) return;
      }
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
  if (session) session->outgoingCv.notify_one();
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
      for (const auto& session : batch) session->outgoingCv.notify_one();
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
