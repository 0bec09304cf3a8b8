#include "connections/Connection.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/HostUnwinding.h"
#include "common/Logger.h"
#include "connections/AwakeBackoff.h"
#include "connections/WireProtocol.h"

namespace quorvane {

namespace {

// How often a reader that holds commands looks whether the host has made room for them, while it
// waits for the tool's next frame.
constexpr int kHeldRecheckMs = 50;
// How long a reader stays awake for an answer it expects: a host that answers in a tight loop does
// so within a few microseconds, far less than the wake-up of a sleeping writer would take.
constexpr auto kAwakeWait = std::chrono::microseconds(50);
// How often an awake reader that expects more than one answer looks for them. The host then
// writes the line the reader watches once per command it begins and once per answer, and a look
// in between takes that line back each time: looking every microsecond, instead of every few tens
// of nanoseconds, leaves the host most of a batch's writes on a line it already holds, and the
// reader picks up what came meanwhile together. A lone answer is still looked for without pause:
// it is all its tool waits for.
constexpr auto kSpacedLook = std::chrono::microseconds(1);
// Looks between two glances at the socket, each a system call: 64 tight ones (a few
// microseconds), or 8 spaced ones, since a glance as often as every few spaced looks costs a
// reader of a pipelining tool more than it saves.
constexpr unsigned kLooksPerGlance = 64;
constexpr unsigned kSpacedLookCounts = 8;
// The most one send hands to the kernel before the bytes are counted as drained.
constexpr size_t kSendPieceBytes = size_t{256} << 10;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Lowers the reader's awake state on every way out, an exception included: a count left raised
// would keep other readers from ever waiting awake, and a flag left raised would keep the writer
// from ever being woken.
class AwakeReader {
 public:
  AwakeReader(OutgoingQueue& queue, AwakeReaders& awakeCount) : outgoing(queue), awake(awakeCount) {
    outgoing.BeginAwake();
  }
  ~AwakeReader() {
    outgoing.EndAwake();
    awake.Leave();
  }
  AwakeReader(const AwakeReader&) = delete;
  AwakeReader& operator=(const AwakeReader&) = delete;

