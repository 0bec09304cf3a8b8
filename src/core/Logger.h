// The host's log callback. Independent of the bridge object: installing a callback creates nothing.
#pragma once

#include <atomic>
#include <string>

#include "quorvane/quorvane.h"

namespace quorvane {

class Logger {
 public:
  // Delivers `message` to the installed callback on the calling thread, or drops it when none is
  // installed. Takes no lock; nothing is added to the text. Any thread.
  static void Log(const char* message) { Deliver(0, message); }
  static void LogWarning(const char* message) { Deliver(1, message); }
  static void LogError(const char* message) { Deliver(2, message); }
  static void Log(const std::string& message) { Deliver(0, message.c_str()); }

  static void SetCallback(LogCallback callback) { s_Callback.store(callback); }

 private:
  static void Deliver(int level, const char* message);
  static std::atomic<LogCallback> s_Callback;
};

}  // namespace quorvane
