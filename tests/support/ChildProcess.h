// Runs a check in a child process, so that a test can change process-wide limits or namespaces,
// or end the process, without touching the test process.
#pragma once

#include <chrono>

#include "support/System.h"

namespace quorvane::test {

// Runs `check` in a child process and returns its exit code (by convention the number of the
// failed step, 0 for none). -1 when the child did not exit normally or had not ended after
// `limit` (it is then killed). RunCheckInChild says how the child is made on each platform.
inline int RunInChild(int (*check)(), std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return RunCheckInChild(check, limit).exitCode;
}

}  // namespace quorvane::test
