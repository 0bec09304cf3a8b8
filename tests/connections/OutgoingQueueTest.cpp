// The rules of one tool's outgoing queue, driven directly: who may hold the socket, what a close
// in the middle leaves, the bound, and when the writer sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "connections/OutgoingQueue.h"
#include "connections/WireProtocol.h"
#include "support/System.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using test::CloseSocket;
using test::ReceiveSome;
using test::SendEverything;
using test::SetReceiveTimeout;
using test::ShutdownBoth;
using test::SocketHandle;
using test::StreamPair;

enum class Op {
  kAdd,
  kClaim,
  kTake,
  kDrained,
  kRelease,
  kReleaseOrTakeMore,
  kHandOver,
  kTakeHandOver,
  kClose,
  kWait
};

// One call on the queue and what it must answer: a Push, Claim or Take as an int, or 0/1 for
// kWait, kReleaseOrTakeMore and kTakeHandOver. `text` is the frame's label (its bytes are `size`
// of them); for kTake and kReleaseOrTakeMore, the labels the batch must hold, in order.
struct Step {
  Op op;
  int expect = 0;
  std::string text;
  size_t size = 0;
};

Step Add(const std::string& label, OutgoingQueue::Push expect, size_t size = 1) {
  return {Op::kAdd, static_cast<int>(expect), label, size};
}
Step Claim(const std::string& label, OutgoingQueue::Claim expect, size_t size = 1) {
  return {Op::kClaim, static_cast<int>(expect), label, size};
}
Step Take(OutgoingQueue::Take expect, const std::string& labels = "") {
  return {Op::kTake, static_cast<int>(expect), labels, 0};
}
Step Drained(size_t bytes) { return {Op::kDrained, 0, "", bytes}; }
Step Release(size_t bytes) { return {Op::kRelease, 0, "", bytes}; }
Step ReleaseOrTakeMore(size_t bytes, bool more, const std::string& labels = "") {
  return {Op::kReleaseOrTakeMore, more ? 1 : 0, labels, bytes};
}
Step HandOver() { return {Op::kHandOver, 0, "", 0}; }
Step TakeHandOver(bool handedOver) { return {Op::kTakeHandOver, handedOver ? 1 : 0, "", 0}; }
Step Close() { return {Op::kClose, 0, "", 0}; }
Step WaitForWork(bool open) { return {Op::kWait, open ? 1 : 0, "", 0}; }

struct QueueCase {
  const char* name;
  size_t limit;
  std::chrono::milliseconds patience;
  std::vector<Step> steps;
};
void PrintTo(const QueueCase& c, std::ostream* os) { *os << c.name; }

// A frame whose `framed` bytes start with its label; the rest pads it to `size`.
OutgoingFrame Labelled(const std::string& label, size_t size) {
  OutgoingFrame frame;
  frame.framed = label + std::string(size > label.size() ? size - label.size() : 0, '.');
  return frame;
}

std::string Labels(const OutgoingFrames& batch) {
  std::string text;
  for (const OutgoingFrame& frame : batch) {
    if (!text.empty()) text += ',';
    text += frame.framed.substr(0, frame.framed.find('.'));
  }
  return text;
}

class OutgoingQueueRules : public ::testing::TestWithParam<QueueCase> {};