 private:
  OutgoingQueue& outgoing;
  AwakeReaders& awake;
};

}  // namespace

// The reader thread's state between the steps of Serve.
struct Connection::Reading {
  explicit Reading(size_t maxFrameBytes) : reader(maxFrameBytes) {}
  FrameReader reader;
  std::string replies;  // pongs and native answers cut from one receive, sent in one go
  HeldCommands held;    // read while the budget was full, not yet handed on
  // Raised from the receive of commands until the wait for their answers ends: an answer the host
  // gives while this thread still hands the receive on is left to it, written from the core that
  // has the socket warm, instead of by the waker, which writes for every tool in turn.
  std::optional<AwakeReader> awake;
  AwakeBackoff backoff;
  bool streamEnded = false;
};

Connection::Connection(uint64_t connectionId, platform::Socket fd, std::string peer,
                       ConnectionSettings connectionSettings, ConnectionHandler& commands,
                       std::shared_ptr<ConnectionOwner> server, AwakeReaders& awake)
    : id(connectionId),
      socketFd(fd),
      endpoint(std::move(peer)),
      budget(std::make_shared<InboundBudget>(connectionSettings.backlogBytes)),
      outgoing(connectionSettings.backlogBytes, connectionSettings.backlogPatience, budget.get()),
      settings(std::move(connectionSettings)),
      handler(commands),
      owner(std::move(server)),
      awakeReaders(awake) {
  budget->OpenSpares();
}

Connection::~Connection() {
  // The spares the budget keeps hold it: they go with the connection, or the budget never would.
  budget->CloseSpares();
  platform::CloseSocket(socketFd);
}

std::string Connection::Platform() {
  MutexLock lock(infoMutex);
  return platform;
}

void Connection::Close() {
  bool expected = true;
  if (!connected.compare_exchange_strong(expected, false)) return;
  platform::ShutdownBoth(socketFd);
  outgoing.Close();
  budget->Wake();
}

void Connection::Serve() {
  try {
    // The greeting is the first thing on the wire: no request has been read and no writer exists
    // yet, so it needs no turn at the socket.
    bool serving = settings.greeting && platform::SendAll(socketFd, *settings.greeting);
    Reading reading(settings.maxFrameBytes);
    while (serving && connected.load()) {
      if (!AwaitReadable(reading)) continue;
      const std::ptrdiff_t received = reading.reader.Receive(socketFd);
      if (received <= 0) {
        reading.streamEnded = received == 0;
        break;
      }
      if (!reading.backoff.Skipping() && !reading.awake && awakeReaders.TryEnter()) {
        reading.awake.emplace(outgoing, awakeReaders);
      }
      serving = HandleReceived(reading);
    }
    // From here the answers go to the writer thread.
    reading.awake.reset();
    if (reading.streamEnded && serving) FinishHalfClosed(reading);
  } catch (...) {
    if (HostUnwinding()) throw;  // the host ends this thread in its callback; a stop joins it
    // Out of memory for this connection: end it, keep the others.
  }
  End();
}

bool Connection::AwaitReadable(Reading& reading) {
  const auto closed = [this] { return !connected.load(); };
  handler.QueueHeld(*this, reading.held);
  if (reading.held.bytes > budget->Limit()) {
    // As much again held as queued: nothing more is read until the host takes some, so TCP flow
    // control holds the tool back instead of the editor's memory growing.
    reading.awake.reset();
    budget->WaitForRoom(closed);
    return false;
  }
  if (!reading.held.commands.empty()) {
    reading.awake.reset();
    // Pings and the bridge's own answers are still served; the held commands are handed on as
    // soon as the host makes room, whether or not the tool sends anything meanwhile.
    const int ready = platform::WaitReadable(socketFd, kHeldRecheckMs);
    return ready != 0 && ready != platform::kWaitInterrupted;
  }
  if (reading.backoff.TryNow() && budget->UnansweredNow() > 0) {
    AwakeWait waited = AwakeWait::kNotTried;
    if (!AwaitAnswersAwake(reading, waited)) {
      Close();
      return false;
    }
    if (waited == AwakeWait::kAnswered) reading.backoff.Answered();
    if (waited == AwakeWait::kUnanswered) reading.backoff.Unanswered(awakeReaders.Crowded());
    // Still awake: the tool's next bytes are there (AwaitAnswersAwake).
    if (reading.awake) return true;
  }
  reading.awake.reset();
  return true;
}

bool Connection::HandleReceived(Reading& reading) {
  bool serving = true;
  std::string_view payload;
  for (;;) {
    // Closed meanwhile (a stop from this very thread's log line among them): nothing more of this
    // receive is handled, so nothing reaches a bridge that has stopped.
    if (!connected.load()) {
      serving = false;
      break;
    }
    const FrameReader::Status status = reading.reader.Next(payload);
    if (status == FrameReader::Status::NeedMore) break;
    if (status == FrameReader::Status::BadLength || !HandleFrame(reading, payload)) {
      serving = false;
      break;
    }
  }
  // The commands of this receive go to the handler together, before the replies are written.
  if (connected.load()) handler.QueueHeld(*this, reading.held);
  // Replies to frames before a bad one still go out, as they would have one by one.
  if (!reading.replies.empty()) {
    if (!SendReplies(std::move(reading.replies))) serving = false;
    reading.replies = std::string();
  }
  return serving;
}

bool Connection::HandleFrame(Reading& reading, std::string_view payload) {
  const ClassifiedFrame frame = ClassifyFrame(TrimWhitespace(payload));
  switch (frame.kind) {
    case FrameKind::Ping:
      AppendFrame(reading.replies, kPong);
      return true;
    case FrameKind::PlatformHello: {
      std::string named = frame.value.empty() ? std::string("unknown") : std::string(frame.value);
      MutexLock lock(infoMutex);
      platform = std::move(named);
      return true;
    }
    case FrameKind::VersionHello: {
      const int version = ParseClientVersion(frame.value);
      clientVersion.store(version);
      char digits[16];
      const int n = std::snprintf(digits, sizeof digits, "%d", version);
      Logger::Log({"Client session ", endpoint,
                   " version: ", std::string_view(digits, static_cast<size_t>(n))});
      return version == 1 || StartWriter();
    }
    case FrameKind::Request:
      return handler.OnRequest(*this, reading.reader, payload, reading.replies, reading.held);
  }
  return true;
}

void Connection::FinishHalfClosed(Reading& reading) {
  // A tool that closed only its sending side still gets its commands to the host, and then waits
  // for its answers.
  const auto closed = [this] { return !connected.load(); };
  while (!reading.held.commands.empty() && connected.load()) {
    budget->WaitForRoom(closed);
    handler.QueueHeld(*this, reading.held);
  }
  budget->WaitForAnswers(closed, kHalfClosedPatience);
}

void Connection::End() {
  Close();
  owner->Forget(*this);
  handler.OnClosed(*this);
  Logger::Log({"Quorvane: Client disconnected: ", endpoint});
}

bool Connection::StartWriter() {
  bool expected = false;
  if (!writerStarted.compare_exchange_strong(expected, true)) return true;
  bool started = false;
  try {
    started = owner->StartThread([self = shared_from_this()] { self->WriteLoop(); });
  } catch (...) {
    started = false;
  }
  // A tool whose frames could not be written would wait for answers that never come: end the
  // connection instead, so it can reconnect.
  if (!started) Close();
  return started;
}

bool Connection::Queue(OutgoingFrame frame, bool* wakeLater) {
  bool wake = false;
  const OutgoingQueue::Push pushed = outgoing.Add(std::move(frame), wake);
  if (pushed == OutgoingQueue::Push::kNotDraining) Close();
  if (pushed != OutgoingQueue::Push::kQueued) return false;
  if (wake && wakeLater != nullptr) {
    *wakeLater = true;
  } else if (wake) {
    outgoing.WakeWriter();
  }
  return true;
}

bool Connection::QueueResponse(OutgoingFrame frame) {
  bool wakeWriter = false;
  if (!Queue(std::move(frame), &wakeWriter)) return false;
  // A wake-up costs the host's thread more than everything else a response needs: the owner's
  // waker thread gives it.
  if (wakeWriter) owner->WakeWriterSoon(shared_from_this());
  return true;
}

namespace {

// A broadcast for a tool whose answers are being carried, carried behind them.
class CarriedBroadcast final : public SpareCommand {
 public:
  CarriedBroadcast(std::shared_ptr<const std::string> text, std::weak_ptr<Connection> to,
                   std::shared_ptr<InboundBudget> toolBudget)
      : message(std::move(text)), connection(std::move(to)), budget(std::move(toolBudget)) {}
  void MoveFrameInto(OutgoingFrame& frame) noexcept override {
    frame.shared = std::move(message);
    frame.isResponse = false;
  }
  std::shared_ptr<Connection> Destination() const noexcept override { return connection.lock(); }
  InboundBudget* Budget() const noexcept override { return budget.get(); }
  void Recycle() noexcept override { delete this; }

