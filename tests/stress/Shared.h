// State the host process and the tools process share (one anonymous shared mapping made before the
// fork), and the books each process keeps of what went wrong.
//
// The tools live in a process of their own so that the host process holds nothing but the bridge
// and the host's few fixed threads: its descriptors and threads can then be compared with a
// baseline after every stop, exactly.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace quorvane::stress {

inline constexpr size_t kBroadcastRing = size_t{1} << 16;

// What the host knows about one broadcast, for the tools' gap checks.
enum BroadcastFate : uint64_t {
  kFateUnknown = 0,
  kFateSure = 1,     // queued while the bridge ran the whole time: every eligible tool gets it
  kFateRefused = 2,  // over the frame limit: nobody may get it
};

struct Shared {
  // Odd while the bridge is stopping or stopped; the controller raises it before every stop and
  // again once the next start has published `port` and `frameLimit` (a sequence lock).
  std::atomic<uint64_t> epoch{1};
  std::atomic<int> port{0};
  std::atomic<int> frameLimit{0};
  std::atomic<bool> finish{false};  // tools wind down, answer-waiting included
  // Raised by the controller from just after a pause until just before the resume; the generation
  // counts the pauses, so a tool knows whether the one it saw has lasted.
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> pauses{0};

  // Broadcasts: `started` counts NotifyAll calls begun (the seq of a broadcast is the count
  // after its own increment); ring[seq % size] holds seq * 4 + its fate once known.
  std::atomic<uint64_t> broadcastsStarted{0};
  std::atomic<uint64_t> broadcastsDone{0};
  std::atomic<uint64_t> ring[kBroadcastRing];

  // The tools' totals, for the closing line.
  std::atomic<uint64_t> commandsSent{0};
  std::atomic<uint64_t> commandsChecked{0};  // answered exactly as expected
  std::atomic<uint64_t> commandsExcused{0};  // in flight when a stop, or the tool itself, ended it
  std::atomic<uint64_t> connections{0};
  std::atomic<uint64_t> broadcastsReceived{0};
  std::atomic<uint64_t> pongs{0};
  std::atomic<uint64_t> nativeAnswers{0};
  std::atomic<uint64_t> overflowReplaced{0};   // a response the id pushed over the limit, replaced
  std::atomic<uint64_t> overflowIdLeftOut{0};  // ... by the error that cannot carry the id either
  std::atomic<uint64_t> burstsAnswered{0};     // bursts of large answers drained by a reading tool
  std::atomic<uint64_t> pongsBudgetFull{0};    // pongs during a pause, behind a full budget
  std::atomic<uint64_t> halfCloseAnswered{0};
  std::atomic<uint64_t> halfCloseCut{0};
  std::atomic<uint64_t> slowDropped{0};
  std::atomic<uint64_t> behindDropped{0};  // a fast reader dropped that may have been behind
  std::atomic<uint64_t> badLengthClosed{0};
  std::atomic<uint64_t> toolViolations{0};

  BroadcastFate FateOf(uint64_t seq) const {
    const uint64_t entry = ring[seq % kBroadcastRing].load();
    if (entry / 4 != seq) return kFateUnknown;
    return static_cast<BroadcastFate>(entry % 4);
  }
  void SetFate(uint64_t seq, BroadcastFate fate) {
    ring[seq % kBroadcastRing].store(seq * 4 + fate);
  }
};

// Prints one line on standard output in a single write.
void Say(const std::string& line);

// Maps a zeroed Shared into memory that a fork shares; nullptr on failure.
Shared* CreateShared();

// A process's violations: every one is counted, the first few of each kind are printed.
class Books {
 public:
  explicit Books(const char* name) : side(name) {}
  void Violation(const std::string& kind, const std::string& detail);
  uint64_t Total() const { return total.load(); }
  void PrintSummary();

 private:
  const char* side;
  std::atomic<uint64_t> total{0};
  std::mutex mutex;
  std::map<std::string, uint64_t> byKind;
};

}  // namespace quorvane::stress
