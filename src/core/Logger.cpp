#include "core/Logger.h"

namespace quorvane {

std::atomic<LogCallback> Logger::s_Callback{nullptr};

void Logger::Deliver(int level, const char* message) {
  // One load: a callback replaced meanwhile may still get this message, never a torn pointer.
  const LogCallback callback = s_Callback.load();
  if (callback != nullptr) callback(level, message);
}

}  // namespace quorvane
