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
  // Delivers the parts joined (level 0) to the installed callback on the calling thread, or drops
  // it when none is installed. Allocates nothing and throws nothing of its own (the line is built
  // in a buffer on the stack, cut at 1 KiB, which no line of ours reaches). Not noexcept: a host
  // that ends its thread inside the callback (pthread_exit, as an interpreter does while it shuts
  // down) unwinds through here, and the delivery lets go of everything on the way. Any thread.
  static void Log(std::initializer_list<std::string_view> parts);
  static void Log(std::string_view text) { Log({text}); }

  // Installs (or, with null, removes) the callback. Returns once no other thread is inside any
  // callback installed before this one, nor can enter one, also when several calls overlap: the
  // host may unload the replaced function right after. It does not wait for deliveries of the
  // calling thread itself, nor for those whose thread is itself waiting inside the library from
  // within the callback (a Log_SetCallback, a start or a stop made there): those could never end
  // first. Any thread, also from inside the callback.
  static void SetCallback(LogCallback callback) noexcept;
  // Removes the callback without waiting for deliveries in flight: for the exit of the process,
  // when a thread inside the host's callback may wait for the very thread that exits.
  static void Silence() noexcept;

  // While one exists, the deliveries the calling thread is inside of are not waited for by
  // SetCallback: the thread is about to wait in the library (a start or a stop called from the
  // callback) for something a replacing call could be holding up. Costs nothing on a thread that
  // is not inside a delivery.
  class Waiting {
   public:
    Waiting() noexcept;
    ~Waiting();
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    bool marked = false;
  };

  // For tests: run by every delivery before it chooses a callback; null outside tests.
  static std::atomic<void (*)()> beforeChoosingForTest;
};

}  // namespace quorvane
