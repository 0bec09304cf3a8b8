#include "Host.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "Protocol.h"
#include "quorvane/quorvane.h"

namespace quorvane::stress {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr Millis kSettleWait{10000};
constexpr Millis kToolsWait{240000};

// Who may stop and start the bridge (Host::lifecycle).
constexpr int kNobodyHolds = 0;  // armed: a reader's log callback may take it
constexpr int kControllerHolds = 1;
constexpr int kCallbackHolds = 2;

// What the host has done with each request id.
enum IdState : uint8_t { kUnseen, kHandedOut, kBegun, kAnsweredUnbegun };

struct Host {
  Host(Shared& state, const HostOptions& given) : shared(state), options(given) {}
  Shared& shared;
  const HostOptions& options;
  Books books{"host"};
  std::atomic<bool> run{true};
  // The controller sets `paused`, then raises the generation, then pauses, and clears `paused`
  // once the resume has returned. A host thread that reads the generation and then finds
  // `paused` clear therefore knows that every pause that can still put back what it is handed
  // next has a higher generation.
  std::atomic<uint64_t> pauseGeneration{0};
  std::atomic<bool> paused{false};
  std::atomic<uint64_t> answered{0};
  std::atomic<uint64_t> broadcasts{0};
  std::atomic<uint64_t> listings{0};
  std::atomic<int> lastPort{0};
  std::atomic<uint64_t> samePortRestarts{0};
  std::atomic<uint64_t> samePortRefused{0};

  // Stops and starts made from the log callback. The controller holds the lifecycle except while
  // it lets a callback take it; a callback only ever tries to take it and never waits, because the
  // controller may be waiting for that callback's thread (inside a stop) while it holds it.
  std::atomic<int> lifecycle{kControllerHolds};
  // Between a stop's first and last log lines: a reader that logs meanwhile belongs to the run
  // being torn down, which joins it before it ends.
  std::atomic<bool> teardownUnderway{false};
  std::atomic<int64_t> lastCallbackStop{0};  // steady clock, ms
  std::atomic<uint64_t> draws{0};            // seeds the callbacks' choices
  std::atomic<uint64_t> callbackStops{0};
  std::atomic<uint64_t> callbackStarts{0};
  std::atomic<uint64_t> stopsInTeardown{0};   // made by a reader's callback, returned at once
  std::atomic<uint64_t> startsInTeardown{0};  // likewise, refused with 0
  std::atomic<uint64_t> callbackReplacements{0};
  std::atomic<uint64_t> hostReplacements{0};
  // The controller stops while a callback may be stopping: the callback must not restart.
  std::atomic<bool> hostStopping{false};
  std::atomic<bool> callbackStopNow{false};  // the next reader's last line stops, whatever the odds
  std::atomic<bool> callbackGaveReason{false};  // the last callback's stop gave kCallbackReason

  // By request id: what the host did with it, and the generation it was first handed out under.
  struct Entry {
    uint8_t state = kUnseen;
    bool pausedAtFirst = false;
    uint64_t firstGeneration = 0;
  };
  std::mutex ledgerMutex;
  std::vector<Entry> ledger;