 private:
  std::shared_ptr<const std::string> message;
  std::weak_ptr<Connection> connection;
  std::shared_ptr<InboundBudget> budget;
};

}  // namespace

bool Connection::QueueCarried(OutgoingFrame frame) noexcept {
  try {
    // Its writer is not woken: the waker writes what is queued next.
    bool writtenByTheWaker = false;
    return Queue(std::move(frame), &writtenByTheWaker);
  } catch (...) {
    Close();
    return false;
  }
}

bool Connection::QueueBroadcast(std::shared_ptr<const std::string> message) {
  if (!connected.load() || clientVersion.load() <= 1) return false;
  // An answer the host gave before this broadcast may still be on its way through the carrier:
  // the broadcast follows it there, and so reaches the tool after it.
  if (budget->Carrying()) {
    if (AnswerCarrier* carrier = owner->Carrier()) {
      auto carried = std::make_unique<CarriedBroadcast>(message, weak_from_this(), budget);
      budget->BeginCarry();
      CarriedBroadcast* const handed = carried.release();
      if (carrier->Carry(handed)) return true;  // the carrier's now
      carried.reset(handed);
      budget->EndCarry();
    }
  }
  OutgoingFrame frame;
  frame.shared = std::move(message);
  // The writer does the socket work; the host's thread never touches the network. A tool that
  // does not drain loses its connection instead of the editor's memory growing.
  return Queue(std::move(frame), nullptr);
}

bool Connection::SendReplies(std::string framed) {
  switch (outgoing.ClaimOrQueue(framed)) {
    case OutgoingQueue::Claim::kClosed:
      return false;
    case OutgoingQueue::Claim::kNotDraining:
      Close();
      return false;
    case OutgoingQueue::Claim::kQueued:
      return true;
    case OutgoingQueue::Claim::kClaimed:
      break;
  }
  const bool sent = platform::SendAll(socketFd, framed);
  outgoing.Release(0);
  if (!sent) Close();
  return sent;
}

void Connection::SendQueued() {
  try {
    WriteQueued(false);
  } catch (...) {
    if (HostUnwinding()) throw;
    Close();
  }
}

void Connection::WriteLoop() {
  try {
    while (outgoing.WaitForWork()) {
      if (!WriteQueued(true)) return;
    }
    // Closed for want of memory for answers already given: the tool must not wait for them.
    if (outgoing.Failed()) Close();
  } catch (...) {
    if (HostUnwinding()) throw;
    // Out of memory for a batch: the tool cannot be served whole any more.
    Close();
  }
}

void Connection::GatherBatch() {
  const OutgoingFrames& batch = scratch.batch;
  scratch.headers.clear();
  scratch.headers.reserve(batch.size());  // never reallocated below: the iovecs point into it
  scratch.storage.resize(std::max(scratch.storage.size(), batch.size()));
  scratch.parts.clear();
  scratch.nextPart = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    const OutgoingFrame& frame = batch[i];
    scratch.bytes += frame.Bytes();
    if (frame.isResponse) ++scratch.responses;
  }
  for (size_t i = 0; i < batch.size(); ++i) {
    const OutgoingFrame& frame = batch[i];
    if (!frame.framed.empty()) {
      scratch.parts.push_back({const_cast<char*>(frame.framed.data()), frame.framed.size()});
      continue;
    }
    std::string_view payload;
    if (frame.isResponse) {
      payload = handler.RenderResponse(frame, scratch.storage[i]);
    } else {
      payload = *frame.shared;
      // Never a frame above the limit this connection's run announced.
      if (payload.size() > settings.maxFrameBytes) continue;
    }
    scratch.headers.push_back(EncodeFrameHeader(payload.size()));
    scratch.parts.push_back({scratch.headers.back().data(), scratch.headers.back().size()});
    scratch.parts.push_back({const_cast<char*>(payload.data()), payload.size()});
  }
}

