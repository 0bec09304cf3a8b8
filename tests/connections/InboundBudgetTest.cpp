// A tool's inbound budget on its own: the release that makes room wakes a reader waiting for it,
// however the two threads interleave, and releases never take the count below nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connections/InboundBudget.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

TEST(InboundBudget, AReleaseThatMakesRoomWakesTheWaitingReaderHoweverTheyInterleave) {
  constexpr size_t kLimit = 100;
  constexpr int kRounds = 2000;
  InboundBudget budget(kLimit);
  std::atomic<int> started{0};
  std::atomic<int> woken{0};
  std::atomic<bool> giveUp{false};
  std::thread reader([&] {
    for (int round = 1; round <= kRounds; ++round) {
      while (started.load() < round && !giveUp.load()) std::this_thread::yield();
      budget.WaitForRoom([&] { return giveUp.load(); });
      if (giveUp.load()) return;
      woken.store(round);
    }
  });
  for (int round = 1; round <= kRounds; ++round) {
    budget.Hold(kLimit + 1);
    started.store(round);
    // The release lands anywhere from before the reader looks to after it sleeps.
    for (volatile int i = 0; i < (round * 37) % 2000; ++i) {
    }
    if (round % 7 == 0) std::this_thread::yield();
    budget.Release(kLimit + 1);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (woken.load() < round && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (woken.load() < round) {
      giveUp.store(true);
      budget.Wake();
      reader.join();
      FAIL() << "the reader slept through the release of round " << round;
    }
  }
  reader.join();
}

TEST(InboundBudget, ReleasingMoreThanIsHeldLeavesNothingHeld) {
  InboundBudget budget(100);
  budget.Hold(10);
  budget.Release(20);
  budget.Hold(100);
  EXPECT_TRUE(budget.HasRoom()) << "the 10 bytes too many must not have been taken off later holds";
  budget.Hold(1);
  EXPECT_FALSE(budget.HasRoom());
}

}  // namespace
}  // namespace quorvane::test
