#include "status/StateFileWriter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>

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
      MutexLock lock(textMutex);
      if (stateFilePath.empty()) return;
      path = stateFilePath;
      projectPath = dataPath;
      reason = stopReason;
    }
    const BridgeStatus status = now();
    const int port = status.running ? status.port : -1;
    if (status.running) reason = status.paused ? "reloading" : "ready";

    const auto clock = std::chrono::system_clock::now().time_since_epoch();
    const std::string content = BuildStateDocument(
        port, projectPath, status.paused, reason,
        FormatStateTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(clock).count()));

    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // The lock only keeps a reader that takes a shared flock from seeing a document half written;
    // the truncation comes before it, so such a reader may still find the file empty. The
    // clients in this repository take no lock: they read again until the document is whole.
    if (::flock(fd, LOCK_EX) == 0) {
      const ssize_t written = ::write(fd, content.data(), content.size());
      if (written >= 0 && static_cast<size_t>(written) == content.size()) ::fsync(fd);
      ::flock(fd, LOCK_UN);
    }
    ::close(fd);
  } catch (...) {
    // The state file is best effort: a failure here never reaches the host.
  }
}

}  // namespace quorvane
