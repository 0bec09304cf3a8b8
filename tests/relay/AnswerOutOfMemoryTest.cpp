// Running out of memory on the host's thread while it hands in an answer: the result must say what
// happened to the answer. Allocations of one chosen size fail on demand, on the arming thread only.
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "support/BridgeTest.h"

namespace {

thread_local size_t failNextOfSize = 0;

}  // namespace

void* operator new(size_t size) {
  if (failNextOfSize != 0 && size == failNextOfSize) {
    failNextOfSize = 0;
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

// The first answer of a run for a sleeping writer hands that writer to the waker, in a list that
// grows then: one pointer pair, 16 bytes. Without memory for it the answer, queued already, must
// still count as accepted and still reach its tool.
TEST_F(BridgeTest, AnAnswerQueuedWhenItsWakeUpFindsNoMemoryIsAcceptedAndDelivered) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("c"));
  const auto command = BeginNextCommand();
  ASSERT_TRUE(command);
  std::this_thread::sleep_for(100ms);  // the reader has stopped waiting awake; the writer sleeps
  const std::string answer(100, 'a');
  failNextOfSize = sizeof(std::shared_ptr<int>);
  const int accepted = QRV_EnqueueResponse(command->id, answer.data(), 100);
  const bool armed = failNextOfSize != 0;
  failNextOfSize = 0;
  ASSERT_FALSE(armed) << "no allocation of that size was made: the test no longer reaches it";
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(client->ReadFrame(), answer);
}

}  // namespace
}  // namespace quorvane::test
