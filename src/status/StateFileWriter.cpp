/*
 * Combines stored text with a live status into one file write. The setters and Write share the
 * paths and stop reason under textMutex, while fileMutex keeps whole writes in sequence.
 */
#include "status/StateFileWriter.h"

#include <chrono>

#include "platform/Platform.h"
#include "status/StateFile.h"

namespace quorvane {

void StateFileWriter::SetPaths(std::string stateFile, std::string data) {
  MutexLock lock(textMutex);
  stateFilePath = std::move(stateFile);
  dataPath = std::move(data);
}

void StateFileWriter::SetStopReason(std::string reason) {
  MutexLock lock(textMutex);
  stopReason = std::move(reason);
}

void StateFileWriter::Write(const std::function<BridgeStatus()>& now) {
  try {
    MutexLock fileLock(fileMutex);
    std::string path;
    std::string projectPath;
    std::string reason;
    {
      // Held only for the copies, so a setter never waits for the status call or the disk.
      MutexLock lock(textMutex);
      if (stateFilePath.empty()) return;
      path = stateFilePath;
      projectPath = dataPath;
      reason = stopReason;
    }
    const BridgeStatus status = now();
    const int port = status.running ? status.port : -1;
    // A running bridge overrides the stored stop reason; a stopped one keeps it and reports port
    // -1.
    if (status.running) reason = status.paused ? "reloading" : "ready";

    const auto clock = std::chrono::system_clock::now().time_since_epoch();
    const std::string content = BuildStateDocument(
        port, projectPath, status.paused, reason,
        FormatStateTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(clock).count()));

    platform::WriteStateFile(path, content);
  } catch (...) {
    // The state file is best effort: a failure here never reaches the host.
  }
}

}  // namespace quorvane
