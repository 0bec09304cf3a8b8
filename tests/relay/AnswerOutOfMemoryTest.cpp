// Running out of memory on the host's thread while it hands in an answer: the result must say what
// happened to the answer. Allocations fail on demand, on the arming thread only.
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace quorvane::test