  Entry& At(uint64_t id) {
    if (id >= ledger.size()) ledger.resize(std::max<size_t>(id + 1, ledger.size() * 2));
    return ledger[id];
  }
  // True when a pause may have put the id back since its first hand-out: only then can it be
  // handed out twice, or begun by one host thread while another still holds it.
  bool MayHaveBeenPutBack(uint64_t id) {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    const Entry& entry = At(id);
    return entry.pausedAtFirst || entry.firstGeneration != pauseGeneration.load() || paused.load();
  }
  // Records a hand-out unless the id has been begun or answered already; returns the state it had.
  uint8_t MarkHandedOut(uint64_t id, uint64_t generation, bool wasPaused) {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    Entry& entry = At(id);
    const uint8_t was = entry.state;
    // Two host threads can record hand-outs of one id in either order: keep the earliest.
    if (was == kUnseen || generation < entry.firstGeneration) entry.firstGeneration = generation;
    entry.pausedAtFirst = entry.pausedAtFirst || wasPaused;
    if (was == kUnseen || was == kHandedOut) entry.state = kHandedOut;
    return was;
  }
  // Records `next` for `id` and returns the state it had.
  uint8_t Mark(uint64_t id, uint8_t next) {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    Entry& entry = At(id);
    const uint8_t was = entry.state;
    entry.state = next;
    return was;
  }
};

int64_t NowMillis() {
  return std::chrono::duration_cast<Millis>(Clock::now().time_since_epoch()).count();
}

struct Started {
  int port = 0;  // 0 or less: the bridge did not start (reported)
  int limit = 0;
};

// Starts the bridge as the editor does: a frame limit of the options' choosing and now and then
// the last port again. Made by the controller and by a callback, never by both at once.
Started StartLikeTheEditor(Host& host, Rng& rng) {
  const HostOptions& options = host.options;
  Started started;
  started.limit = options.frameLimits[rng.Below(options.frameLimits.size())];
  const int lastPort = host.lastPort.load();
  const bool samePort = lastPort > 0 && rng.Chance(0.4);
  const int streamPort = static_cast<int>(rng.Below(60000));
  int port = QRV_StartBridge(samePort ? lastPort : 0, started.limit, options.stateFile.c_str(),
                             options.dataPath.c_str(), 0, streamPort);
  if (samePort) {
    host.samePortRestarts.fetch_add(1);
    if (port == QRV_START_ERR_BIND) {
      // Connections the bridge closed keep the port in TIME_WAIT, and the bridge sets no
      // address reuse: the same port is free again only a minute later.
      host.samePortRefused.fetch_add(1);
      port = QRV_StartBridge(0, started.limit, options.stateFile.c_str(), options.dataPath.c_str(),
                             0, 0);
    } else if (port > 0 && port != lastPort) {
      host.books.Violation(
          "start", "asked for port " + std::to_string(lastPort) + ", got " + std::to_string(port));
    }
  }
  for (int attempt = 0; port <= 0 && attempt < 5; ++attempt) {
    host.books.Violation("start", "failed with " + std::to_string(port));
    std::this_thread::sleep_for(Millis(100));
    port = QRV_StartBridge(0, started.limit, options.stateFile.c_str(), options.dataPath.c_str(), 0,
                           0);
  }
  if (port <= 0) return started;
  if (QRV_GetBoundPort() != port || QRV_IsRunning() != 1) {
    host.books.Violation("start", "bound port or running flag disagree with the start's result");
  }
  host.lastPort.store(port);
  started.port = port;
  return started;
}

// Makes the epoch odd unless it is already (the first half of the sequence lock); true when this
// call did.
bool BeginStopping(Shared& shared) {
  uint64_t epoch = shared.epoch.load();
  while (epoch % 2 == 0) {
    if (shared.epoch.compare_exchange_weak(epoch, epoch + 1)) return true;
  }
  return false;
}

// Makes a started bridge the tools' current one (the second half of the epoch's sequence lock).
void Publish(Host& host, const Started& started) {
  host.shared.port.store(started.port);
  host.shared.frameLimit.store(std::max(started.limit, QRV_MIN_FRAME_BYTES));
  host.shared.epoch.fetch_add(1);
}

// The log callback, armed: now and then a reader's last line stops the bridge, and that stop's
// last line starts it again, both on the reader's thread; readers of a run being torn down try to
// stop and start it too, which must change nothing. Any line may reinstall the callback.
std::atomic<uint64_t> logLines{0};
std::atomic<Host*> callbackHost{nullptr};
thread_local bool t_stopping = false;  // this thread's callback is inside a stop it made
thread_local bool t_lastLine = false;  // ... and that stop's last line came

constexpr std::string_view kDisconnected = "Quorvane: Client disconnected: ";
constexpr double kCallbackStopChance = 0.02;
constexpr int64_t kCallbackStopSpacing = 200;  // ms from one callback's stop to the next
constexpr const char* kCallbackReason = "stopped from a log callback";

void CountLogLine(int level, const char* message);

void RestartFromCallback(Host& host, Rng& rng) {
  t_lastLine = true;
  // The last line comes once every thread but this one is joined and every table cleared.
  if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0 || QRV_GetConnectionCount() != 0) {
    host.books.Violation("stop from a callback",
                         "still running, bound or counting connections at its last line");
  }
  if (host.hostStopping.load()) return;
  const Started started = StartLikeTheEditor(host, rng);
  // A start that failed leaves the epoch odd: the controller's next stop finds it so.
  if (started.port <= 0) return;
  Publish(host, started);
  host.callbackStarts.fetch_add(1);
}

