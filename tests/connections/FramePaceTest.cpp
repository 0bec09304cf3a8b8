// When the waker expects the next burst of answers: only after two gaps between bursts that agree
// within the jitter and lie within the bounds of an editor's frames.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "connections/FramePace.h"

namespace quorvane::test {
namespace {

using namespace std::chrono_literals;

TEST(FramePace, ABurstIsDueOneGapOnOnlyOnceTwoGapsAgreeWithinTheBounds) {
  struct Case {
    const char* what;
    std::vector<std::chrono::microseconds> bursts;  // since the first
    std::optional<std::chrono::microseconds> due;
  };
  const std::vector<Case> cases = {
      {"no burst", {}, std::nullopt},
      {"one gap", {0us, 16000us}, std::nullopt},
      {"a steady pace", {0us, 16000us, 32000us}, 48000us},
      {"within the jitter", {0us, 16000us, 32900us}, 32900us + 16900us},
      {"past the jitter", {0us, 16000us, 33500us}, std::nullopt},
      {"faster than a frame", {0us, 3000us, 6000us}, std::nullopt},
      {"slower than a throttled editor", {0us, 300000us, 600000us}, std::nullopt},
      {"a pace that changed", {0us, 16000us, 40000us, 56000us, 72000us}, 88000us},
      {"a pace lost", {0us, 16000us, 32000us, 48000us, 90000us}, std::nullopt},
  };
  const auto start = FramePace::Clock::now();
  for (const Case& c : cases) {
    FramePace pace;
    for (const auto at : c.bursts) pace.BurstBegan(start + at);
    const std::optional<FramePace::Clock::time_point> due = pace.NextDue();
    ASSERT_EQ(due.has_value(), c.due.has_value()) << c.what;
    if (due) {
      EXPECT_EQ(*due - start, *c.due) << c.what;
    }
  }
}

}  // namespace
}  // namespace quorvane::test
