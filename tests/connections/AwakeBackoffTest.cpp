// When a reader waits awake for answers: a single miss skips one wait, a run of misses or a miss
// among many awake readers the bound, and one answered wait forgives them, so a host held up once
// costs a single skipped wait.
#include <gtest/gtest.h>

#include <vector>

#include "connections/AwakeBackoff.h"

namespace quorvane::test {
namespace {

// The waits skipped after the last outcome, counted by trying until one may wait.
int Skipped(AwakeBackoff& backoff) {
  int skipped = 0;
  while (!backoff.TryNow() && skipped <= 2 * AwakeBackoff::kMaxSkipped) ++skipped;
  return skipped;
}

TEST(AwakeBackoff, ASingleMissSkipsOneWaitARunOfMissesOrACrowdTheBoundAndAnAnswerForgivesThem) {
  AwakeBackoff backoff;
  EXPECT_TRUE(backoff.TryNow());
  EXPECT_FALSE(backoff.Skipping());

  enum Outcome { kAnswered, kMissed, kMissedInACrowd };
  struct Step {
    Outcome outcome;
    int skipped;  // the waits it skips afterwards
  };
  const std::vector<Step> steps = {
      {kMissed, 1},          {kMissed, 32},  {kMissed, 32}, {kAnswered, 0}, {kMissed, 1},
      {kAnswered, 0},        {kAnswered, 0}, {kMissed, 1},  {kMissed, 32},  {kAnswered, 0},
      {kMissedInACrowd, 32}, {kAnswered, 0}, {kMissed, 1},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].outcome == kAnswered) {
      backoff.Answered();
    } else {
      backoff.Unanswered(steps[i].outcome == kMissedInACrowd);
    }
    EXPECT_EQ(backoff.Skipping(), steps[i].skipped > 0) << "step " << i;
    EXPECT_EQ(Skipped(backoff), steps[i].skipped) << "step " << i;
    EXPECT_FALSE(backoff.Skipping()) << "step " << i;
  }
}

}  // namespace
}  // namespace quorvane::test