void StopFromCallback(Host& host, Rng& rng) {
  const bool asked = host.callbackStopNow.load();
  if (!asked && NowMillis() - host.lastCallbackStop.load() < kCallbackStopSpacing) return;
  int expected = kNobodyHolds;
  if (!host.lifecycle.compare_exchange_strong(expected, kCallbackHolds)) return;
  // Only the holder changes the epoch (bar the controller's stop during this one), and an even
  // one means the bridge runs.
  if (BeginStopping(host.shared)) {
    t_stopping = true;
    t_lastLine = false;
    const bool withReason = rng.Chance(0.5);
    host.callbackGaveReason.store(withReason);
    if (withReason) {
      QRV_StopWithReason(kCallbackReason);
    } else {
      QRV_Stop();
    }
    t_stopping = false;
    host.callbackStops.fetch_add(1);
    // A host stop that came first leaves this one nothing to do.
    if (!t_lastLine && !host.hostStopping.load()) {
      host.books.Violation("stop from a callback",
                           "its last line did not come on the thread that stopped");
    }
    host.lastCallbackStop.store(NowMillis());
  }
  host.lifecycle.store(kNobodyHolds);
}

// A reader's line while a stop tears its run down: the stop may be joining this very thread, so
// a stop from here must return at once and change nothing (the controller checks the reason it
// gave), and a start must be refused with 0.
void CallDuringTeardown(Host& host, Rng& rng) {
  const uint64_t roll = rng.Below(10);
  if (roll == 0) {
    QRV_Stop();
    host.stopsInTeardown.fetch_add(1);
  } else if (roll == 1) {
    QRV_StopWithReason("a late stop from a log callback");
    host.stopsInTeardown.fetch_add(1);
  } else if (roll == 2) {
    const int port = QRV_StartBridge(0, host.options.frameLimits[0], host.options.stateFile.c_str(),
                                     host.options.dataPath.c_str(), 0, 0);
    if (port != 0) {
      host.books.Violation("start during a teardown",
                           "a reader's callback got " + std::to_string(port) + ", want 0");
    }
    host.startsInTeardown.fetch_add(1);
  }
}

void ActOnLine(Host& host, std::string_view line) {
  Rng rng(Rng(host.options.seed * 0x2545F4914F6CDD1Dull + host.draws.fetch_add(1)).Next());
  // It must wait neither for this delivery nor for one whose thread is inside a stop or a start
  // that its callback made (a deadlock otherwise), and lose no line.
  if (rng.Chance(0.02)) {
    Log_SetCallback(&CountLogLine);
    host.callbackReplacements.fetch_add(1);
  }
  if (line == "Quorvane stopping") {
    host.teardownUnderway.store(true);
  } else if (line == "Quorvane stopped.") {
    host.teardownUnderway.store(false);
    if (t_stopping) RestartFromCallback(host, rng);
  } else if (line.rfind(kDisconnected, 0) == 0) {
    if (host.teardownUnderway.load()) {
      CallDuringTeardown(host, rng);
    } else if (host.callbackStopNow.load() || rng.Chance(kCallbackStopChance)) {
      StopFromCallback(host, rng);
    }
  }
}

void CountLogLine(int, const char* message) {
  logLines.fetch_add(1);
  Host* host = callbackHost.load();
  if (host != nullptr && message != nullptr) ActOnLine(*host, message);
}

// A command the host was handed and holds back before beginning it, or has begun and answers
// later: both reorder the answers the tools see.
struct Waiting {
  uint64_t id;
  Order order;
  uint64_t pauseGeneration;
  uint64_t epoch;
  Clock::time_point due;
};

class Poller {
 public:
  Poller(Host& owner, uint64_t seed) : host(owner), rng(seed) {}
  void Run();

 private:
  void Answer(uint64_t id, const Order& order);
  void Begin(const Waiting& command);
  // A stop drops every command; a pause puts back what was handed out and not begun.
  bool StoppedOrPutBack(const Waiting& command) {
    return command.epoch != host.shared.epoch.load() || command.epoch % 2 == 1 ||
           host.MayHaveBeenPutBack(command.id);
  }

  // How long an empty poll sleeps: mostly a short while, and now and then, for a stretch, an
  // editor's frame at a steady pace, which the bridge's waker learns and rests for.
  std::chrono::microseconds PollGap(Clock::time_point now) {
    if (now >= gapUntil) {
      gapUntil = now + Millis(500 + rng.Below(2000));
      gap = rng.Chance(0.3) ? std::chrono::microseconds(rng.Chance(0.5) ? 8000 : 16000)
                            : std::chrono::microseconds(300);
    }
    return gap;
  }

  Host& host;
  Rng rng;
  std::vector<Waiting> held;      // handed out, not begun
  std::vector<Waiting> deferred;  // begun, not answered
  std::chrono::microseconds gap{300};
  Clock::time_point gapUntil{};
};

