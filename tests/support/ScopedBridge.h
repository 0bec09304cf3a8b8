// A bridge that a test starts by hand, stopped on every way out of the test's scope.
#pragma once

#include <string>

#include "quorvane/quorvane.h"

namespace quorvane::test {

// For tests that start with arguments of their own or run the bridge more than once; a fixture
// that needs one running bridge uses BridgeTest. Stopping a bridge that is already stopped does
// nothing, so the test may stop it itself as well.
class ScopedBridge {
 public:
  // Starts on a port the system chooses; empty texts are passed as null, a frame limit of 0 asks
  // for the smallest.
  explicit ScopedBridge(int frameLimit = 0, const std::string& stateFile = "",
                        const std::string& dataPath = "", int port = 0)
      : result(QRV_StartBridge(port, frameLimit, stateFile.empty() ? nullptr : stateFile.c_str(),
                               dataPath.empty() ? nullptr : dataPath.c_str(), 0, 0)) {}
  ~ScopedBridge() { QRV_Stop(); }
  ScopedBridge(const ScopedBridge&) = delete;
  ScopedBridge& operator=(const ScopedBridge&) = delete;

  // What QRV_StartBridge returned: the port, or a failure code.
  int port() const { return result; }
  bool started() const { return result > 0; }

 private:
  int result;
};

}  // namespace quorvane::test
