#pragma once

namespace quorvane {

// Whether a tool's reader waits awake for the answers to what it has just handed on, spinning for
// a few microseconds, or leaves them to the waker. A miss (an awake wait that went unanswered)
// right after an answered wait skips the wait of one receive only, while cores are to spare; a
// second miss in a row, or a miss while many readers wait awake, skips kMaxSkipped. A host held up
// once (preempted, say) then loses one awake wait instead of a run of them, and every answer to a
// reader that is not awake costs the host's thread the waker's wake-up. A host that is slow for a
// while (one that answers once per editor frame, or one with more tools than it answers within the
// wait) costs a miss per kMaxSkipped receives, as misses come in runs there, and a machine whose
// cores are taken by spinning readers gets no more of them.
class AwakeBackoff {
 public:
  static constexpr int kMaxSkipped = 32;

  // Whether this receive may wait awake; a skipped wait is counted off.
  bool TryNow() {
    if (skipping == 0) return true;
    --skipping;
    return false;
  }
  bool Skipping() const { return skipping > 0; }
  void Answered() { nextSkip = 1; }
  // `crowded`: many other readers wait awake now.
  void Unanswered(bool crowded) {
    skipping = crowded ? kMaxSkipped : nextSkip;
    nextSkip = kMaxSkipped;
  }

 private:
  int skipping = 0;  // waits left to skip
  int nextSkip = 1;  // after the next miss
};

}  // namespace quorvane