void Poller::Answer(uint64_t id, const Order& order) {
  const std::string response = ResponseFor(order);
  const uint64_t epoch = host.shared.epoch.load();
  const int limit = host.shared.frameLimit.load();
  const int accepted = QRV_EnqueueResponse(id, response.data(), static_cast<int>(response.size()));
  if (accepted == 0 && epoch % 2 == 0 && host.shared.epoch.load() == epoch &&
      response.size() <= static_cast<size_t>(limit)) {
    host.books.Violation("response refused", "id " + std::to_string(id) + ", " +
                                                 std::to_string(response.size()) +
                                                 " bytes with a limit of " + std::to_string(limit));
  }
  host.answered.fetch_add(1);
  // A second answer must reach nobody.
  if (rng.Chance(0.01)) QRV_EnqueueResponse(id, response.data(), static_cast<int>(response.size()));
  if (rng.Chance(0.003)) {
    Order nobody;
    nobody.tool = kNobody;
    nobody.salt = static_cast<uint32_t>(rng.Next());
    const std::string stray = ResponseFor(nobody);
    QRV_EnqueueResponse((uint64_t{1} << 62) + rng.Below(uint64_t{1} << 40), stray.data(),
                        static_cast<int>(stray.size()));
  }
}

void Poller::Begin(const Waiting& command) {
  if (QRV_TryBeginCommand(command.id) == 1) {
    const uint8_t was = host.Mark(command.id, kBegun);
    if (was == kBegun) {
      host.books.Violation("begun twice", "id " + std::to_string(command.id) + " (state " +
                                              std::to_string(was) + ")");
    }
    if (rng.Chance(0.15)) {
      Waiting later = command;
      later.due = Clock::now() + Millis(rng.LogUniform(1, 200));
      deferred.push_back(later);
    } else {
      Answer(command.id, command.order);
    }
  } else if (!StoppedOrPutBack(command)) {
    host.books.Violation("begin refused", "id " + std::to_string(command.id) +
                                              " though no pause or stop came since its hand-out");
  }
}

void Poller::Run() {
  std::vector<char> buffer(65536);
  while (host.run.load()) {
    const auto now = Clock::now();
    for (size_t i = 0; i < deferred.size();) {
      if (deferred[i].due <= now) {
        Answer(deferred[i].id, deferred[i].order);
        deferred[i] = deferred.back();
        deferred.pop_back();
      } else {
        ++i;
      }
    }
    for (size_t i = 0; i < held.size();) {
      if (held[i].due <= now) {
        const Waiting command = held[i];
        held[i] = held.back();
        held.pop_back();
        Begin(command);
      } else {
        ++i;
      }
    }

    Waiting command{};
    command.pauseGeneration = host.pauseGeneration.load();
    command.epoch = host.shared.epoch.load();
    const bool wasPaused = host.paused.load();
    int length = 0;
    const int capacity = rng.Chance(0.02) ? 16 : static_cast<int>(buffer.size());
    if (QRV_TryDequeueCommand(&command.id, buffer.data(), capacity, &length) == 0) {
      if (length > capacity) {
        if (static_cast<size_t>(length) > buffer.size()) buffer.resize(static_cast<size_t>(length));
        continue;
      }
      std::this_thread::sleep_for(PollGap(now));
      continue;
    }
    const std::string_view payload(buffer.data(), static_cast<size_t>(length));
    const std::optional<Order> order = FindToken(payload);
    if (!order) {
      host.books.Violation("command without token", Show(payload));
      continue;
    }
    command.order = *order;
    const std::string expected = CommandFor(*order);
    if (payload != expected) {
      size_t at = 0;
      while (at < payload.size() && at < expected.size() && payload[at] == expected[at]) ++at;
      host.books.Violation("command bytes", TokenText(*order) + ": " +
                                                std::to_string(payload.size()) + " bytes, want " +
                                                std::to_string(expected.size()) +
                                                ", first difference at " + std::to_string(at));
    }
    const uint8_t was = host.MarkHandedOut(command.id, command.pauseGeneration, wasPaused);
    if (was == kBegun || was == kAnsweredUnbegun) {
      // After a pause the other host thread may have begun (or answered) its older copy.
      if (!StoppedOrPutBack(command)) {
        host.books.Violation("handed out again", "id " + std::to_string(command.id) +
                                                     " after it was " +
                                                     (was == kBegun ? "begun" : "answered"));
      }
      continue;
    }
    const uint64_t roll = rng.Below(100);
    if (roll < 2) {
      // Answering withdraws a command that was not begun: it must never come again.
      host.Mark(command.id, kAnsweredUnbegun);
      Answer(command.id, command.order);
    } else if (roll < 5) {
      command.due = Clock::now() + Millis(rng.Below(50));
      held.push_back(command);
    } else {
      Begin(command);
    }
  }
}

