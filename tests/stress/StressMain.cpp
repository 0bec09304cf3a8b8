// quorvane-stress [seconds] [seed] [tools] [--strict-half-close] [--max-frame=BYTES]
//
// Plays an editor and many tools against the bridge for `seconds`, keeping books of everything
// that must hold, and ends with one verdict line; the exit code is 1 when anything was violated.
// The host side runs in this process (with the bridge), the tools in a child process: see
// Shared.h. Seed 0 picks one from the clock; the line "stress: seed=..." says how to run the same
// choices again (thread timing still differs from run to run).
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "Host.h"
#include "Shared.h"
#include "Tools.h"

namespace {

using quorvane::stress::Say;

// Exit code 2 marks a run that could not start, apart from 1 for a run that found violations.
int Usage() {
  std::fprintf(stderr,
               "usage: quorvane-stress [seconds] [seed] [tools] [--strict-half-close] "
               "[--max-frame=BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  uint64_t seed = 0;
  int tools = 24;
  bool strictHalfClose = false;
  long maxFrame = 1 << 20;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--strict-half-close") {
      strictHalfClose = true;
    } else if (arg.rfind("--max-frame=", 0) == 0) {
      // 12 is the length of "--max-frame=". A value without digits becomes 0, which the range
      // check below turns into the usage message.
      maxFrame = std::strtol(arg.c_str() + 12, nullptr, 10);
    } else if (!arg.empty() && arg[0] != '-' && positional < 3) {
      char* end = nullptr;
      if (positional == 0) seconds = std::strtod(arg.c_str(), &end);
      if (positional == 1) seed = std::strtoull(arg.c_str(), &end, 10);
      if (positional == 2) tools = static_cast<int>(std::strtol(arg.c_str(), &end, 10));
      // The number must reach the end of the argument, so "20s" is refused instead of being read
      // as 20.
      if (end == nullptr || *end != '\0') return Usage();
      ++positional;
    } else {
      return Usage();
    }
  }
  // The floor of 1024 for `maxFrame` guarantees that at least the smallest frame limit is chosen
  // below, so the host's list is never empty.
  if (seconds <= 0 || tools < 1 || tools > 1000 || maxFrame < 1024) return Usage();
  if (seed == 0) {
    // Setting the lowest bit keeps the seed from being 0, which would ask for a clock seed again
    // when the printed command is rerun.
    seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) | 1;
  }
  Say("stress: seed=" + std::to_string(seed) + " seconds=" + std::to_string(seconds) +
      " tools=" + std::to_string(tools) + " (run again: quorvane-stress " +
      std::to_string(seconds) + " " + std::to_string(seed) + " " + std::to_string(tools) + ")");

  // A project folder whose name needs percent-encoding in the greeting.
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X characters in place, so the
  // template must end in them and live in a writable string.
  std::string scratch =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/qrv-stress-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string project = scratch + "/My Project \xC3\xBC";
  std::error_code ignored;
  std::filesystem::create_directories(project + "/Assets", ignored);
  std::filesystem::create_directories(project + "/Library", ignored);

  // This must come before the fork: only a mapping that already exists is inherited, and the two
  // processes would otherwise not see each other's epoch and counters.
  quorvane::stress::Shared* shared = quorvane::stress::CreateShared();
  if (shared == nullptr) {
    std::perror("mmap");
    return 2;
  }

  // Forked before any thread exists, as the sanitizers' runtimes require.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 2;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal only covers a parent that dies after the prctl call. If it died earlier,
    // the child already has another parent and leaves here. _Exit skips exit handlers and the
    // flushing of stdio buffers copied from the parent.
    if (::getppid() != parent) std::_Exit(3);
    quorvane::stress::ToolOptions options;
    options.seed = seed;
    options.tools = tools;
    options.projectRoot = project;
    options.strictHalfClose = strictHalfClose;
    const uint64_t violations = quorvane::stress::RunTools(*shared, options);
    // The exit keeps the child out of the host code below. The status only says whether there were
    // violations; the number itself travels through `toolViolations`, which RunTools stores before
    // it returns.
    std::exit(violations == 0 ? 0 : 1);
  }

  quorvane::stress::HostOptions options;
  options.seconds = seconds;
  options.seed = seed;
  // Only limits up to `maxFrame` take part: the default of 1048576 allows all five, while
  // --max-frame=5000 leaves 1024 and 4096.
  for (const long limit : {1024L, 4096L, 65536L, 262144L, 1048576L}) {
    if (limit <= maxFrame) options.frameLimits.push_back(static_cast<int>(limit));
  }
  options.dataPath = project + "/Assets";
  options.stateFile = project + "/Library/QuorvaneBridge.json";
  options.tools = child;
  const quorvane::stress::HostTotals totals = quorvane::stress::RunHost(*shared, options);
  // The state file lies inside this folder, so it is removed only after RunHost has returned.
  std::filesystem::remove_all(scratch, ignored);

  const uint64_t toolViolations = shared->toolViolations.load();
  // A tools process that found violations also exits with a nonzero code, but it has stored their
  // number. A nonzero exit with a count of 0 therefore means it ended some other way, and that
  // adds one violation so the run cannot pass. With 3 stored violations and exit code 1 the tools
  // add 3, not 4.
  const bool toolsFailed = totals.toolsExit != 0 && toolViolations == 0;
  const uint64_t violations = totals.violations + toolViolations + (toolsFailed ? 1 : 0);
  // The parameter type makes the shared atomics convert to plain numbers, each by its own load.
  auto n = [](uint64_t value) { return std::to_string(value); };
  Say("stress: totals: cycles=" + n(totals.cycles) + " connections=" + n(shared->connections) +
      " commands sent=" + n(shared->commandsSent) +
      " answered by host=" + n(totals.commandsAnswered) + " checked=" + n(shared->commandsChecked) +
      " excused=" + n(shared->commandsExcused) + " pongs=" + n(shared->pongs) +
      " native=" + n(shared->nativeAnswers) + " broadcasts=" + n(totals.broadcasts) +
      " received=" + n(shared->broadcastsReceived) + " listings=" + n(totals.listings) +
      " pauses=" + n(totals.pauses) + " log-lines=" + n(totals.logLines) +
      " host-peak-rss-kib=" + n(totals.peakKilobytes));
  // These counters show how often the rarer paths were reached. None of them enters the verdict,
  // which depends on `violations` alone.
  Say("stress: outcomes: same-port restarts=" + n(totals.samePortRestarts) +
      " (refused, port in TIME_WAIT: " + n(totals.samePortRefused) + ") bad-length closed=" +
      n(shared->badLengthClosed) + " half-close answered=" + n(shared->halfCloseAnswered) +
      " cut=" + n(shared->halfCloseCut) + " overflow replaced=" + n(shared->overflowReplaced) +
      " id-left-out=" + n(shared->overflowIdLeftOut) + " bursts=" + n(shared->burstsAnswered) +
      " full-budget-pongs=" + n(shared->pongsBudgetFull) +
      " slow readers dropped=" + n(shared->slowDropped) +
      " other readers dropped while possibly behind=" + n(shared->behindDropped) +
      " callback stops=" + n(totals.callbackStops) + " restarts=" + n(totals.callbackStarts) +
      " host stops during one=" + n(totals.overlappedStops) + " (in a teardown: stops=" +
      n(totals.stopsInTeardown) + " starts refused=" + n(totals.startsInTeardown) +
      ") callback replaced by itself=" + n(totals.callbackReplacements) +
      " by host threads=" + n(totals.hostReplacements));
  if (toolsFailed) Say("stress: the tools' process ended abnormally");
  if (violations == 0) {
    Say("stress: PASS");
    return 0;
  }
  // After an abnormal end of the tools the total is one more than the two parts in brackets, for
  // example 1 with host 0 and tools 0.
  Say("stress: FAIL: " + n(violations) + " violations (host " + n(totals.violations) + ", tools " +
      n(toolViolations) + ")");
  return 1;
}
