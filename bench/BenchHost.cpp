// quorvane-bench-host: plays the editor for the benchmark. Loads the library with dlopen, starts
// the bridge on a port the system chooses and answers every command with its own payload, so a
// tool receives exactly the bytes it sent (the bridge writes the command's own "request_id" back
// into place). Polls in a tight loop, or every --poll-ms milliseconds like an editor frame, taking
// everything queued at each poll. With --time-exports 1 it also sums its own thread's time inside
// the three exports of each command, which a tool reads with kExportTimeQuery. Prints "ready on
// port N" and serves until SIGTERM or SIGINT.
//
//   quorvane-bench-host --library PATH [--poll-ms N] [--max-frame-bytes N] [--time-exports 1]
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "quorvane/quorvane.h"

namespace {

using namespace quorvane::bench;

volatile std::sig_atomic_t gStop = 0;
void OnStop(int) { gStop = 1; }

extern "C" void IgnoreLog(int, const char*) {}

struct Api {
  decltype(&QRV_StartBridge) StartBridge = nullptr;
  decltype(&QRV_Stop) Stop = nullptr;
  decltype(&QRV_GetConnectionCount) GetConnectionCount = nullptr;
  decltype(&QRV_TryDequeueCommand) TryDequeueCommand = nullptr;
  decltype(&QRV_TryBeginCommand) TryBeginCommand = nullptr;
  decltype(&QRV_EnqueueResponse) EnqueueResponse = nullptr;
  decltype(&Log_SetCallback) SetLogCallback = nullptr;
};

template <typename Function>
bool Resolve(void* handle, const char* name, Function& slot) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    std::fprintf(stderr, "quorvane-bench-host: the library lacks %s\n", name);
    return false;
  }
  std::memcpy(&slot, &symbol, sizeof slot);
  return true;
}

bool Load(const char* path, Api& api) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror's text is per thread in glibc; the host loads the library before it starts threads.
    std::fprintf(stderr, "quorvane-bench-host: cannot load %s: %s\n", path,
                 dlerror());  // NOLINT(concurrency-mt-unsafe)
    return false;
  }
  return Resolve(handle, "QRV_StartBridge", api.StartBridge) &&
         Resolve(handle, "QRV_Stop", api.Stop) &&
         Resolve(handle, "QRV_GetConnectionCount", api.GetConnectionCount) &&
         Resolve(handle, "QRV_TryDequeueCommand", api.TryDequeueCommand) &&
         Resolve(handle, "QRV_TryBeginCommand", api.TryBeginCommand) &&
         Resolve(handle, "QRV_EnqueueResponse", api.EnqueueResponse) &&
         Resolve(handle, "Log_SetCallback", api.SetLogCallback);
}

// The host thread's time inside the three exports that relay a command, for the commands that
// were there to take: a poll of an empty queue is the editor's idle loop, not a command's cost.
// Two rulers, in turns of a few polls each, summed apart:
// - The thread's own CPU time (CLOCK_THREAD_CPUTIME_ID) over each poll that took a command: read
//   before the poll's first call and after its last, which is the empty look that ends it, so
//   everything the thread did for the poll's commands is inside. A reading is a system call that
//   takes the run queue's lock and costs about as much as what it measures (more than half a
//   microsecond on a KVM guest), and a system call between the exports slows them (it leaves the
//   caches and branch predictors colder): read once per poll, not around every call, the ruler
//   stays out of the way, and one back-to-back reading's cost, sampled all through the run, is
//   taken off each poll. What the host does between the exports (comparing the command with its
//   two queries) and that last empty look are counted in: a bound from above, with no split.
// - The monotonic clock (a read of the processor's clock, tens of nanoseconds) around each call,
//   less one back-to-back reading per interval, and no system call inside the turn: the thread's
//   context-switch counts (getrusage) are read before the turn's first poll and after its last,
//   and a turn in which the thread was switched out is left out (and its commands counted). Wall
//   time inside calls the thread was not switched out of is at least its CPU time there: this
//   bounds the same CPU time from above, and splits it by export.
class ExportClock {
 public:
  ExportClock() {
    Calibrate(Ruler::kCpu);
    Calibrate(Ruler::kWall);
  }

  enum class Ruler { kCpu, kWall };
  struct Sums {
    uint64_t commands = 0;
    uint64_t intervals = 0;  // per export (wall), or polls (CPU)
    int64_t pollsNs = 0;     // raw sums, readings included: the CPU ruler's whole polls
    int64_t dequeueNs = 0;   // and the wall's calls
    int64_t beginNs = 0;
    int64_t enqueueNs = 0;
    int64_t readingsNs = 0;  // back-to-back readings, for the correction
    uint64_t readings = 0;
    int64_t fastestReadingNs = INT64_MAX;