Connection::Sent Connection::SendGathered(bool mayBlock) {
  // Sent in pieces, each counted as it goes: the bound judges what the tool has not drained, never
  // what is already on its way to a tool that reads.
  platform::ByteSpan* next = scratch.parts.data() + scratch.nextPart;
  size_t left = scratch.parts.size() - scratch.nextPart;
  while (left > 0) {
    const std::ptrdiff_t sent =
        platform::SendSome(socketFd, next, left, kSendPieceBytes, /*wait=*/mayBlock);
    scratch.nextPart = static_cast<size_t>(next - scratch.parts.data());
    if (sent == platform::kSendWouldBlock) return Sent::kWouldBlock;
    if (sent <= 0) return Sent::kFailed;
    if (left == 0) break;  // the last piece is counted with the rest, at the end of the batch
    const size_t drained = std::min(static_cast<size_t>(sent), scratch.bytes);
    scratch.bytes -= drained;
    outgoing.Drained(drained);
  }
  return Sent::kAll;
}

void Connection::FinishBatch() {
  for (size_t i = 0; i < scratch.responses; ++i) budget->Answered();
  scratch.responses = 0;
  scratch.bytes = 0;
  scratch.batch.clear();
  scratch.parts.clear();
  scratch.nextPart = 0;
  // A large answer's copy is not kept for the rest of a long-lived connection.
  for (std::string& text : scratch.storage) {
    if (text.capacity() > (size_t{64} << 10)) text = std::string();
  }
}

