// The host's side: plays the editor around the bridge in this process. Host threads poll, begin
// and answer commands; a broadcaster and a lister run beside them; the controller pauses and
// resumes, stops and restarts, and checks after every stop that the process holds exactly the
// descriptors and threads it held before the first start. Between the controller's start and stop
// the log callback may stop and restart the bridge too, from a reader's thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Shared.h"

namespace quorvane::stress {

struct HostOptions {
  double seconds = 20;
  uint64_t seed = 1;
  std::vector<int> frameLimits;  // one is chosen for each start
  std::string dataPath;
  std::string stateFile;
  pid_t tools = -1;  // the tools' process, waited for at the end
};

struct HostTotals {
  uint64_t violations = 0;
  uint64_t cycles = 0;
  uint64_t samePortRestarts = 0;
  uint64_t samePortRefused = 0;  // the port was still held (connections in TIME_WAIT)
  uint64_t commandsAnswered = 0;
  uint64_t broadcasts = 0;
  uint64_t listings = 0;
  uint64_t pauses = 0;
  uint64_t logLines = 0;
  // Made from the log callback: stops of a running bridge and the restarts their last lines made;
  // stops and starts while a teardown joined the calling reader (returned at once, changed
  // nothing); the callback reinstalled by itself and by host threads.
  uint64_t callbackStops = 0;
  uint64_t callbackStarts = 0;
  uint64_t stopsInTeardown = 0;
  uint64_t startsInTeardown = 0;
  uint64_t callbackReplacements = 0;
  uint64_t hostReplacements = 0;
  uint64_t overlappedStops = 0;  // host stops made while a callback's stop tore the bridge down
  uint64_t peakKilobytes = 0;    // the host process's peak resident memory
  int toolsExit = -1;            // the tools' process exit code, or -1 when it did not end normally
};

HostTotals RunHost(Shared& shared, const HostOptions& options);

}  // namespace quorvane::stress