void Broadcaster(Host& host, uint64_t seed) {
  Rng rng(seed);
  Shared& shared = host.shared;
  while (host.run.load()) {
    std::this_thread::sleep_for(Millis(rng.LogUniform(1, 40)));
    const uint64_t epoch = shared.epoch.load();
    if (epoch % 2 == 1) continue;
    const auto limit = static_cast<size_t>(shared.frameLimit.load());
    if (shared.epoch.load() != epoch) continue;
    const uint64_t seq = shared.broadcastsStarted.fetch_add(1) + 1;
    const size_t least = BroadcastMinSize(seq);
    const uint64_t roll = rng.Below(100);
    size_t size = 0;
    if (roll < 1) {
      size = limit + 1;
    } else if (roll < 3) {
      size = limit;
    } else if (roll < 8) {
      size = rng.LogUniform(least, limit);
    } else {
      size = rng.LogUniform(least, std::min<size_t>(limit, 4096));
    }
    const std::string payload = BroadcastFor(seq, size);
    const int queued = QRV_NotifyAll(payload.data(), static_cast<int>(payload.size()));
    const bool stable = shared.epoch.load() == epoch;
    if (size > limit) {
      if (stable) {
        if (queued != 0) {
          host.books.Violation("broadcast over the limit",
                               std::to_string(size) + " bytes accepted");
        }
        shared.SetFate(seq, kFateRefused);
      }
    } else if (stable) {
      shared.SetFate(seq, kFateSure);
    }
    shared.broadcastsDone.store(seq);
    host.broadcasts.fetch_add(1);
  }
}

void CheckListing(Host& host, const std::string& text) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& error) {
    const size_t at = error.byte > 0 ? error.byte - 1 : 0;
    const size_t from = at > 40 ? at - 40 : 0;
    host.books.Violation("listing is not JSON", std::string(error.what()) + " near '" +
                                                    Show(std::string_view(text).substr(from, 80)) +
                                                    "'");
    return;
  }
  try {
    std::unordered_set<uint64_t> ids;
    const auto& clients = value.at("clients");
    if (!value.is_object() || value.size() != 1 || !clients.is_array())
      throw std::runtime_error("shape");
    for (const auto& client : clients) {
      if (!client.is_object() || client.size() != 4 || !client.at("id").is_number_unsigned() ||
          !client.at("endpoint").is_string() || !client.at("platform").is_string() ||
          client.at("platform").get<std::string>().empty() ||
          !client.at("version").is_number_integer() || client.at("version").get<int64_t>() < 1) {
        throw std::runtime_error("entry " + client.dump());
      }
      if (!ids.insert(client.at("id").get<uint64_t>()).second) {
        throw std::runtime_error("id listed twice: " + client.dump());
      }
    }
  } catch (const std::exception& error) {
    host.books.Violation("listing fields", std::string(error.what()) + " in " + Show(text, 300));
  }
}

void Lister(Host& host, uint64_t seed) {
  Rng rng(seed);
  std::vector<char> buffer(4096);
  while (host.run.load()) {
    std::this_thread::sleep_for(Millis(20 + rng.Below(100)));
    // Now and then at the same time as the controller's, and as a callback's.
    if (rng.Chance(0.05)) {
      Log_SetCallback(&CountLogLine);
      host.hostReplacements.fetch_add(1);
    }
    int length = 0;
    if (rng.Chance(0.1)) {
      char tiny[1] = {'#'};
      if (QRV_GetClientsJson(tiny, 1, &length) != 0 || length < 14 || tiny[0] != '#') {
        host.books.Violation("listing", "a one-byte buffer was not refused with the length");
      }
    }
    int copied = 0;
    for (int attempt = 0; attempt < 8 && copied == 0; ++attempt) {
      length = -1;
      copied = QRV_GetClientsJson(buffer.data(), static_cast<int>(buffer.size()), &length);
      if (copied == 0) {
        if (length < static_cast<int>(buffer.size())) {
          host.books.Violation("listing", "refused without asking for more room");
          break;
        }
        buffer.resize(static_cast<size_t>(length) + 1024);
      }
    }
    if (copied == 0) continue;
    if (buffer[static_cast<size_t>(length)] != '\0') {
      host.books.Violation("listing", "no NUL after the text");
    }
    CheckListing(host, std::string(buffer.data(), static_cast<size_t>(length)));
    host.listings.fetch_add(1);
  }
}

// The process's descriptors and threads, with their names when asked.
struct Resources {
  size_t descriptors = 0;
  size_t threads = 0;
  std::multiset<std::string> names;
};

