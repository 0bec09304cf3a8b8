// Whether a state file still belongs to a running bridge: the editor never opens one project
// twice, so a second host on the same state file must not silently take it over.
#pragma once

#include <optional>
#include <string>

namespace quorvane::host {

struct LiveBridge {
  int port = 0;
  std::string reason;  // "ready" or "reloading", as the file says
};

// Reads the state file at `path` and returns the bridge it names when that bridge is live: the
// file gives a port (its "ready" or "reloading" form), something on 127.0.0.1 at that port sends
// the bridge's greeting within a few seconds, and the greeting's project root is the one the
// file's data path gives. A missing, unreadable or stopped file, a refused or silent port and a
// bridge of another project give nothing: the file is stale and may be taken over.
std::optional<LiveBridge> FindLiveBridge(const std::string& path);

}  // namespace quorvane::host