TEST_P(OutgoingQueueRules, AnswerEachStepAsTheRulesSay) {
  const QueueCase& c = GetParam();
  OutgoingQueue queue(c.limit, c.patience);
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (step.op) {
      case Op::kAdd: {
        bool wake = false;
        EXPECT_EQ(static_cast<int>(queue.Add(Labelled(step.text, step.size), wake)), step.expect);
        EXPECT_FALSE(wake) << "no writer sleeps here";
        break;
      }
      case Op::kClaim: {
        std::string framed = Labelled(step.text, step.size).framed;
        EXPECT_EQ(static_cast<int>(queue.ClaimOrQueue(framed)), step.expect);
        break;
      }
      case Op::kTake: {
        OutgoingFrames batch;
        EXPECT_EQ(static_cast<int>(queue.TakeBatch(batch)), step.expect);
        EXPECT_EQ(Labels(batch), step.text);
        break;
      }
      case Op::kDrained:
        queue.Drained(step.size);
        break;
      case Op::kRelease:
        queue.Release(step.size);
        break;
      case Op::kReleaseOrTakeMore: {
        OutgoingFrames batch;
        EXPECT_EQ(queue.ReleaseOrTakeMore(step.size, batch) ? 1 : 0, step.expect);
        EXPECT_EQ(Labels(batch), step.text);
        break;
      }
      case Op::kHandOver:
        queue.HandOver();
        break;
      case Op::kTakeHandOver:
        EXPECT_EQ(queue.TakeHandOver() ? 1 : 0, step.expect);
        break;
      case Op::kClose:
        queue.Close();
        break;
      case Op::kWait:
        EXPECT_EQ(queue.WaitForWork() ? 1 : 0, step.expect);
        break;
    }
  }
}

using Push = OutgoingQueue::Push;
using Claimed = OutgoingQueue::Claim;
using Took = OutgoingQueue::Take;