Resources Measure(bool withNames) {
  Resources resources;
  for (const char* dir : {"/proc/self/fd", "/proc/self/task"}) {
    const bool fds = dir[11] == 'f';
    DIR* handle = ::opendir(dir);
    if (handle == nullptr) continue;
    while (const dirent* entry = ::readdir(handle)) {
      if (entry->d_name[0] == '.') continue;
      (fds ? resources.descriptors : resources.threads) += 1;
      if (!withNames) continue;
      const std::string path = std::string(dir) + "/" + entry->d_name;
      if (fds) {
        char target[256] = {};
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        resources.names.insert("fd " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
      } else {
        std::ifstream comm(path + "/comm");
        std::string name;
        std::getline(comm, name);
        resources.names.insert("thread " + name);
      }
    }
    ::closedir(handle);
  }
  return resources;
}

struct StateFacts {
  bool read = false;
  int port = 0;
  std::string reason;
  bool reloading = false;
};

StateFacts ReadStateFile(const std::string& path) {
  StateFacts facts;
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return facts;
  try {
    facts.port = value.at("unity_port").get<int>();
    facts.reason = value.at("reason").get<std::string>();
    facts.reloading = value.at("reloading").get<bool>();
    facts.read = true;
  } catch (...) {
    facts.read = false;
  }
  return facts;
}

std::string CutReason(const std::string& reason) {
  if (reason.empty()) return "stopped";
  if (reason.size() <= 64) return reason;
  size_t keep = 64;
  while (keep > 0 && (static_cast<unsigned char>(reason[keep]) & 0xC0) == 0x80) --keep;
  return reason.substr(0, keep);
}

class Controller {
 public:
  Controller(Host& owner, const HostOptions& given)
      : host(owner), options(given), rng(given.seed * 31 + 7) {}
  HostTotals Run();

 private:
  bool StartBridge();
  void StopBridge();
  // Stops while a reader's callback tears the bridge down, when one does within a while; returns
  // the reason the state file must show.
  std::string StopDuringACallbackStop();
  void CheckBaseline(const char* when);
  void PauseForAWhile();
  void ReplaceCallback();
  // `stableEpoch`, when given, is the epoch read before whatever the state file shows was done;
  // a stop or start a callback made since then explains any state.
  void ExpectState(int port, const std::string& reason, bool reloading, const char* when,
                   std::optional<uint64_t> stableEpoch = std::nullopt);
  // Lets a reader's callback stop and restart the bridge until Disarm.
  void Arm() { host.lifecycle.store(kNobodyHolds); }
  // Takes the lifecycle back, waiting for a callback's stop and restart to end.
  void Disarm();

  Host& host;
  const HostOptions& options;
  Rng rng;
  Resources baseline;
  HostTotals totals;
};

void Controller::ExpectState(int port, const std::string& reason, bool reloading, const char* when,
                             std::optional<uint64_t> stableEpoch) {
  const StateFacts facts = ReadStateFile(options.stateFile);
  if (stableEpoch && (*stableEpoch % 2 == 1 || host.shared.epoch.load() != *stableEpoch)) return;
  if (!facts.read || facts.port != port || facts.reason != reason || facts.reloading != reloading) {
    host.books.Violation("state file", std::string(when) + ": port " + std::to_string(facts.port) +
                                           " reason '" + Show(facts.reason) + "' reloading " +
                                           (facts.reloading ? "true" : "false") + ", want port " +
                                           std::to_string(port) + " reason '" + Show(reason) +
                                           "' reloading " + (reloading ? "true" : "false"));
  }
}

bool Controller::StartBridge() {
  const Started started = StartLikeTheEditor(host, rng);
  if (started.port <= 0) return false;
  ExpectState(started.port, "ready", false, "after a start");
  Publish(host, started);
  return true;
}

void Controller::Disarm() {
  // A callback's stop and restart take a teardown and a start; one that never ends is a deadlock
  // inside the bridge, and nothing else would end the run.
  const auto deadline = Clock::now() + Millis(60000);
  for (;;) {
    int expected = kNobodyHolds;
    if (host.lifecycle.compare_exchange_strong(expected, kControllerHolds) ||
        expected == kControllerHolds) {
      return;
    }
    if (Clock::now() > deadline) {
      host.books.Violation("stop from a callback", "its stop and restart did not end in 60 s");
      host.books.PrintSummary();
      Say("stress: FAIL: a stop or start made from the log callback hangs");
      std::_Exit(1);
    }
    std::this_thread::sleep_for(Millis(1));
  }
}

std::string Controller::StopDuringACallbackStop() {
  host.hostStopping.store(true);
  host.callbackStopNow.store(true);
  // Seen in this order, the callback's last line is still to come, and it will find
  // `hostStopping` set: it starts nothing.
  const auto deadline = Clock::now() + Millis(2000);
  bool overlapped = false;
  while (!overlapped && Clock::now() < deadline) {
    overlapped = host.lifecycle.load() == kCallbackHolds && host.teardownUnderway.load();
    if (!overlapped) std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  host.callbackStopNow.store(false);
  std::string reason = "stopped";
  if (!overlapped) {
    Disarm();
    // A callback that stopped after the wait started nothing again: its reason stands.
    if (QRV_IsRunning() == 0 && host.callbackGaveReason.load()) reason = kCallbackReason;
  }
  BeginStopping(host.shared);
  QRV_Stop();
  if (overlapped) {
    // Before the callback's own stop has returned: this one waited for its teardown.
    if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0 || QRV_GetConnectionCount() != 0) {
      host.books.Violation("stop", "a host stop returned before the teardown of a callback's");
    }
    ++totals.overlappedStops;
    if (host.callbackGaveReason.load()) reason = kCallbackReason;
    Disarm();
  }
  host.hostStopping.store(false);
  return reason;
}

void Controller::StopBridge() {
  std::string reason = "stopped";
  const uint64_t roll = rng.Below(12);
  if (roll >= 10) {
    reason = StopDuringACallbackStop();
  } else {
    Disarm();
    // A callback's start that failed (reported) left the epoch odd already.
    BeginStopping(host.shared);
    if (roll < 4) {
      QRV_Stop();
    } else if (roll < 8) {
      static const char* const kReasons[] = {
          "stress cycle", "", "a reason with \"quotes\", a \\ and a\nline feed",
          "0123456789012345678901234567890123456789012345678901234567890123456789",
          "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
          "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
          "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"
          "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC"};
      const std::string given = kReasons[rng.Below(5)];
      QRV_StopWithReason(given.c_str());
      reason = CutReason(given);
    } else {
      // Two stops at once: whichever comes second waits for the first one's teardown.
      std::thread other([] { QRV_Stop(); });
      QRV_Stop();
      other.join();
    }
  }
  if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0 || QRV_GetConnectionCount() != 0) {
    host.books.Violation("stop", "still running, bound or counting connections after the stop");
  }
  if (host.teardownUnderway.load()) {
    host.books.Violation("log", "a stop returned before its last line was delivered");
    host.teardownUnderway.store(false);
  }
  ExpectState(-1, reason, false, "after a stop");
  ++totals.cycles;
  // A reader that stopped the bridge from its callback could not be joined by that stop; a stop
  // on a stopped bridge from a host thread waits for everything, so after it nothing is left.
  QRV_Stop();
  CheckBaseline("after a stop");
}

