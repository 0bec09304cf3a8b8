// Keeps the bridge state file (see StateFile.h for its bytes) up to date: where it goes, the data
// path it names, and the reason of the last stop.
#pragma once

#include <functional>
#include <string>

#include "common/Mutex.h"

namespace quorvane {

// What the file says of the bridge at one moment.
struct BridgeStatus {
  bool running = false;
  int port = -1;
  bool paused = false;
};

class StateFileWriter {
 public:
  // The lifecycle thread, once a start has succeeded.
  void SetPaths(std::string stateFilePath, std::string dataPath) QRV_EXCLUDES(textMutex);
  // The stopping thread; `reason` as cut for the file.
  void SetStopReason(std::string reason) QRV_EXCLUDES(textMutex);
  // Any thread. Writes the whole file for the status `now()` gives, asked under the file's lock:
  // of two writes at once, the file ends with the later state. Nothing without a path; a failure
  // is silent (the file is best effort and never reaches the host).
  void Write(const std::function<BridgeStatus()>& now) QRV_EXCLUDES(fileMutex, textMutex);

 private:
  Mutex fileMutex;
  Mutex textMutex QRV_ACQUIRED_AFTER(fileMutex);
  std::string stateFilePath QRV_GUARDED_BY(textMutex);
  std::string dataPath QRV_GUARDED_BY(textMutex);
  std::string stopReason QRV_GUARDED_BY(textMutex) = "stopped";
};

}  // namespace quorvane
