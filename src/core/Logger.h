// The host's log callback. Independent of the bridge object: installing a callback creates nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "quorvane/quorvane.h"

namespace quorvane {

class Logger {
 public:
  // Delivers the parts joined (level 0) to the installed callback on the calling
  // thread, or drops it when none is installed. Allocates nothing and never throws: the line is
  // built in a buffer on the stack (cut at 1 KiB, which no line of ours reaches). Any thread.
  static void Log(std::initializer_list<std::string_view> parts) noexcept;
  static void Log(std::string_view text) noexcept { Log({text}); }

  // Installs (or, with null, removes) the callback. Returns once no other thread is inside the
  // callback it replaced and none can enter it: the host may unload the replaced function right
  // after. A call made from inside a delivery does not wait for that delivery itself.
  static void SetCallback(LogCallback callback) noexcept;
  // Removes the callback without waiting for deliveries in flight: for the exit of the process,
  // when a thread inside the host's callback may wait for the very thread that exits.
  static void Silence() noexcept;

 private:
  static void Deliver(int level, const char* message) noexcept;
};

}  // namespace quorvane
