// quorvane-bench: measures the bridge side by side with a bare echo server. For every scenario and
// round it starts a fresh server process (quorvane-bench-echo, or quorvane-bench-host around the
// library), plays the tools, checks every answer and stops the server; echo and bridge alternate,
// and the order flips every round. Prints a markdown table of medians with their spread and the
// ratio bridge/echo; with --out also writes the raw figures and the data for the figures' plot.
//
// --smoke runs every scenario for a moment, once, and only checks the answers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "Scenarios.h"

#ifndef QRV_BENCH_DEFAULT_LIBRARY
// A build may define its own path. The bare name used otherwise has no slash, so dlopen in the
// host looks for it along the loader's search path.
#define QRV_BENCH_DEFAULT_LIBRARY "libQuorvane.so"
#endif

namespace {

namespace fs = std::filesystem;
using namespace quorvane::bench;
using Clock = std::chrono::steady_clock;

// Settings from the command line. Empty `echo` and `host` and zero `rounds` mean not given, and
// main fills them in; --smoke overrides `rounds` and `seconds` even when they were given.
struct Options {
  std::string library = QRV_BENCH_DEFAULT_LIBRARY;
  std::string echo;  // server programs; default: beside this program
  std::string host;
  std::string out;
  std::string profile;  // a folder: record each bridge run with perf
  // Scenario ids to keep; empty runs them all.
  std::vector<std::string> only;
  int rounds = 0;  // 0: chosen by the number of CPUs
  double seconds = 1.0;
  int loadThreads = 0;  // 0: one per tool, at most one per core
  // Looked at between rounds only, so the first round runs whatever it takes.
  double budgetSeconds = 540;
  bool smoke = false;
};

// One workload and the host settings it needs. The id ties it to the rows of kRows, to the result
// keys and to --only.
struct Scenario {
  std::string id;
  int hostPollMs;  // the bridge host's pause between polls; 0 polls in a tight loop
  std::function<Measurement(const Target&)> run;
  // Runs against the bridge alone: its host times its exports, which the echo has no part in.
  bool timeExports = false;
};

// One line of the main table. `scenario` and `key` pick the figure out of the results, and `scale`
// turns the stored value into the printed unit: a rate of 250000 with 1e-3 prints as 250 k/s.
struct Row {
  std::string label;
  std::string scenario;
  std::string key;
  std::string unit;
  double scale;
  // Printed as it stands; no figure is compared with it.
  std::string goal;
};

const std::vector<int> kSweep = {1, 2, 4, 8, 16, 32, 64};
// Tool counts at which the host thread's time inside the exports is measured.
const std::vector<int> kExportSweep = {1, 8, 64};

// The one place that forms these ids for the scenario list, the table and the plot file. kRows
// spells out "closed-8" and "closed-64" itself, so a new format has to be changed there too.
std::string ClosedId(int tools) { return "closed-" + std::to_string(tools); }

// Builds the list in running order. The smoke variant keeps the same ids but drops most of the
// closed-loop sweep and shrinks the counts.
std::vector<Scenario> MakeScenarios(bool smoke) {
  std::vector<Scenario> list = {
      {"ping-1", 0, [](const Target& t) { return RunLoad(t, 1, 1, true); }},
      {"command-1", 0, [](const Target& t) { return RunLoad(t, 1, 1, false); }},
      {"command-1-16ms", 16, [](const Target& t) { return RunLoad(t, 1, 1, false); }},
  };
  for (int tools : kSweep) {
    if (smoke && tools != 8 && tools != 64) continue;
    // The lambda captures `tools` by value, since it is called long after this loop has ended.
    list.push_back(
        {ClosedId(tools), 0, [tools](const Target& t) { return RunLoad(t, tools, 1, false); }});
  }
  // The labels in kRows name the full counts (10,000 cycles, 500 idle tools, 200 listeners), so a
  // change here needs one there.
  const int cycles = smoke ? 200 : 10000;
  const int idle = smoke ? 50 : 500;
  const int listeners = smoke ? 20 : 200;
  std::vector<Scenario> rest = {
      {"pings-32", 0, [](const Target& t) { return RunLoad(t, 1, 32, true); }},
      {"commands-32", 0, [](const Target& t) { return RunLoad(t, 1, 32, false); }},
      {"opaque-1mib", 0,
       [smoke](const Target& t) { return RunLargeEcho(t, size_t{1} << 20, smoke ? 2 : 21); }},
      {"opaque-64mib", 0,
       [smoke](const Target& t) { return RunLargeEcho(t, size_t{64} << 20, smoke ? 1 : 3); }},
      {"connect-4", 0, [cycles](const Target& t) { return RunConnectCycles(t, 4, cycles); }},
      {"idle-500", 16, [idle](const Target& t) { return RunIdleTools(t, idle); }},
      {"stalled", 0, [](const Target& t) { return RunStalledNeighbour(t); }},
      {"wakeups-200", 16, [listeners](const Target& t) { return RunIdleWakeups(t, listeners); }},
  };
  list.insert(list.end(), rest.begin(), rest.end());
  // The trailing true sets timeExports, which makes main skip the echo and start the host with
  // --time-exports 1. These scenarios are not cut down for smoke runs.
  for (int tools : kExportSweep) {
    list.push_back({"host-" + std::to_string(tools), 0,
                    [tools](const Target& t) { return RunLoad(t, tools, 1, false); }, true});
  }
  // As the editor polls: a frame's worth of commands at each poll, the tools' readers long asleep
  // by the time their answers come.
  list.push_back(
      {"host-64-16ms", 16, [](const Target& t) { return RunLoad(t, 64, 1, false); }, true});
  return list;
}

// The table's rows in printing order. Several rows may share a scenario, which still runs once per
// server and round; each reads another key of the same measurement. A row whose scenario did not
// run, or whose key it did not deliver, shows a dash.
const std::vector<Row> kRows = {
    {"1 tool, ping round trip", "ping-1", "p50_us", "µs", 1, "1.05 or less"},
    {"1 tool, relayed command round trip", "command-1", "p50_us", "µs", 1, "1.4 or less"},
    {"1 tool, relayed command round trip, host polls every 16 ms", "command-1-16ms", "p50_us", "ms",
     1e-3, "(editor frame)"},
    {"8 tools, relayed commands, closed loop", "closed-8", "rate", "k/s", 1e-3, "0.7 or more"},
    {"64 tools, relayed commands, closed loop", "closed-64", "rate", "k/s", 1e-3,
     "0.5 or more, and never below the 8-tool rate"},
    {"1 tool, 32 pings in flight", "pings-32", "rate", "k/s", 1e-3, "1.0 or more"},
    {"1 tool, 32 commands in flight, against the echo that answers every frame at once",
     "commands-32", "rate", "k/s", 1e-3, "0.8 or more"},
    {"1 MiB opaque command round trip, echoed by the host", "opaque-1mib", "ms", "ms", 1,
     "1.5 or less"},
    {"64 MiB opaque command round trip, echoed by the host", "opaque-64mib", "ms", "ms", 1,
     "1.2 or less"},
    {"page faults per 1 MiB opaque round trip (server)", "opaque-1mib", "faults", "", 1, ""},
    {"page faults per 64 MiB opaque round trip (server)", "opaque-64mib", "faults", "", 1, ""},
    {"CPU per relayed command, 8 tools", "closed-8", "cpu_us", "µs", 1, ""},
    {"CPU per relayed command, 8 tools, without the host's polling thread", "closed-8",
     "lib_cpu_us", "µs", 1, "1.5 or less"},
    {"CPU per relayed command, 64 tools", "closed-64", "cpu_us", "µs", 1, ""},
    {"CPU per relayed command, 64 tools, without the host's polling thread", "closed-64",
     "lib_cpu_us", "µs", 1, "1.5 or less"},
    {"the tools' own CPU per command, 8 tools (load generator)", "closed-8", "tool_cpu_us", "µs", 1,
     ""},
    {"the tools' own CPU per command, 64 tools (load generator)", "closed-64", "tool_cpu_us", "µs",
     1, ""},
    {"host thread's CPU inside the three exports per relayed command, 1 tool", "host-1",
     "export_us", "µs", 1, "1 µs or less"},
    {"host thread's CPU inside the three exports per relayed command, 8 tools", "host-8",
     "export_us", "µs", 1, "1 µs or less"},
    {"host thread's CPU inside the three exports per relayed command, 64 tools", "host-64",
     "export_us", "µs", 1, "1 µs or less"},
    {"host thread's CPU inside the three exports per relayed command, 64 tools, host polls every "
     "16 ms",
     "host-64-16ms", "export_us", "µs", 1, "1 µs or less"},
    {"host thread's wall time inside the three exports per relayed command, 1 tool", "host-1",
     "wall_export_us", "µs", 1, "1 µs or less"},
    {"host thread's wall time inside the three exports per relayed command, 8 tools", "host-8",
     "wall_export_us", "µs", 1, "1 µs or less"},
    {"host thread's wall time inside the three exports per relayed command, 64 tools", "host-64",
     "wall_export_us", "µs", 1, "1 µs or less"},
    {"host thread's wall time inside the three exports per relayed command, 64 tools, host polls "
     "every 16 ms",
     "host-64-16ms", "wall_export_us", "µs", 1, "1 µs or less"},
    {"commands the wall time leaves out (the host thread was switched out), 64 tools", "host-64",
     "switched_out_pct", "%", 1, ""},
    {"context switches per relayed command, 8 tools", "closed-8", "switches", "", 1, ""},
    {"context switches per relayed command, 64 tools", "closed-64", "switches", "", 1, ""},
    {"interprocessor wake-up interrupts per relayed command, 8 tools (machine)", "closed-8",
     "wake_ipis", "", 1, ""},
    {"interprocessor wake-up interrupts per relayed command, 64 tools (machine)", "closed-64",
     "wake_ipis", "", 1, ""},
    {"connect, greeting, close, 4 tools", "connect-4", "rate", "k/s", 1e-3,
     "0.9 or more, memory and threads flat"},
    {"resident memory, 500 idle tools", "idle-500", "rss_mib", "MiB", 1, ""},
    {"resident memory per idle tool", "idle-500", "rss_per_tool_kib", "KiB", 1, ""},
    {"threads, 500 idle tools", "idle-500", "threads", "", 1, ""},
    {"resident memory growth over 10,000 connect-and-close cycles", "connect-4", "rss_growth_kib",
     "KiB", 1, "flat"},
    {"thread growth over 10,000 connect-and-close cycles", "connect-4", "thread_growth", "", 1,
     "flat"},
    {"another tool's response latency while one tool is stalled (worst)", "stalled", "max_ms", "ms",
     1, "50 ms or less"},
    {"another tool's response latency while one tool is stalled (median)", "stalled", "p50_ms",
     "ms", 1, ""},
    {"idle wake-ups per second, 200 version-2 tools", "wakeups-200", "wakeups_per_s", "/s", 1, "0"},
};

// ---- server processes

struct Server {
  // -1 means no process: StopServer and StopRecorder then return at once, and both set it back to
  // -1 after reaping.
  pid_t pid = -1;
  int port = 0;
};

// Forks the server with its stdout on a pipe and waits up to 10 s for its "ready on port N" line.
// When it fails after the fork, server.pid is already set, so the caller has to call StopServer in
// that case as well to end and reap the child.
bool StartServer(const std::vector<std::string>& args, Server& server, std::string& error) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the server. The copy that dup2 makes on stdout does
  // not inherit the flag and survives execv.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = "pipe failed";
    return false;
  }
  // The pointers borrow from `args`, which outlives the call. execv needs the closing null
  // pointer.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    error = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Its own process group, so that a server started through a wrapper (--host with a script
    // around the host) goes down whole when it has to be killed.
    setpgid(0, 0);
    dup2(pipeFds[1], STDOUT_FILENO);
    execv(argv[0], argv.data());
    std::fprintf(stderr, "quorvane-bench: cannot run %s: %s\n", argv[0], ErrorText(errno).c_str());
    // _exit leaves out the exit handlers and the flushing of stdio buffers copied from the parent,
    // which exit would run a second time.
    _exit(127);
  }
  setpgid(pid, pid);  // as in the child, whichever runs first
  // While the parent held this end open, a server that died early would never show as end of file,
  // and the loop below would wait out its full 10 s.
  close(pipeFds[1]);
  server.pid = pid;
  std::string line;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd entry{pipeFds[0], POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at even when the server stays
    // silent.
    if (poll(&entry, 1, 100) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(pipeFds[0], chunk, sizeof chunk);
    // Zero is end of file: the server has exited or closed its stdout, so no ready line can
    // follow.
    if (got <= 0) break;
    // A line may arrive in pieces, so they are collected until a newline turns up.
    line.append(chunk, static_cast<size_t>(got));
  }
  // Nobody reads the server's stdout from here on, so anything it writes there later fails.
  close(pipeFds[0]);
  // The text must begin with the ready line; anything printed before it makes the start fail.
  if (std::sscanf(line.c_str(), "ready on port %d", &server.port) != 1) {
    error = "the server did not become ready: " + args[0];
    return false;
  }
  return true;
}

