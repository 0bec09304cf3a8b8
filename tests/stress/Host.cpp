#include "Host.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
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

std::atomic<uint64_t> logLines{0};
void CountLogLine(int, const char*) { logLines.fetch_add(1); }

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

  Host& host;
  Rng rng;
  std::vector<Waiting> held;      // handed out, not begun
  std::vector<Waiting> deferred;  // begun, not answered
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
      std::this_thread::sleep_for(std::chrono::microseconds(300));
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
  void CheckBaseline(const char* when);
  void PauseForAWhile();
  void ExpectState(int port, const std::string& reason, bool reloading, const char* when);

  Host& host;
  const HostOptions& options;
  Rng rng;
  Resources baseline;
  int lastPort = 0;
  HostTotals totals;
};

void Controller::ExpectState(int port, const std::string& reason, bool reloading,
                             const char* when) {
  const StateFacts facts = ReadStateFile(options.stateFile);
  if (!facts.read || facts.port != port || facts.reason != reason || facts.reloading != reloading) {
    host.books.Violation("state file", std::string(when) + ": port " + std::to_string(facts.port) +
                                           " reason '" + Show(facts.reason) + "' reloading " +
                                           (facts.reloading ? "true" : "false") + ", want port " +
                                           std::to_string(port) + " reason '" + Show(reason) +
                                           "' reloading " + (reloading ? "true" : "false"));
  }
}

bool Controller::StartBridge() {
  const int limit = options.frameLimits[rng.Below(options.frameLimits.size())];
  const bool samePort = lastPort > 0 && rng.Chance(0.4);
  const int streamPort = static_cast<int>(rng.Below(60000));
  int port = QRV_StartBridge(samePort ? lastPort : 0, limit, options.stateFile.c_str(),
                             options.dataPath.c_str(), 0, streamPort);
  if (samePort) {
    ++totals.samePortRestarts;
    if (port == QRV_START_ERR_BIND) {
      // Connections the bridge closed keep the port in TIME_WAIT, and the bridge sets no
      // address reuse: the same port is free again only a minute later.
      ++totals.samePortRefused;
      port = QRV_StartBridge(0, limit, options.stateFile.c_str(), options.dataPath.c_str(), 0, 0);
    } else if (port > 0 && port != lastPort) {
      host.books.Violation(
          "start", "asked for port " + std::to_string(lastPort) + ", got " + std::to_string(port));
    }
  }
  for (int attempt = 0; port <= 0 && attempt < 5; ++attempt) {
    host.books.Violation("start", "failed with " + std::to_string(port));
    std::this_thread::sleep_for(Millis(100));
    port = QRV_StartBridge(0, limit, options.stateFile.c_str(), options.dataPath.c_str(), 0, 0);
  }
  if (port <= 0) return false;
  if (QRV_GetBoundPort() != port || QRV_IsRunning() != 1) {
    host.books.Violation("start", "bound port or running flag disagree with the start's result");
  }
  ExpectState(port, "ready", false, "after a start");
  lastPort = port;
  host.shared.port.store(port);
  host.shared.frameLimit.store(limit < QRV_MIN_FRAME_BYTES ? QRV_MIN_FRAME_BYTES : limit);
  host.shared.epoch.fetch_add(1);
  return true;
}

void Controller::StopBridge() {
  host.shared.epoch.fetch_add(1);
  std::string reason = "stopped";
  const uint64_t roll = rng.Below(10);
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
    // Two stops at once: the second returns early, so the books wait for both.
    std::thread other([] { QRV_Stop(); });
    QRV_Stop();
    other.join();
  }
  if (QRV_IsRunning() != 0 || QRV_GetBoundPort() != 0 || QRV_GetConnectionCount() != 0) {
    host.books.Violation("stop", "still running, bound or counting connections after the stop");
  }
  ExpectState(-1, reason, false, "after a stop");
  ++totals.cycles;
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
  host.paused.store(true);
  host.pauseGeneration.fetch_add(1);
  QRV_PauseManagedCommandProcessing();
  if (rng.Chance(0.2)) QRV_PauseManagedCommandProcessing();
  ExpectState(host.shared.port.load(), "reloading", true, "while paused");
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

HostTotals Controller::Run() {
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
  while (running && Clock::now() < end) {
    const auto phaseEnd = Clock::now() + Millis(rng.LogUniform(200, 2500));
    while (Clock::now() < phaseEnd && Clock::now() < end) {
      std::this_thread::sleep_for(Millis(10 + rng.Below(50)));
      if (rng.Chance(0.1)) PauseForAWhile();
      if (rng.Chance(0.03)) {
        const int again = QRV_StartBridge(0, 4096, nullptr, nullptr, 0, 0);
        if (again != host.shared.port.load()) {
          host.books.Violation("start while running", "returned " + std::to_string(again));
        }
      }
      if (rng.Chance(0.02)) QRV_SetStreamPort(static_cast<int>(rng.Below(60000)));
    }
    if (Clock::now() >= end) break;
    StopBridge();
    running = StartBridge();
  }

  // The tools wind down against a running bridge, so every answer they wait for can come.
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

  totals.violations = host.books.Total();
  totals.commandsAnswered = host.answered.load();
  totals.broadcasts = host.broadcasts.load();
  totals.listings = host.listings.load();
  totals.logLines = logLines.load();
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
