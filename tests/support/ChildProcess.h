// Runs a check in a forked child, so that a test can change process-wide limits or namespaces
// without touching the test process.
#pragma once

#include <chrono>

namespace quorvane::test {

// Runs `check` in a child process and returns its exit code (by convention the number of the
// failed step, 0 for none). -1 when the child did not exit normally or had not ended after
// `limit` (it is then killed).
int RunInChild(int (*check)(), std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace quorvane::test
