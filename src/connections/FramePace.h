#pragma once

#include <chrono>
#include <optional>

namespace quorvane {

// When the next burst of answers is due, for a host that answers once per editor frame: the
// answers of a frame come together, and the frames at a steady pace. The pace counts as steady
// once the last two gaps between bursts differ by no more than kJitter, and lie between kShortest
// (a host that answers more often keeps the waker awake anyway) and kLongest (an editor that is
// not in front throttles its frames, and a wait that long saves nothing worth a wrong guess).
// Owned by one thread.
class FramePace {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kShortest = std::chrono::milliseconds(5);
  static constexpr Clock::duration kLongest = std::chrono::milliseconds(250);
  static constexpr Clock::duration kJitter = std::chrono::milliseconds(1);

  void BurstBegan(Clock::time_point at) {
    if (bursts > 0) {
      previousGap = gap;
      gap = at - last;
    }
    last = at;
    if (bursts < 3) ++bursts;
  }

  std::optional<Clock::time_point> NextDue() const {
    if (bursts < 3 || gap < kShortest || gap > kLongest) return std::nullopt;
    const Clock::duration drift = gap > previousGap ? gap - previousGap : previousGap - gap;
    if (drift > kJitter) return std::nullopt;
    return last + gap;
  }

 private:
  Clock::time_point last{};
  Clock::duration gap{};
  Clock::duration previousGap{};
  int bursts = 0;  // counted up to the three that two gaps need
};

}  // namespace quorvane
