// A tool's inbound budget on its own: the release that makes room wakes a reader waiting for it,
// however the two threads interleave, releases never take the count below nothing, and the spares
// it keeps for its reader are bounded and freed once closed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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

// A spare that counts its own end, so a test sees who freed it and that nothing leaks.
struct CountedSpare final : SpareCommand {
  explicit CountedSpare(int& ended) : ends(ended) {}
  ~CountedSpare() override { ++ends; }
  int& ends;
};

// The tool's spares: kept only while open and up to the bound, handed back newest first, and
// freed by the close or, after it, by whoever hands them back.
TEST(InboundBudgetSpares, AreKeptWhileOpenWithinTheBoundAndFreedOnceClosed) {
  int ended = 0;
  InboundBudget budget(100);
  CountedSpare early(ended);
  EXPECT_FALSE(budget.KeepSpare(&early)) << "kept before its connection opened the spares";

  budget.OpenSpares();
  std::vector<CountedSpare*> made;
  for (int i = 0; i < InboundBudget::kSparesKept; ++i) {
    made.push_back(new CountedSpare(ended));
    ASSERT_TRUE(budget.KeepSpare(made.back())) << i;
  }
  CountedSpare beyond(ended);
  EXPECT_FALSE(budget.KeepSpare(&beyond)) << "more kept than the bound";

  SpareCommand* taken = budget.TakeSpares();
  ASSERT_EQ(taken, made.back()) << "the newest first";
  EXPECT_EQ(budget.TakeSpares(), nullptr) << "taken whole";
  // Two used again (and freed here, as their new owner would), the rest handed back.
  SpareCommand* rest = taken->NextSpare()->NextSpare();
  delete taken->NextSpare();
  delete taken;
  budget.ReturnSpares(2, rest);
  EXPECT_TRUE(budget.KeepSpare(new CountedSpare(ended))) << "the two used again made room";

  budget.CloseSpares();
  EXPECT_EQ(ended, InboundBudget::kSparesKept + 1);
  EXPECT_FALSE(budget.KeepSpare(&beyond)) << "kept after the close";
  EXPECT_EQ(budget.TakeSpares(), nullptr);

  // Taken before a close and handed back after it: freed by the hand-back.
  InboundBudget other(100);
  other.OpenSpares();
  ASSERT_TRUE(other.KeepSpare(new CountedSpare(ended)));
  SpareCommand* late = other.TakeSpares();
  other.CloseSpares();
  other.ReturnSpares(0, late);
  EXPECT_EQ(ended, InboundBudget::kSparesKept + 2);
}

// Answers posted for the tool's awake reader: refused unless open, taken whole and newest first,
// and refused for good once closed for good.
TEST(InboundBudgetPostedAnswers, AreTakenOnlyWhileOpenAndRefusedForGoodOnceClosed) {
  int ended = 0;
  InboundBudget budget(100);
  CountedSpare a(ended);
  CountedSpare b(ended);
  EXPECT_FALSE(budget.PostAnswer(&a)) << "posted before the reader was awake";
  EXPECT_FALSE(budget.HasPostedAnswers());

  budget.OpenAnswers();
  ASSERT_TRUE(budget.PostAnswer(&a));
  ASSERT_TRUE(budget.PostAnswer(&b));
  EXPECT_TRUE(budget.HasPostedAnswers());
  SpareCommand* taken = budget.TakePostedAnswers();
  ASSERT_EQ(taken, &b) << "the newest first";
  EXPECT_EQ(taken->NextSpare(), &a);
  EXPECT_EQ(budget.TakePostedAnswers(), nullptr) << "taken whole";

  ASSERT_TRUE(budget.PostAnswer(&a));
  EXPECT_EQ(budget.CloseAnswers(false), &a) << "what was posted comes back with the close";
  EXPECT_FALSE(budget.PostAnswer(&b)) << "posted while the reader sleeps";
  EXPECT_EQ(budget.CloseAnswers(false), nullptr);

  budget.OpenAnswers();
  ASSERT_TRUE(budget.PostAnswer(&b)) << "open again for the next awake wait";
  EXPECT_EQ(budget.CloseAnswers(true), &b);
  budget.OpenAnswers();
  EXPECT_FALSE(budget.PostAnswer(&a)) << "posted after the close for good";
  EXPECT_FALSE(budget.HasPostedAnswers());
  EXPECT_EQ(ended, 0) << "a budget frees nothing that was handed back";
}

// While answers of the tool are being carried, no later one is posted past them.
TEST(InboundBudgetPostedAnswers, AreRefusedWhileAnswersAreBeingCarried) {
  int ended = 0;
  InboundBudget budget(100);
  CountedSpare a(ended);
  budget.OpenAnswers();
  budget.BeginCarry();
  budget.BeginCarry();
  EXPECT_FALSE(budget.PostAnswer(&a)) << "posted while two are carried";
  budget.EndCarry();
  EXPECT_FALSE(budget.PostAnswer(&a)) << "posted while one is carried";
  budget.EndCarry();
  EXPECT_FALSE(budget.Carrying());
  ASSERT_TRUE(budget.PostAnswer(&a)) << "refused once none is carried";
  EXPECT_EQ(budget.TakePostedAnswers(), &a);
}

}  // namespace
}  // namespace quorvane::test