void Controller::CheckBaseline(const char* when) {
  const auto deadline = Clock::now() + kSettleWait;
  for (;;) {
    const Resources now = Measure(false);
    if (now.descriptors == baseline.descriptors && now.threads == baseline.threads) return;
    if (Clock::now() > deadline) break;
    std::this_thread::sleep_for(Millis(5));
  }
  const Resources now = Measure(true);
  std::string extra;
  std::multiset<std::string> left = baseline.names;
  for (const auto& name : now.names) {
    const auto it = left.find(name);
    if (it != left.end()) {
      left.erase(it);
    } else if (extra.size() < 600) {
      extra += " [" + name + "]";
    }
  }
  host.books.Violation("resources", std::string(when) + ": " + std::to_string(now.descriptors) +
                                        " descriptors and " + std::to_string(now.threads) +
                                        " threads, baseline " +
                                        std::to_string(baseline.descriptors) + " and " +
                                        std::to_string(baseline.threads) + "; extra:" + extra);
}

void Controller::PauseForAWhile() {
  const uint64_t epoch = host.shared.epoch.load();
  host.paused.store(true);
  host.pauseGeneration.fetch_add(1);
  QRV_PauseManagedCommandProcessing();
  if (rng.Chance(0.2)) QRV_PauseManagedCommandProcessing();
  ExpectState(host.shared.port.load(), "reloading", true, "while paused", epoch);
  host.shared.pauses.fetch_add(1);
  host.shared.paused.store(true);
  // Now and then a reload long enough for a tool to fill its budget and ping behind it.
  const bool longReload = rng.Chance(0.05);
  std::this_thread::sleep_for(Millis(longReload ? 2500 + rng.Below(1000) : rng.LogUniform(1, 300)));
  host.shared.paused.store(false);
  QRV_ResumeManagedCommandProcessing();
  host.paused.store(false);
  ++totals.pauses;
}