    // `total` less one mean reading per interval.
    int64_t Net(int64_t total) const {
      return total - static_cast<int64_t>(static_cast<double>(intervals) * MeanReadingNs());
    }
    double MeanReadingNs() const {
      return readings == 0 ? 0.0 : static_cast<double>(readingsNs) / static_cast<double>(readings);
    }
    void Add(const Sums& more) {
      commands += more.commands;
      intervals += more.intervals;
      pollsNs += more.pollsNs;
      dequeueNs += more.dequeueNs;
      beginNs += more.beginNs;
      enqueueNs += more.enqueueNs;
    }
  };

  static int64_t Now(Ruler ruler) {
    timespec now{};
    clock_gettime(ruler == Ruler::kCpu ? CLOCK_THREAD_CPUTIME_ID : CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
  }

  // Whether each call is timed in this turn.
  bool TimesCalls() const { return ruler == Ruler::kWall; }

  void PollBegins() {
    if (ruler == Ruler::kWall) {
      if (polls == 0) switchesAtStart = Switches();
    } else {
      pollCommands = 0;
      uncounted = false;
      pollStart = Now(Ruler::kCpu);
    }
  }
  // A poll that answered one of the benchmark's own queries, whose answers are built from strings,
  // is left out of the CPU ruler's sums.
  void Uncounted() { uncounted = true; }
  void PollEnded() {
    if (ruler == Ruler::kCpu) {
      const int64_t end = Now(Ruler::kCpu);
      if (pollCommands != 0 && !uncounted) {
        turn.commands += pollCommands;
        ++turn.intervals;
        turn.pollsNs += end - pollStart;
      }
    }
    ++polls;
    if (polls < kPollsPerTurn && turn.commands < kCommandsPerTurn) return;
    if (ruler == Ruler::kWall) {
      if (Switches() == switchesAtStart) {
        wall.Add(turn);
      } else {
        switchedOut += turn.commands;
      }
    } else {
      cpu.Add(turn);
    }
    turn = Sums();
    polls = 0;
    Calibrate(ruler);
    ruler = ruler == Ruler::kCpu ? Ruler::kWall : Ruler::kCpu;
  }

  // A command the poll took: its three calls' readings in a wall turn, none in a CPU turn.
  void Count(int64_t start, int64_t dequeued, int64_t begun, int64_t answering, int64_t answered) {
    if (ruler == Ruler::kCpu) {
      ++pollCommands;
      return;
    }
    ++turn.commands;
    ++turn.intervals;
    turn.dequeueNs += dequeued - start;
    turn.beginNs += begun - dequeued;
    turn.enqueueNs += answered - answering;
  }

  Sums cpu;
  Sums wall;
  uint64_t switchedOut = 0;  // commands of the wall's turns left out

 private:
  static constexpr int kPollsPerTurn = 64;
  static constexpr uint64_t kCommandsPerTurn = 16;
  static constexpr int kReadingsPerTurn = 2;

  static long Switches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
  }
  // At the end of a ruler's turn, while its readings are as warm as they were in the turn. A
  // reading the thread was interrupted or switched out in is many times the fastest and is left
  // out: one of those in a run of short polls would outweigh every reading taken.
  void Calibrate(Ruler of) {
    Sums& sums = of == Ruler::kCpu ? cpu : wall;
    for (int i = 0; i < kReadingsPerTurn; ++i) {
      const int64_t first = Now(of);
      const int64_t reading = Now(of) - first;
      sums.fastestReadingNs = std::min(sums.fastestReadingNs, reading);
      if (reading > 4 * sums.fastestReadingNs + 100) continue;
      sums.readingsNs += reading;
      ++sums.readings;
    }
  }

  Ruler ruler = Ruler::kCpu;
  Sums turn;  // this turn's commands, not yet added to their ruler's sums
  int polls = 0;
  long switchesAtStart = 0;
  int64_t pollStart = 0;
  uint64_t pollCommands = 0;
  bool uncounted = false;
};

