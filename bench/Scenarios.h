// The benchmark's scenarios. Each one plays one or more tools against a running server (the echo
// baseline or the bridge inside quorvane-bench-host), checks every answer and returns figures.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

namespace quorvane::bench {

enum class ServerKind { kEcho, kBridge };

// The server under test and how long to measure.
struct Target {
  ServerKind kind = ServerKind::kEcho;
  int port = 0;
  pid_t pid = -1;
  double warmupSeconds = 0.2;
  double seconds = 1.0;  // the measuring window of the scenarios that run for a while
  bool smoke = false;    // a moment of each scenario, checking answers only
  int loadThreads =
      0;  // threads driving the tools of a load; 0: one per tool, at most one per core
  bool timeExports = false;  // the bridge's host times its exports (answers kExportTimeQuery)
};

// Figures by name ("p50_us", "rate", ...). A wrong or missing answer sets `error`.
struct Measurement {
  std::string error;
  std::map<std::string, double> values;
  bool ok() const { return error.empty(); }
};

// `tools` tools, each keeping `depth` requests in flight (1: closed loop), for the window.
// Requests are pings or commands the host echoes. Figures: rate (answers/s), p50_us, p90_us,
// p99_us, cpu_us (server CPU per answer), lib_cpu_us (the same without the host's main thread),
// tool_cpu_us (this process's CPU per answer: the load generator's own cost), switches (the
// server's context switches per answer) and wake_ipis (the machine's rescheduling and
// function-call interrupts per answer, where the kernel counts them). With `target.timeExports`
// also export_us, dequeue_us, begin_us and enqueue_us: the host thread's CPU inside the exports per
// relayed command, the same by the monotonic clock as wall_export_us and so on, and
// switched_out_pct, the share of commands the monotonic clock left out.
Measurement RunLoad(const Target& target, int tools, int depth, bool pings);

// One tool sends an opaque (non-JSON) command of `bytes` bytes `repeats` times, one at a time.
// Figures: ms (median round trip), cpu_ms (server CPU per round trip) and faults (the server's
// minor page faults per round trip).
Measurement RunLargeEcho(const Target& target, size_t bytes, int repeats);

// `tools` threads connect, read the greeting and close, `cycles` times in all, after a warm-up.
// Figures: rate (cycles/s), rss_growth_kib and thread_growth of the server across the cycles.
Measurement RunConnectCycles(const Target& target, int tools, int cycles);

// `tools` tools connect and stay idle. Figures: rss_mib, threads, rss_per_tool_kib.
Measurement RunIdleTools(const Target& target, int tools);

// One tool sends commands whose 4 MiB answers it never reads; meanwhile another tool's commands
// are timed. Figures: max_ms, p50_ms, stalled_connected (1 when the server still counts both).
Measurement RunStalledNeighbour(const Target& target);

// `tools` tools announce CLIENT_VERSION=2 and stay silent; the server's threads' context switches
// are counted over the window (the host's main thread, which plays the editor, is left out).
// Figures: wakeups_per_s, threads.
Measurement RunIdleWakeups(const Target& target, int tools);

}  // namespace quorvane::bench
