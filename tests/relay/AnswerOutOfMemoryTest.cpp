// Running out of memory on the host's thread while it hands in an answer: the result must say what
// happened to the answer. Allocations fail on demand, on the arming thread only.
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "relay/CommandQueue.h"
#include "support/BridgeTest.h"

namespace {

thread_local bool refuseEvery = false;  // every allocation of this thread fails
thread_local int refused = 0;

}  // namespace

void* operator new(size_t size) {
  if (refuseEvery) {
    ++refused;
    throw std::bad_alloc();
  }
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
// The replaced operator new allocates with malloc, so free is its match; GCC cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
#pragma GCC diagnostic pop

namespace quorvane::test {
namespace {

// Answering a tool whose reader has gone to sleep, with no memory to be had on the host's thread:
// an answer that fits in its command costs that thread no allocation at all, and so is accepted
// and reaches its tool.
TEST_F(BridgeTest, AnAnswerGivenWithNoMemoryOnTheHostsThreadIsAcceptedAndDelivered) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(std::string(200, 'c')));
  const auto fits = BeginNextCommand();
  ASSERT_TRUE(fits);
  std::this_thread::sleep_for(100ms);  // the reader has stopped waiting awake; the writer sleeps

  const std::string shortAnswer(100, 'a');
  refuseEvery = true;
  const int shortAccepted = QRV_EnqueueResponse(fits->id, shortAnswer.data(), 100);
  const int shortRefused = refused;
  refuseEvery = false;
  EXPECT_EQ(shortAccepted, 1);
  EXPECT_EQ(shortRefused, 0) << "the host's thread allocated for an answer that fits its command";
  EXPECT_EQ(client->ReadFrame(), shortAnswer);
}

// With no carrier to take an answer (a run ending), a short answer kept inside its command must
// come out of it on the host's thread: into the command's own buffer when that has the room, with
// no allocation, else into a new one; either way with the route, and the command let go. (Buffers
// come from malloc, which this file does not make fail: the case with no memory at all is not
// played here.)
TEST(AnswerWithoutCarrier, AShortAnswerComesOutOfItsCommandWithItsRoute) {
  struct Case {
    const char* name;
    size_t commandBytes;
    size_t answerBytes;
  };
  const Case cases[] = {
      {"fits the command's buffer", 100, 60},
      {"longer than the command", 10, 150},
  };
  auto budget = std::make_shared<InboundBudget>(size_t{1} << 20);
  CommandQueue queue;
  uint64_t id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ByteBuffer bytes;
    bytes.Reserve(c.commandBytes);
    bytes.Append(std::string(c.commandBytes, 'c'));
    budget->Hold(c.commandBytes);
    PendingRequest route;
    route.sessionId = 7;
    route.clientRequestId = "r" + std::to_string(id);
    queue.Push(id, std::move(bytes), budget, std::move(route));
    char buffer[256];
    uint64_t handed = 0;
    size_t length = 0;
    ASSERT_EQ(queue.TryHandOut(buffer, sizeof buffer, handed, length), CommandQueue::HandOut::Done);
    ASSERT_TRUE(queue.TryBegin(id));

    const std::string answer(c.answerBytes, 'a');
    CommandQueue::Route to;
    ByteBuffer into;
    refuseEvery = true;
    const CommandQueue::Answered answered = queue.Answer(id, to, into, answer, nullptr);
    const int refusedNow = refused;
    refuseEvery = false;
    refused = 0;
    EXPECT_EQ(answered, CommandQueue::Answered::Done);
    EXPECT_EQ(refusedNow, 0);
    EXPECT_EQ(to.sessionId, 7u);
    EXPECT_EQ(to.clientRequestId, "r" + std::to_string(id));
    EXPECT_EQ(std::string(into.View()), answer);
    EXPECT_EQ(queue.Size(), 0u);
  }
  EXPECT_TRUE(budget->HasRoom());
}

}  // namespace
}  // namespace quorvane::test