// The host's answer to kExportTimeQuery: what ExportClock has summed so far.
std::string ExportTimes(const ExportClock* clock) {
  if (clock == nullptr) return R"({"error":"the host was started without --time-exports 1"})";
  const ExportClock::Sums& cpu = clock->cpu;
  const ExportClock::Sums& wall = clock->wall;
  return "{\"commands\":" + std::to_string(cpu.commands) +
         ",\"export_ns\":" + std::to_string(cpu.Net(cpu.pollsNs)) +
         ",\"reading_ns\":" + std::to_string(cpu.MeanReadingNs()) +
         ",\"wall_commands\":" + std::to_string(wall.commands) +
         ",\"wall_dequeue_ns\":" + std::to_string(wall.Net(wall.dequeueNs)) +
         ",\"wall_begin_ns\":" + std::to_string(wall.Net(wall.beginNs)) +
         ",\"wall_enqueue_ns\":" + std::to_string(wall.Net(wall.enqueueNs)) +
         ",\"wall_reading_ns\":" + std::to_string(wall.MeanReadingNs()) +
         ",\"wall_switched_out\":" + std::to_string(clock->switchedOut) + "}";
}

// Runs every command queued right now. False when an answer was refused, which fails the host.
bool RunQueued(const Api& api, std::vector<char>& buffer, ExportClock* clock) {
  const bool timesCalls = clock != nullptr && clock->TimesCalls();
  const auto now = [timesCalls] {
    return timesCalls ? ExportClock::Now(ExportClock::Ruler::kWall) : 0;
  };
  for (;;) {
    uint64_t requestId = 0;
    int length = 0;
    const int capacity = static_cast<int>(buffer.size());
    const int64_t start = now();
    if (api.TryDequeueCommand(&requestId, buffer.data(), capacity, &length) == 0) {
      if (length <= capacity) return true;
      buffer.resize(static_cast<size_t>(length));
      continue;
    }
    const int64_t dequeued = now();
    if (api.TryBeginCommand(requestId) == 0) continue;
    const int64_t begun = now();
    std::string_view command(buffer.data(), static_cast<size_t>(length));
    std::string answer;
    if (command == kConnectionsQuery) {
      answer = "{\"connections\":" + std::to_string(api.GetConnectionCount()) + "}";
      command = answer;
      if (clock != nullptr) clock->Uncounted();
    } else if (command == kExportTimeQuery) {
      answer = ExportTimes(clock);
      command = answer;
      if (clock != nullptr) clock->Uncounted();
    }
    const int64_t answering = now();
    if (api.EnqueueResponse(requestId, command.data(), static_cast<int>(command.size())) == 0) {
      std::fprintf(stderr, "quorvane-bench-host: the bridge refused a response of %zu bytes\n",
                   command.size());
      return false;
    }
    if (clock != nullptr) clock->Count(start, dequeued, begun, answering, now());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* library = nullptr;
  int pollMs = 0;
  bool timeExports = false;
  long maxFrameBytes = static_cast<long>(kMaxFrameBytes);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--library") {
      library = argv[i + 1];
    } else if (name == "--poll-ms") {
      pollMs = std::atoi(argv[i + 1]);
    } else if (name == "--time-exports") {
      timeExports = std::atoi(argv[i + 1]) != 0;
    } else if (name == "--max-frame-bytes") {
      maxFrameBytes = std::atol(argv[i + 1]);
    } else {
      library = nullptr;
      break;
    }
  }
  if (library == nullptr || argc % 2 == 0) {
    std::fprintf(stderr,
                 "usage: quorvane-bench-host --library PATH [--poll-ms N] [--max-frame-bytes N]\n"
                 "                           [--time-exports 1]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, OnStop);
  signal(SIGINT, OnStop);
  RaiseFileLimit();
  Api api;
  if (!Load(library, api)) return 1;
  api.SetLogCallback(IgnoreLog);
  const int port = api.StartBridge(0, static_cast<int>(maxFrameBytes), "", "", 0, 0);
  if (port <= 0) {
    std::fprintf(stderr, "quorvane-bench-host: the bridge did not start (%d)\n", port);
    return 1;
  }
  std::printf("ready on port %d\n", port);
  std::fflush(stdout);

  std::vector<char> buffer(size_t{64} << 10);
  std::unique_ptr<ExportClock> clock;
  if (timeExports) clock = std::make_unique<ExportClock>();
  bool healthy = true;
  while (gStop == 0 && healthy) {
    if (clock != nullptr) clock->PollBegins();
    healthy = RunQueued(api, buffer, clock.get());
    if (clock != nullptr) clock->PollEnded();
    if (pollMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
  api.Stop();
  return healthy ? 0 : 1;
}
