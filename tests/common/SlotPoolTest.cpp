// The pool of line-aligned slots on its own: slots are distinct, aligned and packed from the first
// chunk on, chunks go back once empty (one is kept), and threads that take and give at once lose
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "common/SlotPool.h"

namespace quorvane::test {
namespace {

TEST(SlotPool, SlotsAreAlignedDistinctAndChunksGoBackOnceEmptyButOne) {
  SlotPool pool(100, 4096);  // 128-byte slots, 32 in a chunk
  ASSERT_EQ(pool.SlotBytes(), 128u);
  std::vector<void*> taken;
  for (int i = 0; i < 70; ++i) {
    void* slot = pool.Take();
    ASSERT_EQ(reinterpret_cast<uintptr_t>(slot) % 64, 0u);
    std::memset(slot, i, pool.SlotBytes());  // the whole slot is usable
    taken.push_back(slot);
  }
  EXPECT_EQ(std::set<void*>(taken.begin(), taken.end()).size(), taken.size());
  EXPECT_EQ(pool.ChunkCount(), 3u);
  // A slot given back is the next one taken: the slots in use stay packed.
  void* const given = taken[5];
  pool.Give(given);
  EXPECT_EQ(pool.Take(), given);
  for (void* slot : taken) pool.Give(slot);
  EXPECT_EQ(pool.ChunkCount(), 1u) << "every empty chunk but one goes back";
  pool.Give(nullptr);
  // The kept chunk serves again.
  void* again = pool.Take();
  EXPECT_EQ(pool.ChunkCount(), 1u);
  pool.Give(again);
}

TEST(SlotPool, ThreadsTakingAndGivingAtOnceNeverShareASlot) {
  SlotPool pool(64, 4096);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<unsigned char*> mine;
      for (int round = 0; round < kRounds; ++round) {
        // Up to 80 held at a time, more than a chunk holds, so chunks come and go.
        if (mine.size() < 80 && (round / 100) % 2 == 0) {
          auto* slot = static_cast<unsigned char*>(pool.Take());
          std::memset(slot, t + 1, pool.SlotBytes());
          mine.push_back(slot);
        } else if (!mine.empty()) {
          unsigned char* slot = mine.back();
          mine.pop_back();
          const bool intact = std::all_of(slot, slot + pool.SlotBytes(),
                                          [t](unsigned char b) { return b == t + 1; });
          if (!intact) ++failures[static_cast<size_t>(t)];
          pool.Give(slot);
        }
      }
      for (unsigned char* slot : mine) pool.Give(slot);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << t;
  EXPECT_LE(pool.ChunkCount(), 1u);
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a slot given back is out of bounds until it is taken again: a command
// used after its last owner let it go is reported, not silently read from its successor's slot.
TEST(SlotPoolDeathTest, ATouchOfASlotGivenBackIsReportedUnderAddressSanitizer) {
  SlotPool pool(100, 4096);
  auto* slot = static_cast<volatile char*>(pool.Take());
  slot[50] = 1;
  pool.Give(const_cast<char*>(slot));
  EXPECT_DEATH(slot[50] = 2, "use-after-poison");
}
#endif

}  // namespace
}  // namespace quorvane::test
