// The tools' side: many threads, each playing one tool after another over real loopback sockets,
// each checking everything the bridge sends it.
#pragma once

#include <cstdint>
#include <string>

#include "Shared.h"

namespace quorvane::stress {

struct ToolOptions {
  uint64_t seed = 1;
  int tools = 16;
  std::string projectRoot;       // what the greeting must name
  bool strictHalfClose = false;  // a half-closed tool must get every pending answer
};

// Runs the tools until `shared.finish` is raised and each has wound down; returns the number of
// violations found.
uint64_t RunTools(Shared& shared, const ToolOptions& options);

}  // namespace quorvane::stress