// Installs the callback again while deliveries go on. It must return although some deliveries
// never end before it (their callbacks are inside a stop or a start), and lose no line: a stop's
// first and last lines bound the teardowns the callback keeps books of.
void Controller::ReplaceCallback() {
  Log_SetCallback(&CountLogLine);
  host.hostReplacements.fetch_add(1);
}

HostTotals Controller::Run() {
  callbackHost.store(&host);
  Log_SetCallback(&CountLogLine);
  const uint64_t seed = options.seed;
  std::thread pollers[] = {
      std::thread([this, seed] { Poller(host, seed * 3 + 1).Run(); }),
      std::thread([this, seed] { Poller(host, seed * 3 + 2).Run(); }),
  };
  std::thread broadcaster([this, seed] { Broadcaster(host, seed * 5 + 3); });
  std::thread lister([this, seed] { Lister(host, seed * 7 + 4); });
  // Everything the host itself holds exists now; the bridge adds nothing until it starts.
  std::this_thread::sleep_for(Millis(50));
  baseline = Measure(true);

  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options.seconds));
  bool running = StartBridge();
  if (running) Arm();
  while (running && Clock::now() < end) {
    const auto phaseEnd = Clock::now() + Millis(rng.LogUniform(200, 2500));
    while (Clock::now() < phaseEnd && Clock::now() < end) {
      std::this_thread::sleep_for(Millis(10 + rng.Below(50)));
      if (rng.Chance(0.1)) PauseForAWhile();
      int expected = kNobodyHolds;
      // Held for the call: a start while a callback's stop tears down would wait, then start.
      if (rng.Chance(0.03) && host.lifecycle.compare_exchange_strong(expected, kControllerHolds)) {
        if (host.shared.epoch.load() % 2 == 0) {
          const int again = QRV_StartBridge(0, 4096, nullptr, nullptr, 0, 0);
          if (again != host.shared.port.load()) {
            host.books.Violation("start while running", "returned " + std::to_string(again));
          }
        }
        Arm();
      }
      if (rng.Chance(0.02)) QRV_SetStreamPort(static_cast<int>(rng.Below(60000)));
      if (rng.Chance(0.05)) ReplaceCallback();
    }
    if (Clock::now() >= end) break;
    StopBridge();
    running = StartBridge();
    if (running) Arm();
  }

  // The tools wind down against a running bridge, so every answer they wait for can come.
  Disarm();
  host.shared.finish.store(true);
  int status = 0;
  pid_t done = 0;
  const auto toolsDeadline = Clock::now() + kToolsWait;
  while ((done = ::waitpid(options.tools, &status, WNOHANG)) == 0 && Clock::now() < toolsDeadline) {
    std::this_thread::sleep_for(Millis(20));
  }
  Say("stress: the tools wound down in " +
      std::to_string(
          std::chrono::duration_cast<Millis>(Clock::now() - (toolsDeadline - kToolsWait)).count()) +
      " ms");
  if (done != options.tools) {
    host.books.Violation("tools", "the tools did not finish within the wait");
    ::kill(options.tools, SIGKILL);
    ::waitpid(options.tools, &status, 0);
  } else if (WIFEXITED(status)) {
    totals.toolsExit = WEXITSTATUS(status);
  }
  if (running) StopBridge();

  host.run.store(false);
  for (auto& poller : pollers) poller.join();
  broadcaster.join();
  lister.join();
  Log_SetCallback(nullptr);
  callbackHost.store(nullptr);

  totals.violations = host.books.Total();
  totals.commandsAnswered = host.answered.load();
  totals.broadcasts = host.broadcasts.load();
  totals.listings = host.listings.load();
  totals.logLines = logLines.load();
  totals.samePortRestarts = host.samePortRestarts.load();
  totals.samePortRefused = host.samePortRefused.load();
  totals.callbackStops = host.callbackStops.load();
  totals.callbackStarts = host.callbackStarts.load();
  totals.stopsInTeardown = host.stopsInTeardown.load();
  totals.startsInTeardown = host.startsInTeardown.load();
  totals.callbackReplacements = host.callbackReplacements.load();
  totals.hostReplacements = host.hostReplacements.load();
  std::ifstream statusFile("/proc/self/status");
  for (std::string line; std::getline(statusFile, line);) {
    if (line.rfind("VmHWM:", 0) == 0)
      totals.peakKilobytes = std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  host.books.PrintSummary();
  return totals;
}

}  // namespace

HostTotals RunHost(Shared& shared, const HostOptions& options) {
  Host host(shared, options);
  Controller controller(host, options);
  return controller.Run();
}

}  // namespace quorvane::stress