INSTANTIATE_TEST_SUITE_P(
    Interleavings, OutgoingQueueRules,
    ::testing::Values(
        QueueCase{"NothingQueuedIsEmpty", 100, 2000ms, {Take(Took::kEmpty)}},
        // The writer took a batch: the host's frames and the reader's replies queue behind it,
        // and the next batch waits until the writer lets go.
        QueueCase{"AWriterHoldsTheSocket",
                  100,
                  2000ms,
                  {Add("a", Push::kQueued), Take(Took::kTaken, "a"), Add("b", Push::kQueued),
                   Take(Took::kBusy), Claim("r", Claimed::kQueued), Take(Took::kBusy), Release(1),
                   Take(Took::kTaken, "b,r"), Release(2), Take(Took::kEmpty)}},
        // The reader's replies go out at once on a free socket; while it writes them, nothing
        // else may, and its next replies queue behind what came meanwhile.
        QueueCase{"AReaderClaimsAFreeSocket",
                  100,
                  2000ms,
                  {Claim("r", Claimed::kClaimed), Add("a", Push::kQueued), Take(Took::kBusy),
                   Claim("s", Claimed::kQueued), Release(0), Take(Took::kTaken, "a,s")}},
        // The writer took everything: the queue is empty, but the socket is not free.
        QueueCase{"RepliesWaitForTheWritersBatch",
                  100,
                  2000ms,
                  {Add("a", Push::kQueued), Take(Took::kTaken, "a"), Claim("r", Claimed::kQueued),
                   Take(Took::kBusy), Release(1), Take(Took::kTaken, "r")}},
        QueueCase{
            "QueuedFramesGoBeforeReplies",
            100,
            2000ms,
            {Add("a", Push::kQueued), Claim("r", Claimed::kQueued), Take(Took::kTaken, "a,r")}},
        // A close while a batch is out: nothing more is accepted or handed out, and the writer
        // is told to end.
        QueueCase{"ACloseInTheMiddle",
                  100,
                  2000ms,
                  {Add("a", Push::kQueued), Take(Took::kTaken, "a"), Add("b", Push::kQueued),
                   Close(), Add("c", Push::kClosed), Claim("r", Claimed::kClosed), Release(1),
                   Take(Took::kEmpty), WaitForWork(false)}},
        QueueCase{"AFullBoundWithinThePatience",
                  10,
                  60000ms,
                  {Add("a", Push::kQueued, 8), Add("b", Push::kQueued, 8),
                   Add("c", Push::kQueued, 8), Take(Took::kTaken, "a,b,c")}},
        // Above the bound with no patience left: the next frame, a reply too, is refused.
        QueueCase{"AFullBoundPastThePatience",
                  10,
                  0ms,
                  {Add("a", Push::kQueued, 8), Add("b", Push::kQueued, 8),
                   Add("c", Push::kNotDraining, 8), Claim("r", Claimed::kNotDraining, 8)}},
        QueueCase{"ABoundRefusesNothingThatFits",
                  10,
                  0ms,
                  {Add("a", Push::kQueued, 4), Add("b", Push::kQueued, 5),
                   Claim("r", Claimed::kQueued, 1), Take(Took::kTaken, "a,b,r")}},
        // Bytes counted as drained while the batch is out are not counted again at the end; back
        // within the bound, a tool starts with its whole patience.
        QueueCase{"BackWithinTheBound",
                  10,
                  0ms,
                  {Add("a", Push::kQueued, 8), Add("b", Push::kQueued, 8),
                   Take(Took::kTaken, "a,b"), Drained(10), Release(6), Add("c", Push::kQueued, 8),
                   Add("d", Push::kQueued, 8), Add("e", Push::kNotDraining, 8)}},
        // A holder that goes on takes what came behind its batch without letting go: nobody
        // else writes in between, and only with nothing left is the socket free again.
        QueueCase{"AHolderTakesWhatCameMeanwhile",
                  100,
                  2000ms,
                  {Add("a", Push::kQueued), Take(Took::kTaken, "a"), Add("b", Push::kQueued),
                   Claim("r", Claimed::kQueued), ReleaseOrTakeMore(1, true, "b,r"),
                   Add("c", Push::kQueued), Take(Took::kBusy), ReleaseOrTakeMore(2, true, "c"),
                   ReleaseOrTakeMore(1, false), Claim("s", Claimed::kClaimed), Release(0),
                   Take(Took::kEmpty)}},
        // A batch handed over keeps the socket held for the writer alone: it takes the hand-over
        // once, and what was queued meanwhile follows only after it.
        QueueCase{
            "AHandedOverBatchIsTheWritersAlone",
            100,
            2000ms,
            {TakeHandOver(false), Add("a", Push::kQueued), Take(Took::kTaken, "a"), HandOver(),
             Add("b", Push::kQueued), Take(Took::kBusy), Claim("r", Claimed::kQueued),
             WaitForWork(true), TakeHandOver(true), TakeHandOver(false), Take(Took::kBusy),
             ReleaseOrTakeMore(1, true, "b,r"), ReleaseOrTakeMore(2, false), Take(Took::kEmpty)}},
        // Closed with a batch handed over: the writer still takes it, so that it lets go.
        QueueCase{"AHandOverOutlivesAClose",
                  100,
                  2000ms,
                  {Add("a", Push::kQueued), Take(Took::kTaken, "a"), HandOver(), Close(),
                   WaitForWork(true), TakeHandOver(true), Release(1), WaitForWork(false)}},
        QueueCase{"ABatchStillOutCountsAgainstTheBound",
                  10,
                  0ms,
                  {Add("a", Push::kQueued, 8), Take(Took::kTaken, "a"), Add("b", Push::kQueued, 8),
                   Add("c", Push::kNotDraining, 8)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs a writer thread over `queue` the way a connection does: sleeps until it may take a batch,
// and counts the frames it took.
class Writer {
 public:
  explicit Writer(OutgoingQueue& writing) : queue(writing), thread([this] { Run(); }) {}
  ~Writer() {
    queue.Close();
    thread.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  bool WaitForTaken(int frames) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (taken.load() < frames && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    return taken.load() >= frames;
  }
  int Taken() const { return taken.load(); }

 private:
  void Run() {
    OutgoingFrames batch;
    while (queue.WaitForWork()) {
      if (queue.TakeBatch(batch) != OutgoingQueue::Take::kTaken) continue;
      size_t bytes = 0;
      for (const OutgoingFrame& frame : batch) bytes += frame.Bytes();
      taken += static_cast<int>(batch.size());
      batch.clear();
      queue.Release(bytes);
    }
  }

  OutgoingQueue& queue;
  std::atomic<int> taken{0};
  std::thread thread;
};

TEST(OutgoingQueue, ASleepingWriterIsWokenUnlessTheReaderIsAwake) {
  OutgoingQueue queue(1 << 20, 2s);
  const Writer writer(queue);
  bool wake = false;
  // The writer may not be asleep yet; then it finds the frame before it sleeps.
  ASSERT_EQ(queue.Add(Labelled("a", 1), wake), OutgoingQueue::Push::kQueued);
  if (wake) queue.WakeWriter();
  ASSERT_TRUE(writer.WaitForTaken(1));

  queue.BeginAwake();
  wake = false;
  ASSERT_EQ(queue.Add(Labelled("b", 1), wake), OutgoingQueue::Push::kQueued);
  EXPECT_FALSE(wake) << "the awake reader writes it itself";
  queue.WakeWriter();  // a stray wake-up, as the waker may give
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(writer.Taken(), 1) << "the writer leaves the socket to the awake reader";
  EXPECT_TRUE(queue.WaitingNow());
  queue.EndAwake();
  EXPECT_TRUE(writer.WaitForTaken(2)) << "what the reader left goes to the writer";
}

// A command posted with its answer: the answer is a label.
struct PostedLabel final : SpareCommand {
  PostedLabel(std::string text, int& endCount) : label(std::move(text)), ends(endCount) {}
  ~PostedLabel() override { ++ends; }
  void MoveFrameInto(OutgoingFrame& frame) noexcept override {
    frame.framed = std::move(label);
    frame.isResponse = true;
  }
  std::string label;
  int& ends;
};

// Answers the host posts while the reader is awake and frames queued the ordinary way go out in
// the order they were given; a posted answer's command becomes its tool's spare, and a close
// frees what was posted and refuses the rest.
TEST(OutgoingQueue, PostedAnswersGoOutInTheOrderTheyWereGivenWithTheFramesQueuedBesideThem) {
  int ended = 0;
  InboundBudget budget(1 << 20);
  budget.OpenSpares();
  OutgoingQueue queue(1 << 20, 2s, &budget);
  const auto post = [&](const char* label) {
    auto* answer = new PostedLabel(label, ended);
    if (budget.PostAnswer(answer)) return true;
    delete answer;
    return false;
  };
  bool wake = false;
  OutgoingFrames batch;

  EXPECT_FALSE(post("x")) << "posted while the reader sleeps";
  ASSERT_EQ(queue.Add(Labelled("a", 1), wake), OutgoingQueue::Push::kQueued);
  queue.BeginAwake();
  ASSERT_TRUE(post("b"));
  ASSERT_TRUE(post("c"));
  EXPECT_TRUE(queue.WaitingNow());
  ASSERT_EQ(queue.Add(Labelled("d", 1), wake), OutgoingQueue::Push::kQueued);
  ASSERT_TRUE(post("e"));
  ASSERT_EQ(queue.TakeBatch(batch), OutgoingQueue::Take::kTaken);
  EXPECT_EQ(Labels(batch), "a,b,c,d,e");
  batch.clear();
  queue.Release(0);

  ASSERT_TRUE(post("f"));
  queue.EndAwake();
  EXPECT_FALSE(post("y")) << "posted after the awake wait ended";
  ASSERT_EQ(queue.Add(Labelled("g", 1), wake), OutgoingQueue::Push::kQueued);
  ASSERT_EQ(queue.TakeBatch(batch), OutgoingQueue::Take::kTaken);
  EXPECT_EQ(Labels(batch), "f,g") << "the end of the awake wait took in what was posted";
  batch.clear();
  queue.Release(0);

  int spares = 0;
  SpareCommand* kept = budget.TakeSpares();
  for (SpareCommand* spare = kept; spare != nullptr; spare = spare->NextSpare()) ++spares;
  EXPECT_EQ(spares, 4) << "each answer taken in left its command to the tool's reader";
  budget.ReturnSpares(0, kept);
  EXPECT_EQ(ended, 2) << "only the refused posts were freed";

  queue.BeginAwake();
  ASSERT_TRUE(post("h"));
  queue.Close();
  EXPECT_EQ(ended, 3) << "the close freed what was posted";
  queue.BeginAwake();
  EXPECT_FALSE(post("z")) << "posted after the close";
  budget.CloseSpares();
  EXPECT_EQ(ended, 8) << "the refused post after the close, and the four spares";
}

// Writes one frame the slow way, header and payload in two calls with a pause between them: two
// threads writing at once would interleave their frames on the wire.
bool WriteInTwoCalls(SocketHandle fd, const std::string& payload) {
  const FrameHeader header = EncodeFrameHeader(payload.size());
  if (!SendEverything(fd, std::string_view(header.data(), header.size()))) return false;
  std::this_thread::sleep_for(20us);
  return SendEverything(fd, payload);
}

bool ReadExactly(SocketHandle fd, char* into, size_t length) {
  size_t done = 0;
  while (done < length) {
    const std::ptrdiff_t n = ReceiveSome(fd, into + done, length - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The reader's replies and the host's answers race for one socket: every frame arrives whole, and
// each side's frames in the order it gave them.
TEST(OutgoingQueue, RacingReaderAndWriterWriteWholeFramesInOrder) {
  SocketHandle fds[2];
  ASSERT_TRUE(StreamPair(fds));
  SetReceiveTimeout(fds[1], 10s);
  constexpr int kEach = 300;
  OutgoingQueue queue(size_t{64} << 20, 60s);

  std::thread writer([&] {
    OutgoingFrames batch;
    while (queue.WaitForWork()) {
      if (queue.TakeBatch(batch) != OutgoingQueue::Take::kTaken) continue;
      size_t bytes = 0;
      for (const OutgoingFrame& frame : batch) {
        bytes += frame.Bytes();
        WriteInTwoCalls(fds[0], frame.framed);
      }
      batch.clear();
      queue.Release(bytes);
    }
  });
  std::thread host([&] {
    for (int i = 0; i < kEach; ++i) {
      bool wake = false;
      OutgoingFrame frame;
      frame.framed = "h" + std::to_string(i) + std::string(static_cast<size_t>(i % 7) * 500, '.');
      queue.Add(std::move(frame), wake);
      if (wake) queue.WakeWriter();
    }
  });
  std::thread reader([&] {
    for (int i = 0; i < kEach; ++i) {
      std::string reply = "r" + std::to_string(i) + std::string(static_cast<size_t>(i % 5), '.');
      // Claimed: this thread holds the socket, as the reader does for its own replies.
      if (queue.ClaimOrQueue(reply) == OutgoingQueue::Claim::kClaimed) {
        WriteInTwoCalls(fds[0], reply);
        queue.Release(0);
      }
    }
  });

  int nextHost = 0;
  int nextReply = 0;
  const auto readAll = [&] {
    for (int i = 0; i < 2 * kEach; ++i) {
      FrameHeader header;
      if (!ReadExactly(fds[1], header.data(), header.size())) return false;
      const uint64_t length = DecodeFrameHeader(header);
      if (length >= 10000u) return false;  // a header out of place: two writers at once
      std::string payload(length, '\0');
      if (!ReadExactly(fds[1], payload.data(), payload.size())) return false;
      const std::string label = payload.substr(0, payload.find('.'));
      const std::string expected =
          label[0] == 'h' ? "h" + std::to_string(nextHost++) : "r" + std::to_string(nextReply++);
      if (label != expected) return false;
    }
    return true;
  };
  const bool whole = readAll();
  EXPECT_TRUE(whole) << "after " << nextHost << " answers and " << nextReply << " replies";
  // Unblocks the writing threads if the reading stopped early.
  if (!whole) ShutdownBoth(fds[1]);
  host.join();
  reader.join();
  queue.Close();
  writer.join();
  EXPECT_EQ(nextHost, kEach);
  EXPECT_EQ(nextReply, kEach);
  CloseSocket(fds[0]);
  CloseSocket(fds[1]);
}

}  // namespace
}  // namespace quorvane
