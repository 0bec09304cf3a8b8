#include "status/StateFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/Quorvane.h"
#include "json/JsonString.h"

namespace quorvane {

std::string FormatStateTimestamp(int64_t nanosecondsSinceEpoch) {
  const auto seconds = static_cast<time_t>(nanosecondsSinceEpoch / 1000000000);
  const auto milliseconds = static_cast<int>((nanosecondsSinceEpoch / 1000000) % 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8] = {};
  std::snprintf(fraction, sizeof fraction, ".%03dZ", milliseconds);
  return std::string(text) + fraction;
}

std::string BuildStateDocument(int port, const std::string& dataPath, bool reloading,
                               const std::string& reason, const std::string& timestamp) {
  // The file has always been the JSON library's pretty print, and keeps that form to the byte:
  // two-space indents, ": " after each key, no final line feed, strings as that library writes
  // them with bad UTF-8 replaced. Five fixed members need no document to be built for them.
  std::string text;
  text.reserve(128 + dataPath.size() + reason.size() + timestamp.size());
  text += "{\n  \"unity_port\": ";
  text += std::to_string(port);
  text += ",\n  \"project_path\": ";
  AppendJsonString(text, dataPath, kReplacingJsonStyle);
  text += ",\n  \"reloading\": ";
  text += reloading ? "true" : "false";
  text += ",\n  \"reason\": ";
  AppendJsonString(text, reason, kReplacingJsonStyle);
  text += ",\n  \"last_updated\": ";
  AppendJsonString(text, timestamp, kReplacingJsonStyle);
  text += "\n}";
  return text;
}

void Quorvane::WriteBridgeStateFile() {
  try {
    MutexLock fileLock(stateFileMutex);
    std::string path;
    std::string projectPath;
    std::string reason;
    {
      MutexLock lock(stateMutex);
      if (stateFilePath.empty()) return;
      path = stateFilePath;
      projectPath = dataPath;
      reason = stopReason;
    }
    const bool isRunning = running.load();
    const bool paused = commands.IsPaused();
    const int port = isRunning ? boundPort.load() : -1;
    if (isRunning) reason = paused ? "reloading" : "ready";

    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::string content = BuildStateDocument(
        port, projectPath, paused, reason,
        FormatStateTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));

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