// Stops the server; false (with the reason) when it failed on its own or had to be killed.
bool StopServer(Server& server, bool expectSignal, std::string& error) {
  if (server.pid < 0) return true;
  // A server that has already exited remains a zombie until waitpid, so its pid cannot have passed
  // to another process.
  kill(server.pid, SIGTERM);
  int status = 0;
  const Clock::time_point end = Clock::now() + std::chrono::seconds(10);
  pid_t done = 0;
  // With WNOHANG, waitpid returns 0 while the server is still running, which lets the loop keep
  // its deadline.
  while ((done = waitpid(server.pid, &status, WNOHANG)) == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    // A negative pid addresses the whole process group that StartServer set up. The second kill
    // reaches the server itself should that group not exist.
    kill(-server.pid, SIGKILL);
    kill(server.pid, SIGKILL);
    waitpid(server.pid, &status, 0);
    error = "the server did not stop within 10 s of SIGTERM";
  } else if (expectSignal
                 ? !(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
                 : !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    // With expectSignal, death by a signal and exit status 0 both pass; without it only status 0
    // does. main sets it for the echo, while the host catches SIGTERM and has to end by itself
    // with 0.
    error = "the server failed (status " + std::to_string(status) + ")";
  }
  server.pid = -1;
  // `error` may already hold a failed start on entry, and the result is then false even if the
  // stop went well.
  return error.empty();
}

// perf record of the whole machine while one server runs; `perf report --pid` (the pid is in the
// file beside the recording) picks the server out. Recording only the server's process would
// miss the threads it starts for each tool, and starting the server under perf would make the
// figures from /proc perf's.
void StartRecorder(const std::string& file, pid_t pid, Server& recorder) {
  std::ofstream(file + ".pid") << pid << '\n';
  const pid_t child = fork();
  // A failed fork gives -1, which lands in recorder.pid and makes StopRecorder do nothing; the run
  // goes on without a recording.
  if (child == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execlp("perf", "perf", "record", "-q", "-a", "-g", "-F", "999", "-o", file.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  recorder.pid = child;
  // perf needs a moment to attach; what it misses is the warm-up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void StopRecorder(Server& recorder) {
  if (recorder.pid < 0) return;
  // perf ends a recording on SIGINT and completes its file, so the wait below must come before the
  // file is used.
  kill(recorder.pid, SIGINT);
  int status = 0;
  waitpid(recorder.pid, &status, 0);
  recorder.pid = -1;
}

// ---- figures

struct Spread {
  double median = 0, low = 0, high = 0;
  size_t count = 0;
};

// Takes a copy because it sorts; the results keep their values in round order for results.tsv.
Spread Summarize(std::vector<double> values) {
  Spread s;
  s.count = values.size();
  if (values.empty()) return s;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // The middle value, or the mean of the middle two: 3, 1, 2 gives 2, and 4, 1, 3, 2 gives 2.5.
  s.median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  s.low = values.front();
  s.high = values.back();
  return s;
}

// Chooses the decimals by size: 1234.6 prints as 1235, 12.34 as 12.3 and 1.234 as 1.23.
std::string Number(double value) {
  char text[32];
  const double magnitude = std::fabs(value);
  // Whole numbers print without decimals whatever their size. Zero ends here too, so the logarithm
  // below never sees it.
  if (magnitude >= 100 || value == std::floor(value)) {
    std::snprintf(text, sizeof text, "%.0f", value);
  } else if (magnitude >= 10) {
    std::snprintf(text, sizeof text, "%.1f", value);
  } else if (magnitude >= 0.1 || !std::isfinite(magnitude)) {
    std::snprintf(text, sizeof text, "%.2f", value);
  } else {
    // Two significant digits, so that a rare event per answer does not read as none.
    const int decimals = std::min(6, 1 - static_cast<int>(std::floor(std::log10(magnitude))));
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
  }
  return text;
}

// Scales and labels one table cell, for example "250 k/s (240–260)". The range is left out after a
// single round, where it would only repeat the median.
std::string Cell(const Spread& s, const Row& row) {
  if (s.count == 0) return "–";
  std::string text = Number(s.median * row.scale);
  if (!row.unit.empty()) text += (row.unit == "/s" ? "" : " ") + row.unit;
  if (s.count > 1)
    text += " (" + Number(s.low * row.scale) + "–" + Number(s.high * row.scale) + ")";
  return text;
}

using Results = std::map<std::string, std::vector<double>>;  // "scenario|kind|key" -> by round

// Joins the three parts with '|', which WriteFiles turns into tabs for its columns. Ids and keys
// must therefore not contain that character.
std::string ResultKey(const std::string& scenario, ServerKind kind, const std::string& key) {
  return scenario + "|" + (kind == ServerKind::kEcho ? "echo" : "bridge") + "|" + key;
}

Spread Get(const Results& results, const std::string& scenario, ServerKind kind,
           const std::string& key) {
  const auto found = results.find(ResultKey(scenario, kind, key));
  // Nothing recorded gives a Spread with count 0, which Cell prints as a dash.
  return found == results.end() ? Spread{} : Summarize(found->second);
}

std::string CpuModel() {
  std::ifstream file("/proc/cpuinfo");
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      // Skips the colon and the space after it. The first processor's line stands for the whole
      // machine.
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

std::string Machine() {
  utsname name{};
  uname(&name);
  const unsigned cpus = std::thread::hardware_concurrency();
  return std::to_string(cpus) + " CPUs (nproc), " + CpuModel() + ", Linux " + name.release;
}

// The 1-minute load average: other work on the machine moves every figure.
std::string LoadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string first;
  file >> first;
  return first.empty() ? "?" : first;
}

// Builds the whole report as markdown. It reads the second load average itself, so it has to be
// called right after the last round.
std::string MakeTable(const Results& results, const Options& options, int rounds,
                      const std::string& loadBefore) {
  std::ostringstream out;
  out << "Machine: " << Machine() << "; load average " << loadBefore << " before the run, "
      << LoadAverage() << " after. " << rounds << " round" << (rounds == 1 ? "" : "s")
      << ", echo and bridge alternating; medians with the range over rounds in brackets; "
      << Number(options.seconds) << " s windows.\n\n";
  out << "| Scenario | Echo | Bridge | Bridge / echo | Goal (bridge / echo) |\n";
  out << "|---|---|---|---|---|\n";
  for (const Row& row : kRows) {
    const Spread echo = Get(results, row.scenario, ServerKind::kEcho, row.key);
    const Spread bridge = Get(results, row.scenario, ServerKind::kBridge, row.key);
    std::string ratio = "–";
    // No ratio without figures from both servers, or when the echo's median is 0, as a count of
    // page faults or a growth can be.
    if (echo.count > 0 && bridge.count > 0 && echo.median != 0) {
      char text[32];
      // Uses the unscaled medians, since the scale would cancel out. Above 1 the bridge is faster
      // where the row is a rate, but slower where it is a time.
      std::snprintf(text, sizeof text, "%.2f", bridge.median / echo.median);
      ratio = text;
    }
    out << "| " << row.label << " | " << Cell(echo, row) << " | " << Cell(bridge, row) << " | "
        << ratio << " | " << (row.goal.empty() ? "" : row.goal) << " |\n";
  }
  const Spread connected = Get(results, "stalled", ServerKind::kBridge, "stalled_connected");
  if (connected.count > 0) {
    out << "\nThe stalled tool was still connected to the bridge at the end of the window in "
        << Number(connected.median * 100) << " % of the rounds (median).\n";
  }
  // A load generator that limits the echo flatters the bridge: the echo's rate has to grow with
  // the tools while there are cores for them.
  const Spread echoOne = Get(results, ClosedId(1), ServerKind::kEcho, "rate");
  const Spread echoEight = Get(results, ClosedId(8), ServerKind::kEcho, "rate");
  if (echoOne.count > 0 && echoEight.count > 0 && echoOne.median > 0) {
    // For example, 20,000 commands per second with one tool and 90,000 with eight give 4.5, which
    // prints the warning.
    const double growth = echoEight.median / echoOne.median;
    out << "\nThe echo answered " << Number(growth)
        << " times as many commands with 8 tools as with 1"
        << (growth < 5 ? ": less than 5 times, so the tools may be what limits it."
                       : " (5 or more: the tools do not limit it).")
        << "\n";
  }
  out << "\nClosed loop by tool count (relayed commands; median over rounds):\n\n";
  out << "| Tools | Echo k/s | Bridge k/s | Ratio | Echo p50 / p99 µs | Bridge p50 / p99 µs |\n";
  out << "|---|---|---|---|---|---|\n";
  for (int tools : kSweep) {
    const std::string id = ClosedId(tools);
    const Spread er = Get(results, id, ServerKind::kEcho, "rate");
    const Spread br = Get(results, id, ServerKind::kBridge, "rate");
    // Leaves out tool counts that did not run, as with --only or --smoke.
    if (er.count == 0 && br.count == 0) continue;
    char ratio[32] = "–";
    if (er.count > 0 && br.count > 0 && er.median > 0) {
      std::snprintf(ratio, sizeof ratio, "%.2f", br.median / er.median);
    }
    // These are stored in microseconds already and need no scale, unlike the rates, which are
    // divided by 1000 below.
    auto latency = [&](ServerKind kind) {
      return Number(Get(results, id, kind, "p50_us").median) + " / " +
             Number(Get(results, id, kind, "p99_us").median);
    };
    out << "| " << tools << " | " << Number(er.median / 1e3) << " | " << Number(br.median / 1e3)
        << " | " << ratio << " | " << latency(ServerKind::kEcho) << " | "
        << latency(ServerKind::kBridge) << " |\n";
  }
  return out.str();
}

// Creates the folder with its parents if needed and replaces files left there by an earlier run.
// The medians in the .dat files are unscaled except for the rates, which are in thousands.
void WriteFiles(const Results& results, const std::string& table, const std::string& dir) {
  fs::create_directories(dir);
  std::ofstream(dir + "/table.md") << table;
  std::ofstream raw(dir + "/results.tsv");
  raw << "scenario\tserver\tkey\tround_values\n";
  for (const auto& [key, values] : results) {
    std::string line = key;
    // "closed-8|echo|rate" becomes the first three columns.
    std::replace(line.begin(), line.end(), '|', '\t');
    raw << line;
    // One column per successful run, in the order they ran. A failed run adds no value, so the
    // columns do not always match round numbers.
    for (double v : values) raw << '\t' << v;
    raw << '\n';
  }
  std::ofstream plot(dir + "/scaling.dat");
  plot << "# tools echo_kps bridge_kps echo_p50_us echo_p99_us bridge_p50_us bridge_p99_us\n";
  for (int tools : kSweep) {
    const std::string id = ClosedId(tools);
    // A tool count without an echo rate gets no line in the plot data.
    if (Get(results, id, ServerKind::kEcho, "rate").count == 0) continue;
    plot << tools << ' ' << Get(results, id, ServerKind::kEcho, "rate").median / 1e3 << ' '
         << Get(results, id, ServerKind::kBridge, "rate").median / 1e3 << ' '
         << Get(results, id, ServerKind::kEcho, "p50_us").median << ' '
         << Get(results, id, ServerKind::kEcho, "p99_us").median << ' '
         << Get(results, id, ServerKind::kBridge, "p50_us").median << ' '
         << Get(results, id, ServerKind::kBridge, "p99_us").median << '\n';
  }
  std::ofstream exports(dir + "/exports.dat");
  exports
      << "# tools cpu_us (the host thread's CPU per command, all three exports), then by wall time "
         "dequeue_us begin_us enqueue_us total_us\n";
  for (int tools : kExportSweep) {
    const std::string id = "host-" + std::to_string(tools);
    // Only the bridge is looked up, since the echo never runs these scenarios.
    if (Get(results, id, ServerKind::kBridge, "export_us").count == 0) continue;
    exports << tools;
    // The order of the keys has to match the column names in the header line above.
    for (const char* key :
         {"export_us", "wall_dequeue_us", "wall_begin_us", "wall_enqueue_us", "wall_export_us"}) {
      exports << ' ' << Get(results, id, ServerKind::kBridge, key).median;
    }
    exports << '\n';
  }
}

// ---- command line

void Usage() {
  std::cerr
      << "usage: quorvane-bench [--library PATH] [--smoke] [--rounds N] [--seconds S]\n"
         "                      [--budget-seconds S] [--out DIR] [--only ID,ID...]\n"
         "                      [--echo PATH] [--host PATH]\n"
         "  --library PATH   the bridge library (default: this build's)\n"
         "  --smoke          every scenario for a moment, once: checks answers, no figures\n"
         "  --rounds N       rounds of every scenario (default 5; 3 on fewer than 4 CPUs)\n"
         "  --seconds S      measuring window of the timed scenarios (default 1)\n"
         "  --load-threads N threads driving the tools (default: one per tool, one per core)\n"
         "  --budget-seconds S  start no further round once S seconds would be exceeded\n"
         "  --out DIR        write table.md, results.tsv, scaling.dat and exports.dat there\n"
         "  --profile DIR    record every bridge run with perf (call graphs) into DIR\n"
         "  --only IDS       run only these scenarios:";
  // Lists the full set, including the sweep sizes that a smoke run drops.
  for (const Scenario& s : MakeScenarios(false)) std::cerr << ' ' << s.id;
  std::cerr << '\n';
}

// Reads name and value pairs, with --smoke as the one option that stands alone. Returns false for
// --help, an unknown name, a missing value or a bad number, and main then prints the usage.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--smoke") {
      options.smoke = true;
      continue;
    }
    if (name == "--help" || i + 1 >= argc) return false;
    const std::string value = argv[++i];
    // std::stoi and std::stod throw on text that is no number or is out of range.
    try {
      if (name == "--library") {
        options.library = value;
      } else if (name == "--echo") {
        options.echo = value;
      } else if (name == "--host") {
        options.host = value;
      } else if (name == "--out") {
        options.out = value;
      } else if (name == "--profile") {
        options.profile = value;
      } else if (name == "--rounds") {
        options.rounds = std::stoi(value);
      } else if (name == "--load-threads") {
        options.loadThreads = std::stoi(value);
      } else if (name == "--seconds") {
        options.seconds = std::stod(value);
      } else if (name == "--budget-seconds") {
        options.budgetSeconds = std::stod(value);
      } else if (name == "--only") {
        // Splits at commas; a repeated --only adds to the list.
        std::stringstream list(value);
        std::string id;
        while (std::getline(list, id, ',')) options.only.push_back(id);
      } else {
        return false;
      }
    } catch (const std::exception&) {
      return false;
    }
  }
  // Zero rounds passes because it means that main chooses the number.
  return options.rounds >= 0 && options.seconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage();
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  // Follows the link to this program's own file, so the servers beside it are found whatever the
  // working directory is.
  const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
  if (options.echo.empty()) options.echo = (self / "quorvane-bench-echo").string();
  if (options.host.empty()) options.host = (self / "quorvane-bench-host").string();
  // hardware_concurrency may return 0 when the count is unknown, which also leads to 3 rounds.
  if (options.rounds == 0) options.rounds = std::thread::hardware_concurrency() < 4 ? 3 : 5;
  if (!options.profile.empty()) fs::create_directories(options.profile);
  // Comes after the defaults and the command line, so it wins over both.
  if (options.smoke) {
    options.rounds = 1;
    options.seconds = 0.1;
  }

  std::vector<Scenario> scenarios = MakeScenarios(options.smoke);
  if (!options.only.empty()) {
    // An unknown id ends the program before any server starts. The check runs against the list in
    // use, so with --smoke an id like closed-1 is refused.
    for (const std::string& id : options.only) {
      if (std::none_of(scenarios.begin(), scenarios.end(),
                       [&](const Scenario& s) { return s.id == id; })) {
        std::cerr << "quorvane-bench: no scenario " << id << '\n';
        Usage();
        return 2;
      }
    }
    // Filters in place: the scenarios keep the list's order, not the one given to --only.
    scenarios.erase(std::remove_if(scenarios.begin(), scenarios.end(),
                                   [&](const Scenario& s) {
                                     return std::find(options.only.begin(), options.only.end(),
                                                      s.id) == options.only.end();
                                   }),
                    scenarios.end());
  }

  Results results;
  std::vector<std::string> failures;
  const Clock::time_point begin = Clock::now();
  const std::string loadBefore = LoadAverage();
  int roundsRun = 0;
  for (int round = 0; round < options.rounds; ++round) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    // Assumes the next round takes as long as the average so far. With a budget of 540 s, 3 rounds
    // in 420 s predict 560 s and stop the run, while 2 rounds in 300 s predict 450 s and go on.
    if (round > 0 && elapsed + elapsed / round > options.budgetSeconds) {
      std::cerr << "quorvane-bench: stopping after " << round << " rounds to stay within "
                << options.budgetSeconds << " s\n";
      break;
    }
    for (const Scenario& scenario : scenarios) {
      // Even rounds run the echo first and odd ones the bridge, so a drift in the machine's speed
      // does not always fall on the same server.
      const ServerKind order[2] = {round % 2 == 0 ? ServerKind::kEcho : ServerKind::kBridge,
                                   round % 2 == 0 ? ServerKind::kBridge : ServerKind::kEcho};
      for (ServerKind kind : order) {
        const bool echo = kind == ServerKind::kEcho;
        if (echo && scenario.timeExports) continue;
        std::vector<std::string> args;
        if (echo) {
          args = {options.echo};
        } else {
          args = {options.host, "--library", options.library, "--poll-ms",
                  std::to_string(scenario.hostPollMs)};
          if (scenario.timeExports) args.insert(args.end(), {"--time-exports", "1"});
        }
        const std::string what = scenario.id + " (" + (echo ? "echo" : "bridge") + ", round " +
                                 std::to_string(round + 1) + ")";
        std::cerr << "quorvane-bench: " << what << '\n';
        // Each run gets its own server, so memory, threads and counters start afresh.
        Server server;
        std::string error;
        Measurement m;
        if (StartServer(args, server, error)) {
          Target target;
          target.kind = kind;
          target.port = server.port;
          target.pid = server.pid;
          target.seconds = options.seconds;
          target.loadThreads = options.loadThreads;
          target.timeExports = scenario.timeExports;
          target.warmupSeconds = options.smoke ? 0.02 : 0.2;
          target.smoke = options.smoke;
          Server recorder;
          if (!echo && !options.profile.empty()) {
            StartRecorder(options.profile + "/" + scenario.id + "-r" + std::to_string(round + 1) +
                              ".perf.data",
                          server.pid, recorder);
          }
          m = scenario.run(target);
          // The recorder ends before the server does, which keeps the server's shutdown out of the
          // profile.
          StopRecorder(recorder);
          StopServer(server, echo, error);
        } else {
          // A server that started but never became ready still has to be ended and reaped; if the
          // fork itself failed, this does nothing.
          StopServer(server, echo, error);
        }
        // The scenario's own error takes precedence. A server that failed to start or to stop
        // properly fails the run even if every answer was right.
        if (m.ok() && !error.empty()) m.error = error;
        if (!m.ok()) {
          failures.push_back(what + ": " + m.error);
          std::cerr << "quorvane-bench: FAILED " << failures.back() << '\n';
          // None of a failed run's values reach the results, and the remaining runs go on.
          continue;
        }
        for (const auto& [key, value] : m.values) {
          results[ResultKey(scenario.id, kind, key)].push_back(value);
        }
      }
    }
    roundsRun = round + 1;
  }

  const std::string table = MakeTable(results, options, roundsRun, loadBefore);
  // The table goes to stdout and progress to stderr, so a redirected table holds nothing else.
  if (!options.smoke) std::cout << table;
  if (!options.out.empty()) WriteFiles(results, table, options.out);
  const double total = std::chrono::duration<double>(Clock::now() - begin).count();
  std::cerr << "quorvane-bench: " << roundsRun << " round(s) in " << Number(total) << " s\n";
  // A single failed run makes the exit status 1, though the table and files have been written by
  // then from the runs that passed.
  if (!failures.empty()) {
    std::cerr << "quorvane-bench: " << failures.size() << " run(s) failed:\n";
    for (const std::string& failure : failures) std::cerr << "  " << failure << '\n';
    return 1;
  }
  if (options.smoke) std::cout << "quorvane-bench: every answer was right\n";
  return 0;
}
