#include "core/Logger.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace quorvane {

namespace {

// Deliveries count themselves in one of two slots, chosen by the parity of the epoch. Replacing
// the callback stores the new pointer and then advances the epoch, so every later delivery counts
// in the other slot and loads the new pointer; the replacing call only has to wait until the old
// slot drains. A delivery costs two atomic increments, a load and two decrements: no lock on the
// path that every connect and disconnect takes.
std::atomic<LogCallback> g_callback{nullptr};
std::atomic<uint64_t> g_epoch{0};
std::atomic<int64_t> g_active[2] = {{0}, {0}};
// Deliveries whose own thread is waiting inside SetCallback: they cannot finish until it returns,
// so a replacing call never waits for them (two threads replacing the callback from inside their
// deliveries would otherwise wait for each other).
std::atomic<int64_t> g_blocked[2] = {{0}, {0}};
thread_local int64_t t_inside[2] = {0, 0};

}  // namespace

void Logger::Deliver(int level, const char* message) noexcept {
  uint64_t epoch = g_epoch.load();
  for (;;) {
    g_active[epoch & 1].fetch_add(1);
    const uint64_t now = g_epoch.load();
    if (now == epoch) break;
    g_active[epoch & 1].fetch_sub(1);
    epoch = now;
  }
  const size_t slot = epoch & 1;
  const LogCallback callback = g_callback.load();
  ++t_inside[slot];
  if (callback != nullptr) callback(level, message);
  --t_inside[slot];
  g_active[slot].fetch_sub(1);
}

void Logger::Log(std::initializer_list<std::string_view> parts) noexcept {
  char line[1024];
  size_t length = 0;
  for (std::string_view part : parts) {
    const size_t take = std::min(part.size(), sizeof line - 1 - length);
    std::memcpy(line + length, part.data(), take);
    length += take;
  }
  line[length] = '\0';
  Deliver(0, line);
}

void Logger::Silence() noexcept { g_callback.store(nullptr); }

void Logger::SetCallback(LogCallback callback) noexcept {
  g_callback.store(callback);
  const size_t old = g_epoch.fetch_add(1) & 1;
  const int64_t own = t_inside[old];
  g_blocked[old].fetch_add(own);
  // Deliveries are short (the host copies a line); yield first, then sleep a little, so that a
  // slow callback on another thread does not keep this one spinning.
  for (int round = 0; g_active[old].load() - g_blocked[old].load() > 0; ++round) {
    if (round < 64) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  g_blocked[old].fetch_sub(own);
}

}  // namespace quorvane
