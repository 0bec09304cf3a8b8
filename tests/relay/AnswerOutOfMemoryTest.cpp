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

// Byte buffers grow with realloc. Replacing it works only where the C library lets a program
// replace its allocator's entry points and no sanitizer has replaced them first.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QRV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QRV_SANITIZED 1
#endif
#if defined(__GLIBC__) && !defined(QRV_SANITIZED)
#define QRV_REFUSES_BUFFERS 1
namespace {
thread_local bool refuseBuffers = false;  // every buffer this thread grows fails to grow
}  // namespace
extern "C" void* __libc_realloc(void* block, size_t size);  // NOLINT(bugprone-reserved-identifier)
extern "C" void* realloc(void* block, size_t size) noexcept {
  if (refuseBuffers && size > 0) {
    ++refused;
    return nullptr;
  }
  return __libc_realloc(block, size);
}
#endif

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
// no allocation, else into a new one; either way with the route, and the command let go. With no
// memory for that new one the answer is lost, and says so, so that its tool can be told: its
// command is let go all the same, and the tool's budget with it.
TEST(AnswerWithoutCarrier, AShortAnswerComesOutOfItsCommandWithItsRoute) {
  struct Case {
    const char* name;
    size_t commandBytes;
    size_t answerBytes;
    bool noMemory;
    CommandQueue::Answered expected;
  };
  const Case cases[] = {
      {"fits the command's buffer", 100, 60, false, CommandQueue::Answered::Done},
      {"longer than the command", 10, 150, false, CommandQueue::Answered::Done},
      {"longer than the command, with no memory", 10, 150, true, CommandQueue::Answered::Lost},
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
#if defined(QRV_REFUSES_BUFFERS)
    refuseBuffers = c.noMemory;
#else
    if (c.noMemory) {
      // Still answered, so that the queue is empty for the next case; nothing is checked.
      queue.Answer(id, to, into, answer, nullptr);
      continue;
    }
#endif
    refuseEvery = true;
    const CommandQueue::Answered answered = queue.Answer(id, to, into, answer, nullptr);
    const int refusedNow = refused;
    refuseEvery = false;
#if defined(QRV_REFUSES_BUFFERS)
    refuseBuffers = false;
#endif
    refused = 0;
    EXPECT_EQ(answered, c.expected);
    // The buffer that could not grow is the only allocation tried.
    EXPECT_EQ(refusedNow, c.noMemory ? 1 : 0);
    EXPECT_EQ(to.sessionId, 7u);
    EXPECT_EQ(to.clientRequestId, "r" + std::to_string(id));
    if (!c.noMemory) {
      EXPECT_EQ(std::string(into.View()), answer);
    }
    EXPECT_EQ(queue.Size(), 0u);
  }
  EXPECT_TRUE(budget->HasRoom());
}

}  // namespace
}  // namespace quorvane::test