bool Connection::WriteQueued(bool mayBlock, OutgoingQueue::Take* took) {
  if (took != nullptr) *took = OutgoingQueue::Take::kEmpty;
  // A batch another thread began and handed over: this thread holds the socket for it already.
  bool resumed = mayBlock && outgoing.TakeHandOver();
  if (!resumed) {
    if (!connected.load()) return false;
    // Everything queued goes out in one gathered send; the socket work happens without the
    // queue's lock, so the host and the reader never wait for this tool.
    const OutgoingQueue::Take take = outgoing.TakeBatch(scratch.batch);
    if (took != nullptr) *took = take;
    if (take != OutgoingQueue::Take::kTaken) return true;
  }

  // From here this thread holds the socket: whatever happens, it lets go (or hands over) and the
  // batch is counted.
  // A thread that may not block takes what was queued meanwhile only a few times: a tool the
  // host answers without pause is left to its own writer.
  constexpr int kMoreBatches = 8;
  Sent sent = Sent::kFailed;
  for (int round = 0;; ++round) {
    try {
      if (!resumed) GatherBatch();
      resumed = false;
      sent = SendGathered(mayBlock);
    } catch (...) {
      if (HostUnwinding()) throw;
      sent = Sent::kFailed;  // no memory for this batch: the tool cannot be served whole any more
    }
    if (sent == Sent::kWouldBlock) {
      // The socket takes no more now: the writer thread waits for it, this thread goes on.
      outgoing.HandOver();
      return true;
    }
    const size_t bytes = scratch.bytes;
    FinishBatch();
    if (sent == Sent::kFailed || (!mayBlock && round >= kMoreBatches)) {
      outgoing.Release(bytes);
      break;
    }
    if (!outgoing.ReleaseOrTakeMore(bytes, scratch.batch)) break;
  }
  if (sent == Sent::kFailed) Close();
  return sent != Sent::kFailed;
}

bool Connection::AwaitAnswersAwake(Reading& reading, AwakeWait& waited) {
  waited = AwakeWait::kNotTried;  // for want of a free core: no reason to back off
  if (!reading.awake) {
    if (!awakeReaders.TryEnter()) return true;
    reading.awake.emplace(outgoing, awakeReaders);  // nothing in its making throws
  }
  bool answered = false;
  bool readable = false;
  bool ok = true;
  {
    auto deadline = std::chrono::steady_clock::now() + kAwakeWait;
    for (unsigned looks = 0;;) {
      if (outgoing.WaitingNow()) {
        OutgoingQueue::Take took = OutgoingQueue::Take::kEmpty;
        ok = WriteQueued(false, &took);
        if (!ok) break;
        // Another thread holds the socket (a large batch, a slow tool): it writes what is queued
        // when it is done, and waiting here for it would only burn a core.
        if (took == OutgoingQueue::Take::kBusy) break;
        if (took == OutgoingQueue::Take::kTaken) {
          answered = true;
          deadline = std::chrono::steady_clock::now() + kAwakeWait;
        }
      }
      const size_t due = budget->UnansweredNow();
      if (due == 0 || !connected.load()) break;
      if (due > 1) {
        const auto next = std::chrono::steady_clock::now() + kSpacedLook;
        do CpuRelax();
        while (std::chrono::steady_clock::now() < next);
        looks += kSpacedLookCounts;
      } else {
        CpuRelax();
        ++looks;
      }
      if (looks >= kLooksPerGlance) {
        looks = 0;
        // Commands still arriving must not wait behind this: a glance at the socket now and then.
        const int ready = platform::WaitReadable(socketFd, 0);
        readable = ready == 1;
        if (ready != 0) break;
        if (std::chrono::steady_clock::now() > deadline) break;
      }
    }
  }
  // Left for the tool's next bytes, the reader stays awake through their receive: an answer
  // refused now would go to the waker, and every later one of this tool behind it.
  if (!readable) reading.awake.reset();
  waited = answered   ? AwakeWait::kAnswered
           : readable ? AwakeWait::kReadable
                      : AwakeWait::kUnanswered;
  return ok;
}

}  // namespace quorvane
