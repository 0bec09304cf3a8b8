/*
 * Drives a running server through loopback connections and turns what comes back into named
 * numbers. Each scenario opens its tools, exchanges frames or stays idle, samples the server
 * process by its pid, and returns a Measurement holding either values or an error. The load
 * scenario adds threads of its own: they read a shared phase, write separate tallies, and are
 * joined before anything is added up. Answers are compared with what was sent, so a lost, altered
 * or misdelivered frame fails the run instead of improving its figures. Server readings taken
 * before and after the work are subtracted, so their place in the sequence decides what a figure
 * includes.
 */
#include "Scenarios.h"

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchCommon.h"

namespace quorvane::bench {
namespace {

using Clock = std::chrono::steady_clock;

// Every receive gives up after this long; only the stalled scenario waits for more.
constexpr int kReceiveTimeoutMs = 30000;

// RunLoad moves the phase forward and the load threads read it. Answers count in kMeasure alone;
// at kDone no new requests are queued, but those in flight are still awaited and checked.
enum Phase : int { kWarmup, kMeasure, kDone };

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void SleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// One connected tool that has read and checked its greeting.
struct Tool {
  int index = 0;
  int fd = -1;
  FrameReader reader{-1};
  std::string error;

  Tool() = default;
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another connection.
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  // Closing here ends the connection on every way out, including a refused greeting in OpenTool.
  // RunConnectCycles relies on it to disconnect at the end of each cycle.
  ~Tool() {
    if (fd >= 0) close(fd);
  }
};

// Returns a tool whose greeting has been consumed, so the next thing its reader sees is a frame.
// On failure it returns null and the half-open tool closes its own socket. The index becomes part
// of the request ids, which is how an answer sent to the wrong tool is noticed.
std::unique_ptr<Tool> OpenTool(const Target& target, int index, std::string& error,
                               int receiveBuffer = 0) {
  auto tool = std::make_unique<Tool>();
  tool->index = index;
  tool->fd = ConnectLoopback(target.port, kReceiveTimeoutMs, error, receiveBuffer);
  if (tool->fd < 0) return nullptr;
  tool->reader = FrameReader(tool->fd);
  std::string line;
  const FrameReader::Result result = tool->reader.ReadLine(line);
  if (result != FrameReader::Result::kFrame) {
    error = "greeting: " + std::string(ResultName(result));
    return nullptr;
  }
  // Compares the start of the line, so whatever follows the prefix may vary. A line shorter than
  // the prefix compares unequal and is refused.
  if (line.compare(0, kGreetingPrefix.size(), kGreetingPrefix) != 0) {
    error = "unexpected greeting: " + line;
    return nullptr;
  }
  return tool;
}

// Tool i gets index i. On failure the vector ends with a null entry after the tools already
// opened, so callers must give up rather than walk it.
bool OpenTools(const Target& target, int count, std::vector<std::unique_ptr<Tool>>& tools,
               std::string& error) {
  for (int i = 0; i < count; ++i) {
    tools.push_back(OpenTool(target, i, error));
    if (tools.back() == nullptr) {
      error.insert(0, "tool " + std::to_string(i) + ": ");
      return false;
    }
  }
  return true;
}

// The command tool `tool` sends as its request `seq`; the host echoes it, and the bridge writes
// the same request id back into place, so the answer is these very bytes.
std::string MakeCommand(int tool, uint64_t seq) {
  // For tool 3 and request 17 this gives {"type":"echo","request_id":"t3-17","params":{"n":17}}.
  // WriteCommand must produce the same text.
  return "{\"type\":\"echo\",\"request_id\":\"t" + std::to_string(tool) + "-" +
         std::to_string(seq) + "\",\"params\":{\"n\":" + std::to_string(seq) + "}}";
}

// Reads back the tool and sequence number of a request id written by MakeCommand.
bool ParseRequestId(std::string_view reply, int& tool, uint64_t& seq) {
  constexpr std::string_view kKey = "\"request_id\":\"t";
  const size_t at = reply.find(kKey);
  if (at == std::string_view::npos) return false;
  size_t pos = at + kKey.size();
  // Reads digits from pos and leaves pos on the first character that is not one. It fails when
  // there is no digit at all, so t-17 is refused.
  auto number = [&](uint64_t& out) {
    const size_t start = pos;
    out = 0;
    while (pos < reply.size() && reply[pos] >= '0' && reply[pos] <= '9') {
      out = out * 10 + static_cast<uint64_t>(reply[pos] - '0');
      ++pos;
    }
    return pos > start;
  };
  uint64_t toolNumber = 0;
  if (!number(toolNumber) || pos >= reply.size() || reply[pos] != '-') return false;
  ++pos;
  // The closing quote must follow directly, so an id that is cut short or carries extra characters
  // does not pass as a shorter number. From t3-17 come tool 3 and sequence 17.
  if (!number(seq) || pos >= reply.size() || reply[pos] != '"') return false;
  tool = static_cast<int>(toolNumber);
  return true;
}

// Keeps error messages readable when an answer is megabytes long: of 300 bytes it shows the first
// 120 and then the full size.
std::string Excerpt(std::string_view text) {
  constexpr size_t kShown = 120;
  std::string shown(text.substr(0, kShown));
  if (text.size() > kShown) shown += "... (" + std::to_string(text.size()) + " bytes)";
  return shown;
}

// Checks a command's answer: the right tool, one of its own outstanding requests, the exact bytes.
// On success erases the request from `outstanding` and returns its send time.
bool TakeCommandAnswer(std::string_view reply, int tool,
                       std::unordered_map<uint64_t, Clock::time_point>& outstanding,
                       Clock::time_point& sent, std::string& error) {
  int replyTool = -1;
  uint64_t seq = 0;
  if (!ParseRequestId(reply, replyTool, seq)) {
    error = "an answer without this benchmark's request id: " + Excerpt(reply);
    return false;
  }
  if (replyTool != tool) {
    error = "tool " + std::to_string(tool) + " received tool " + std::to_string(replyTool) +
            "'s answer";
    return false;
  }
  // An answered request has been erased, so a second answer to it ends up here as an error, just
  // like an answer to a request never sent.
  const auto found = outstanding.find(seq);
  if (found == outstanding.end()) {
    error =
        "an answer to request " + std::to_string(seq) + ", which is not waiting: " + Excerpt(reply);
    return false;
  }
  if (reply != MakeCommand(tool, seq)) {
    error = "the answer's bytes differ from the command's: " + Excerpt(reply);
    return false;
  }
  // The time is copied out first because erasing invalidates the iterator.
  sent = found->second;
  outstanding.erase(found);
  return true;
}

// The bridge answers a ping with kPong; the other kind of server sends the same word back.
std::string_view PingAnswer(const Target& target) {
  return target.kind == ServerKind::kBridge ? kPong : std::string_view("ping");
}

// Takes an element of the sorted values without interpolating. With 5 values and q 0.50, 2.5 is
// cut to index 2, the middle one; the minimum keeps q = 1 inside the vector. An empty vector gives
// 0. The caller must have sorted the values.
double Percentile(std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  const size_t at =
      std::min(sorted.size() - 1, static_cast<size_t>(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[at]);
}

// Each load thread writes its own Tally without a lock, and RunLoad reads them after joining the
// threads. A non-empty error also ends the thread's loop.
struct Tally {
  uint64_t answers = 0;
  std::vector<float> latenciesUs;
  std::string error;
};

// The most requests one tool keeps in flight.
constexpr int kMaxDepth = 64;

// Writes the command MakeCommand(tool, seq) gives into `out` without allocating: the tools build
// one per answer, and a load generator that pays for its strings measures itself.
void WriteCommand(int tool, uint64_t seq, std::string& out) {
  // Each row has room for the 20 digits of the largest uint64_t. The views returned by put point
  // into these rows and have no terminator, so each number needs a row of its own until the text
  // is appended.
  char digits[3][24];
  const auto put = [&digits](int at, uint64_t value) {
    const std::to_chars_result r = std::to_chars(digits[at], digits[at] + sizeof digits[at], value);
    return std::string_view(digits[at], static_cast<size_t>(r.ptr - digits[at]));
  };
  const std::string_view toolText = put(0, static_cast<uint64_t>(tool));
  const std::string_view seqText = put(1, seq);
  out.clear();
  out.append("{\"type\":\"echo\",\"request_id\":\"t")
      .append(toolText)
      .append("-")
      .append(seqText)
      .append("\",\"params\":{\"n\":")
      .append(seqText)
      .append("}}");
}

// One tool of a load: its requests in flight, kept in a ring by sequence number (pings are
// answered in order, so theirs is a queue), and the frames to send once the received batch is
// cut up. Every answer is checked against these.
class LoadTool {
 public:
  // Holds a reference to the Tool and a view of the pong, so both must outlive it. The depth must
  // lie between 1 and kMaxDepth, which RunLoad checks before building any of these.
  LoadTool(Tool& tool, int depth, bool pings, std::string_view pong)
      : tool_(tool), depth_(depth), pings_(pings), pong_(pong) {}

  int Fd() const { return tool_.fd; }
  FrameReader& Reader() { return tool_.reader; }
  bool Idle() const { return inFlight_ == 0; }

  // Queues one new request into the send batch.
  bool QueueOne(Clock::time_point now, std::string& error) {
    // Numbering starts at 1 because 0 marks a free slot.
    ++seq_;
    Slot& slot = slots_[seq_ % kMaxDepth];
    // The ring reuses a slot every 64 requests: request 65 needs the slot of request 1. If that
    // one is still waiting, overwriting it would lose its send time and make its answer look
    // unasked for, so the run fails instead. At depth 64 this means that request 1 must be
    // answered before request 65 is queued.
    if (slot.seq != 0) {
      error = "request " + std::to_string(slot.seq) + " still unanswered after " +
              std::to_string(kMaxDepth) + " later ones";
      return false;
    }
    slot = {seq_, now};
    ++inFlight_;
    if (pings_) {
      AppendFrame(batch_, "ping");
    } else {
      WriteCommand(tool_.index, seq_, scratch_);
      AppendFrame(batch_, scratch_);
    }
    return true;
  }

  // Fills the pipeline to its depth and sends it in one go. From then on each answer queues one
  // replacement, which holds the number in flight steady until kDone.
  bool QueueInitial(std::string& error) {
    for (int i = 0; i < depth_; ++i) {
      if (!QueueOne(Clock::now(), error)) return false;
    }
    return Flush(error);
  }

  bool Flush(std::string& error) {
    // Nothing to send is a success: after kDone the answers no longer queue replacements.
    if (batch_.empty()) return true;
    const bool sent = SendAll(tool_.fd, batch_);
    batch_.clear();
    if (!sent) error = "send failed";
    return sent;
  }

  // Checks one answer: for this tool, one of its requests in flight, exactly the bytes sent
  // (pings: the pong). Gives the request's send time.
  bool TakeAnswer(std::string_view reply, Clock::time_point& sent, std::string& error) {
    uint64_t seq = 0;
    if (pings_) {
      // With 10 pings sent and 4 in flight, those are 7 to 10, so this gives 10 - 4 + 1 = 7. A
      // pong carries no number, so the order of arrival has to stand in for one.
      seq = seq_ - static_cast<uint64_t>(inFlight_) + 1;  // the oldest ping in flight
      if (inFlight_ == 0 || reply != pong_) {
        error = "unexpected answer to a ping: " + Excerpt(reply);
        return false;
      }
    } else {
      int replyTool = -1;
      if (!ParseRequestId(reply, replyTool, seq)) {
        error = "an answer without this benchmark's request id: " + Excerpt(reply);
        return false;
      }
      if (replyTool != tool_.index) {
        error = "tool " + std::to_string(tool_.index) + " received tool " +
                std::to_string(replyTool) + "'s answer";
        return false;
      }
    }
    Slot& slot = slots_[seq % kMaxDepth];
    // Request 0 is refused by name because a free slot also holds 0 and would otherwise match. A
    // repeated answer fails here too, since the first one freed the slot or a later request has
    // taken it.
    if (seq == 0 || slot.seq != seq) {
      error = "an answer to request " + std::to_string(seq) +
              ", which is not waiting: " + Excerpt(reply);
      return false;
    }
    if (!pings_) {
      // Rebuilds the expected text in the reused buffer instead of storing up to 64 commands per
      // tool. Overwriting scratch_ does no harm, as QueueOne has already copied its command into
      // batch_.
      WriteCommand(tool_.index, seq, scratch_);
      if (reply != scratch_) {
        error = "the answer's bytes differ from the command's: " + Excerpt(reply);
        return false;
      }
    }
    sent = slot.sent;
    // Freeing the slot and lowering the count go together: inFlight_ equals the number of slots
    // whose seq is not 0, and the loop in DriveTools ends on that count.
    slot.seq = 0;
    --inFlight_;
    return true;
  }

 private:
  struct Slot {
    uint64_t seq = 0;  // 0: free
    Clock::time_point sent;
  };

  // Borrowed from the vector in RunLoad, which keeps the tools alive until the load threads are
  // joined.
  Tool& tool_;
  const int depth_;
  const bool pings_;
  const std::string_view pong_;
  std::array<Slot, kMaxDepth> slots_{};
  uint64_t seq_ = 0;
  int inFlight_ = 0;
  std::string batch_;
  std::string scratch_;
};

// One load thread with its share of the tools, each keeping `depth` requests in flight until the
// phase is kDone, then until all are answered. The thread waits for whichever of its tools has
// answers (a lone tool waits in its own recv), cuts every whole frame out of one receive and sends
// their replacements together, so that a wake-up serves all it can. Per answer the tools do no
// more than a server does: no allocation, a ring slot, one comparison of the bytes.
void DriveTools(std::vector<LoadTool>& tools, const std::atomic<int>& phase, Tally& tally) {
  // Runs before the epoll descriptor exists, so a failure here has nothing to close.
  for (LoadTool& tool : tools) {
    if (!tool.QueueInitial(tally.error)) return;
  }
  const bool alone = tools.size() == 1;
  int epoll = -1;
  if (!alone) {
    epoll = epoll_create1(EPOLL_CLOEXEC);
    for (size_t i = 0; i < tools.size(); ++i) {
      epoll_event event{};
      event.events = EPOLLIN;
      // The event carries the tool's index into the vector, so the vector must not change while
      // the loop runs.
      event.data.u64 = i;
      if (epoll < 0 || epoll_ctl(epoll, EPOLL_CTL_ADD, tools[i].Fd(), &event) != 0) {
        tally.error = "epoll failed";
        if (epoll >= 0) close(epoll);
        return;
      }
    }
  }
  // Handles one receive of one tool: take in bytes, check each whole frame, queue replacements,
  // send them together. Each path that returns false has set tally.error, which is what stops the
  // outer loop.
  const auto serve = [&](LoadTool& tool) {
    const FrameReader::Result received = tool.Reader().ReceiveSome(alone);
    if (received == FrameReader::Result::kTimeout && !alone) return true;  // nothing after all
    if (received != FrameReader::Result::kFrame) {
      tally.error = "waiting for an answer: " + std::string(ResultName(received));
      return false;
    }
    // Read once, so a whole batch falls in one phase. Relaxed order is enough, because no other
    // data is handed over through the phase.
    const int now = phase.load(std::memory_order_relaxed);
    // One clock reading serves the batch, as arrival time of its answers and as send time of their
    // replacements. The checking done before Flush therefore counts in the next latency of those
    // requests.
    const Clock::time_point at = Clock::now();
    std::string_view reply;
    FrameReader::Result next;
    while ((next = tool.Reader().TryNext(reply)) == FrameReader::Result::kFrame) {
      Clock::time_point sent;
      if (!tool.TakeAnswer(reply, sent, tally.error)) return false;
      // An answer counts by when it is received, so requests sent during the warm-up can count,
      // with their full latency.
      if (now == kMeasure) {
        ++tally.answers;
        tally.latenciesUs.push_back(
            static_cast<float>(std::chrono::duration<double, std::micro>(at - sent).count()));
      }
      if (now != kDone && !tool.QueueOne(at, tally.error)) return false;
    }
    // Other results than kError mean that no further whole frame is at hand, the normal end of a
    // batch.
    if (next == FrameReader::Result::kError) {
      tally.error = "bad frame length";
      return false;
    }
    return tool.Flush(tally.error);
  };
  size_t busy = tools.size();
  Clock::time_point lastAnswer = Clock::now();
  std::array<epoll_event, 64> events{};
  while (busy > 0 && tally.error.empty()) {
    if (alone) {
      if (!serve(tools[0])) break;
    } else {
      // Wakes at least once a second even without events, so that the check for overdue answers
      // below gets its turn.
      const int ready = epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 1000);
      if (ready < 0 && errno != EINTR) {
        tally.error = "epoll_wait failed";
        break;
      }
      // Fails after 30 seconds in which none of this thread's tools became ready. An interrupted
      // wait counts as no event and does not restart that time.
      if (ready <= 0 && Clock::now() - lastAnswer > std::chrono::milliseconds(kReceiveTimeoutMs)) {
        tally.error = "waiting for an answer: timed out";
        break;
      }
      // The break leaves this inner loop alone; the outer one then ends because serve has set the
      // error.
      for (int i = 0; i < ready; ++i) {
        if (!serve(tools[events[static_cast<size_t>(i)].data.u64])) break;
      }
      if (ready > 0) lastAnswer = Clock::now();
    }
    // Counts the tools that still wait for something. Before kDone each answer is replaced within
    // its batch, so this reaches 0 during the final draining.
    busy = 0;
    for (const LoadTool& tool : tools) busy += tool.Idle() ? 0 : 1;
  }
  if (epoll >= 0) close(epoll);
  if (!tally.error.empty()) return;
  for (LoadTool& tool : tools) {
    // By now all requests are answered, so one more frame would be a duplicate or belong to
    // somebody else.
    if (!NothingMoreArrives(tool.Fd(), tool.Reader(), 20)) {
      tally.error = "a frame nobody asked for";
      return;
    }
  }
}

// Polls every 10 ms and returns the last count read. That may still exceed the target when the
// time runs out, and RunConnectCycles then reports the difference as growth.
long WaitForThreadsAtMost(pid_t pid, long target, double limitSeconds) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(limitSeconds));
  long threads = ReadStatusNumber(pid, "Threads");
  while (threads > target && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    threads = ReadStatusNumber(pid, "Threads");
  }
  return threads;
}

// Waits until the server's thread count has held still for a moment (threads for new tools start
// a little after their connections are accepted).
long WaitForSteadyThreads(pid_t pid, double limitSeconds) {
  const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(limitSeconds));
  long last = ReadStatusNumber(pid, "Threads");
  int steady = 0;
  // Five equal readings in a row, 40 ms apart, make at least 200 ms without a change; a single
  // different one starts the count again.
  while (steady < 5 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const long now = ReadStatusNumber(pid, "Threads");
    steady = now == last ? steady + 1 : 0;
    last = now;
  }
  return last;
}

// Context switches of the threads alive at `after`, since `before` (threads that started in
// between count from zero). `skip` leaves one thread out.
long SwitchesBetween(const std::map<pid_t, long>& before, const std::map<pid_t, long>& after,
                     pid_t skip = -1) {
  long switches = 0;
  // Walks the later reading, so a thread that ended in between contributes nothing. A thread going
  // from 100 to 130 and a new one at 5 add up to 35.
  for (const auto& [tid, count] : after) {
    if (tid == skip) continue;
    const auto found = before.find(tid);
    switches += count - (found == before.end() ? 0 : found->second);
  }
  return switches;
}

}  // namespace

int LoadThreads(int tools) {
  // A thread per tool until the cores run out; beyond that a thread serves several tools, each
  // wake-up all of its tools that have answers. Measured here: at 64 tools a thread per core
  // drives the echo harder than a thread per tool, whose wake-ups then take turns on the cores.
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // With 16 cores, 4 tools get 4 threads and 64 tools get 16. The unknown core count, reported as
  // 0, was raised to 1 above.
  return std::max(1, std::min(tools, cores));
}

// User and system time of the whole benchmark process, all its threads together. It is a running
// total, of use as a difference between two calls.
double SelfCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The host's export times so far, asked by a tool of its own outside the load.
struct ExportTimes {
  // Running totals as the host reports them, so RunLoad asks twice and subtracts.
  double commands = 0, exportNs = 0;  // by the thread's CPU clock, whole polls
  // By the monotonic clock, for the commands the thread was not switched out during.
  double wallCommands = 0, wallDequeueNs = 0, wallBeginNs = 0, wallEnqueueNs = 0;
  double switchedOut = 0;
};

// Returns false with the error set when the exchange fails or a field is missing; fields read
// before that keep their new values.
bool AskExportTimes(Tool& control, ExportTimes& times, std::string& error) {
  std::string_view reply;
  if (!SendFrame(control.fd, kExportTimeQuery) ||
      control.reader.Next(reply) != FrameReader::Result::kFrame) {
    error = "no answer to the export time query";
    return false;
  }
  const auto field = [reply](std::string_view key, double& out) {
    // The opening quote is part of the search, so looking for commands does not stop inside
    // wall_commands.
    const std::string quoted = "\"" + std::string(key) + "\":";
    const size_t at = reply.find(quoted);
    if (at == std::string_view::npos) return false;
    // strtod needs a terminated string and the view has none, hence the copy; 32 characters are
    // ample for a number.
    out = std::strtod(std::string(reply.substr(at + quoted.size(), 32)).c_str(), nullptr);
    return true;
  };
  if (!field("commands", times.commands) || !field("export_ns", times.exportNs) ||
      !field("wall_commands", times.wallCommands) ||
      !field("wall_dequeue_ns", times.wallDequeueNs) ||
      !field("wall_begin_ns", times.wallBeginNs) ||
      !field("wall_enqueue_ns", times.wallEnqueueNs) ||
      !field("wall_switched_out", times.switchedOut)) {
    error = "unexpected answer to the export time query: " + Excerpt(reply);
    return false;
  }
  return true;
}

// Opens the tools, spreads them over threads, lets them warm up, and then measures between two
// sets of readings. Once the threads have started, errors are noted and the function runs on to
// the join, because destroying a std::thread that was not joined ends the program.
Measurement RunLoad(const Target& target, int toolCount, int depth, bool pings) {
  Measurement m;
  if (depth < 1 || depth > kMaxDepth) {
    m.error = "at most " + std::to_string(kMaxDepth) + " requests in flight per tool";
    return m;
  }
  std::vector<std::unique_ptr<Tool>> tools;
  if (!OpenTools(target, toolCount, tools, m.error)) return m;
  std::unique_ptr<Tool> control;
  if (target.timeExports) {
    // Takes the first index after the load's tools, so it shares no index with them.
    control = OpenTool(target, toolCount, m.error);
    if (control == nullptr) return m;
  }
  std::atomic<int> phase{kWarmup};
  const int threadCount =
      target.loadThreads > 0 ? std::min(target.loadThreads, toolCount) : LoadThreads(toolCount);
  std::vector<std::vector<LoadTool>> shares(static_cast<size_t>(threadCount));
  const std::string_view pong = PingAnswer(target);
  for (size_t i = 0; i < tools.size(); ++i) {
    // Deals the tools out in turn: 5 tools on 2 threads give 0, 2, 4 and 1, 3. All shares and
    // tallies are in place before the first thread starts, because the threads keep references
    // into these vectors.
    shares[i % shares.size()].emplace_back(*tools[i], depth, pings, pong);
  }
  std::vector<Tally> tallies(shares.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < shares.size(); ++i) {
    threads.emplace_back(DriveTools, std::ref(shares[i]), std::cref(phase), std::ref(tallies[i]));
  }
  SleepSeconds(target.warmupSeconds);
  ExportTimes exportsBefore;
  ExportTimes exportsAfter;
  // Asked before the CPU readings, and the second time after them, so the cost of the query stays
  // out of the server's CPU figures.
  if (control != nullptr) AskExportTimes(*control, exportsBefore, m.error);
  const ProcessCpu cpuBefore = ReadProcessCpu(target.pid);
  const double selfBefore = SelfCpuSeconds();
  const std::map<pid_t, long> switchesBefore = ReadThreadSwitches(target.pid);
  const double interruptsBefore = ReadWakeupInterrupts();
  const Clock::time_point start = Clock::now();
  // The counters are read outside the window on both sides, so reading them does not shorten the
  // measured time.
  phase.store(kMeasure);
  SleepSeconds(target.seconds);
  phase.store(kDone);
  const Clock::time_point end = Clock::now();
  const double selfAfter = SelfCpuSeconds();
  const ProcessCpu cpuAfter = ReadProcessCpu(target.pid);
  const std::map<pid_t, long> switchesAfter = ReadThreadSwitches(target.pid);
  const double interruptsAfter = ReadWakeupInterrupts();
  if (control != nullptr && m.ok()) AskExportTimes(*control, exportsAfter, m.error);
  for (std::thread& thread : threads) thread.join();

  std::vector<float> latencies;
  uint64_t answers = 0;
  for (size_t i = 0; i < tallies.size(); ++i) {
    if (!tallies[i].error.empty() && m.error.empty()) {
      m.error = "load thread " + std::to_string(i) + ": " + tallies[i].error;
    }
    answers += tallies[i].answers;
    latencies.insert(latencies.end(), tallies[i].latenciesUs.begin(), tallies[i].latenciesUs.end());
  }
  if (!m.ok()) return m;
  if (answers == 0) {
    m.error = "no answer within the window";
    return m;
  }
  std::sort(latencies.begin(), latencies.end());
  // Turns seconds over the window into microseconds per answer: with 400,000 answers the factor is
  // 2.5, so 2 s of CPU become 5 us each.
  const double perAnswer = 1e6 / static_cast<double>(answers);
  const double total = cpuAfter.total - cpuBefore.total;
  double library = total;
  // In the bridge's process the main thread is the host's, so its time is taken off to leave the
  // library's threads. For the other kind of server both figures are the same.
  if (target.kind == ServerKind::kBridge) library -= cpuAfter.mainThread - cpuBefore.mainThread;
  m.values = {{"rate", static_cast<double>(answers) / Seconds(end - start)},
              {"p50_us", Percentile(latencies, 0.50)},
              {"p90_us", Percentile(latencies, 0.90)},
              {"p99_us", Percentile(latencies, 0.99)},
              {"cpu_us", total * perAnswer},
              {"lib_cpu_us", library * perAnswer},
              {"tool_cpu_us", (selfAfter - selfBefore) * perAnswer},
              {"switches", static_cast<double>(SwitchesBetween(switchesBefore, switchesAfter)) /
                               static_cast<double>(answers)}};
  // Without a usable pair of readings the value is left out, rather than shown as zero.
  if (interruptsBefore >= 0 && interruptsAfter >= interruptsBefore) {
    m.values["wake_ipis"] = (interruptsAfter - interruptsBefore) / static_cast<double>(answers);
  }
  const double commands = exportsAfter.commands - exportsBefore.commands;
  if (control != nullptr && commands > 0) {
    m.values["export_us"] = (exportsAfter.exportNs - exportsBefore.exportNs) / commands / 1e3;
  }
  const double wallCommands = exportsAfter.wallCommands - exportsBefore.wallCommands;
  if (control != nullptr && wallCommands > 0) {
    // Average microseconds per command for one of the sums: 6,000,000 ns over 20,000 commands are
    // 300 ns, or 0.3 us.
    const auto per = [&](double ExportTimes::*sum) {
      return (exportsAfter.*sum - exportsBefore.*sum) / wallCommands / 1e3;
    };
    const double dequeue = per(&ExportTimes::wallDequeueNs);
    const double begin = per(&ExportTimes::wallBeginNs);
    const double enqueue = per(&ExportTimes::wallEnqueueNs);
    m.values["wall_dequeue_us"] = dequeue;
    m.values["wall_begin_us"] = begin;
    m.values["wall_enqueue_us"] = enqueue;
    m.values["wall_export_us"] = dequeue + begin + enqueue;
    const double switchedOut = exportsAfter.switchedOut - exportsBefore.switchedOut;
    // wallCommands leaves out the commands that were switched out, so the whole is the sum of
    // both: 9,900 and 100 give 1 percent.
    m.values["switched_out_pct"] = 100 * switchedOut / (wallCommands + switchedOut);
  }
  return m;
}

// Sends one payload at a time from a single tool and waits for it to return, so the time is that
// of an undisturbed round trip. Any difference in the bytes fails the run.
Measurement RunLargeEcho(const Target& target, size_t bytes, int repeats) {
  Measurement m;
  std::unique_ptr<Tool> tool = OpenTool(target, 0, m.error);
  if (tool == nullptr) return m;
  // Printable bytes that are not JSON, in a pattern that shows any shift or loss.
  std::string payload(bytes, 'x');
  uint32_t state = 12345;
  // Starts at 1, which leaves the first byte an x. The others run from 0 to o in ASCII: the first
  // step gives 28, hence L. The higher bits are used because the low six of this generator repeat
  // every 64 steps, and a shift by 64 bytes would then go unseen.
  for (size_t i = 1; i < payload.size(); ++i) {
    state = state * 1103515245u + 12345u;
    payload[i] = static_cast<char>('0' + ((state >> 16) % 64));
  }
  std::vector<double> times;
  const ProcessCpu before = ReadProcessCpu(target.pid);
  for (int i = 0; i < repeats; ++i) {
    const Clock::time_point start = Clock::now();
    if (!SendFrame(tool->fd, payload)) {
      m.error = "send failed";
      return m;
    }
    std::string_view reply;
    const FrameReader::Result result = tool->reader.Next(reply);
    // Taken before the comparison, so checking a large answer does not count as transfer time.
    const Clock::time_point end = Clock::now();
    if (result != FrameReader::Result::kFrame) {
      m.error = "waiting for the answer: " + std::string(ResultName(result));
      return m;
    }
    if (reply != payload) {
      m.error = "the answer differs from the command (" + std::to_string(reply.size()) + " bytes)";
      return m;
    }
    times.push_back(Seconds(end - start) * 1e3);
  }
  const ProcessCpu after = ReadProcessCpu(target.pid);
  if (!NothingMoreArrives(tool->fd, tool->reader, 20)) {
    m.error = "a frame nobody asked for";
    return m;
  }
  std::sort(times.begin(), times.end());
  m.values["ms"] = times[times.size() / 2];
  // Per round trip, the first one's growth of buffers included: the server's CPU (with a spinning
  // host's thread) and the pages it touched for the first time.
  m.values["cpu_ms"] = (after.total - before.total) * 1e3 / repeats;
  m.values["faults"] = (after.minorFaults - before.minorFaults) / repeats;
  return m;
}

Measurement RunConnectCycles(const Target& target, int toolCount, int cycles) {
  Measurement m;
  // Spreads the cycles over toolCount threads through a shared counter: each fetch_add claims one
  // cycle, and a thread stops when its number reaches the count. Each thread writes its own
  // element of errors, so no lock is needed, and the first error found is returned.
  auto runCycles = [&](int count) {
    std::atomic<int> next{0};
    std::vector<std::string> errors(static_cast<size_t>(toolCount));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<size_t>(toolCount));
    for (int t = 0; t < toolCount; ++t) {
      threads.emplace_back([&, t]() {
        while (next.fetch_add(1) < count) {
          std::string error;
          std::unique_ptr<Tool> tool = OpenTool(target, t, error);
          if (tool == nullptr) {
            errors[static_cast<size_t>(t)] = error;
            return;
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    for (const std::string& error : errors) {
      if (!error.empty()) return error;
    }
    return std::string();
  };
  const long idleThreads = ReadStatusNumber(target.pid, "Threads");
  // An unmeasured round comes first so that memory the server takes once and keeps does not look
  // like growth. It is a twentieth of the cycles but at least 10: 1,000 cycles give 50, 100 give
  // 10.
  m.error = runCycles(std::max(cycles / 20, 10));
  if (!m.ok()) return m;
  // Threads of the closed connections may take a moment to end; their memory would otherwise raise
  // the starting value and hide growth.
  WaitForThreadsAtMost(target.pid, idleThreads, 3);
  const long rssBefore = ReadStatusNumber(target.pid, "VmRSS");
  const Clock::time_point start = Clock::now();
  m.error = runCycles(cycles);
  const Clock::time_point end = Clock::now();
  if (!m.ok()) return m;
  const long threadsAfter = WaitForThreadsAtMost(target.pid, idleThreads, 3);
  const long rssAfter = ReadStatusNumber(target.pid, "VmRSS");
  m.values = {{"rate", cycles / Seconds(end - start)},
              {"rss_growth_kib", static_cast<double>(rssAfter - rssBefore)},
              {"thread_growth", static_cast<double>(threadsAfter - idleThreads)}};
  return m;
}

Measurement RunIdleTools(const Target& target, int toolCount) {
  Measurement m;
  const long rssBefore = ReadStatusNumber(target.pid, "VmRSS");
  std::vector<std::unique_ptr<Tool>> tools;
  if (!OpenTools(target, toolCount, tools, m.error)) return m;
  // The memory reading has to wait until the server has started its threads for these tools, or
  // their share would be missing.
  const long threads = WaitForSteadyThreads(target.pid, 5);
  const long rss = ReadStatusNumber(target.pid, "VmRSS");
  for (const auto& tool : tools) {
    if (!NothingMoreArrives(tool->fd, tool->reader, 0)) {
      m.error = "an idle tool received a frame";
      return m;
    }
  }
  m.values = {{"rss_mib", static_cast<double>(rss) / 1024.0},
              {"threads", static_cast<double>(threads)},
              {"rss_per_tool_kib", static_cast<double>(rss - rssBefore) / toolCount}};
  return m;
}

// Measures one tool's round trips while another sends large commands and never reads the answers.
// The 4 commands of 4 MiB make about 16 MiB of echoes against a receive buffer of 1 MiB, so the
// answers cannot all be taken in.
Measurement RunStalledNeighbour(const Target& target) {
  constexpr size_t kAnswerBytes = size_t{4} << 20;
  constexpr int kStalledCommands = 4;
  // A small fixed receive buffer makes the stall come quickly and equally on any machine.
  constexpr int kStalledReceiveBuffer = 1 << 20;
  Measurement m;
  std::unique_ptr<Tool> other = OpenTool(target, 1, m.error);
  if (other == nullptr) return m;
  std::unique_ptr<Tool> stalled = OpenTool(target, 2, m.error, kStalledReceiveBuffer);
  if (stalled == nullptr) return m;

  std::unordered_map<uint64_t, Clock::time_point> outstanding;
  uint64_t seq = 0;
  // One checked round trip of the tool that keeps reading, in milliseconds. At most one request is
  // outstanding at a time, so the time holds no queueing behind its own commands.
  auto roundTrip = [&](double& ms) {
    ++seq;
    const Clock::time_point start = Clock::now();
    outstanding.emplace(seq, start);
    if (!SendFrame(other->fd, MakeCommand(other->index, seq))) {
      m.error = "send failed";
      return false;
    }
    std::string_view reply;
    const FrameReader::Result result = other->reader.Next(reply);
    if (result != FrameReader::Result::kFrame) {
      m.error = "the other tool, waiting for its answer: " + std::string(ResultName(result));
      return false;
    }
    Clock::time_point sent;
    if (!TakeCommandAnswer(reply, other->index, outstanding, sent, m.error)) return false;
    ms = Seconds(Clock::now() - start) * 1e3;
    return true;
  };
  // Unmeasured round trips before the stall begins, which also show that the connection works.
  for (int i = 0; i < 20; ++i) {
    double ms = 0;
    if (!roundTrip(ms)) return m;
  }

  // Needs its own thread because a send can block once the stalled connection backs up. It reports
  // no error: the shutdown below is expected to cut it off. From here to the join there must be no
  // return.
  std::thread sender([&]() {
    const std::string filler(kAnswerBytes, 'x');
    for (int i = 0; i < kStalledCommands; ++i) {
      const std::string command = "{\"type\":\"echo\",\"request_id\":\"stall-" + std::to_string(i) +
                                  "\",\"params\":\"" + filler + "\"}";
      if (!SendFrame(stalled->fd, command)) return;
    }
  });
  // The stall holds once the stalled tool's receive queue is full and stops growing.
  const Clock::time_point stallLimit = Clock::now() + std::chrono::seconds(5);
  int queued = 0;
  int steady = 0;
  while (steady < 5 && Clock::now() < stallLimit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int now = 0;
    // Asks how many bytes wait unread in the socket. The half-buffer minimum below keeps an empty
    // queue, which does not change either, from passing as a stall.
    ioctl(stalled->fd, FIONREAD, &now);
    steady = (now == queued && now >= kStalledReceiveBuffer / 2) ? steady + 1 : 0;
    queued = now;
  }

  std::vector<double> times;
  const Clock::time_point start = Clock::now();
  const size_t minimum = target.smoke ? 3 : 20;
  // Goes on until both the time and the number of samples are reached, so slow round trips still
  // give at least 20 values, or 3 in a smoke run.
  while (times.size() < minimum || Seconds(Clock::now() - start) < target.seconds) {
    double ms = 0;
    // Leaves the loop instead of returning, as the sender still has to be joined.
    if (!roundTrip(ms)) break;
    times.push_back(ms);
  }
  bool bothConnected = false;
  if (m.ok()) {
    std::string_view reply;
    if (SendFrame(other->fd, kConnectionsQuery) &&
        other->reader.Next(reply) == FrameReader::Result::kFrame) {
      // The exact text is required, so a server that dropped the stalled tool gives
      // stalled_connected 0. That is a result, not an error.
      bothConnected = reply == "{\"connections\":2}";
    } else {
      m.error = "no answer to the connection count";
    }
  }
  // Makes a send blocked on this socket fail, without which the join could wait for ever. The
  // descriptor itself stays open until the Tool is destroyed.
  shutdown(stalled->fd, SHUT_RDWR);
  sender.join();
  if (!m.ok()) return m;
  if (!NothingMoreArrives(other->fd, other->reader, 20)) {
    m.error = "a frame nobody asked for";
    return m;
  }
  std::sort(times.begin(), times.end());
  // The vector cannot be empty here: without an error the loop above ended with at least its
  // minimum of samples.
  m.values = {{"max_ms", times.back()},
              {"p50_ms", times[times.size() / 2]},
              {"stalled_connected", bothConnected ? 1.0 : 0.0}};
  return m;
}

// Counts how often the server's threads are switched while connected tools send nothing. The tools
// say hello first, and the count starts after the thread number has settled and a further pause,
// so the work of connecting is left out.
Measurement RunIdleWakeups(const Target& target, int toolCount) {
  constexpr std::string_view kHello = "CLIENT_VERSION=2";
  Measurement m;
  std::vector<std::unique_ptr<Tool>> tools;
  if (!OpenTools(target, toolCount, tools, m.error)) return m;
  for (const auto& tool : tools) {
    if (!SendFrame(tool->fd, kHello)) {
      m.error = "send failed";
      return m;
    }
    // The echo server returns the hello; the bridge takes it silently.
    if (target.kind == ServerKind::kEcho) {
      std::string_view reply;
      if (tool->reader.Next(reply) != FrameReader::Result::kFrame || reply != kHello) {
        m.error = "the echo server did not return the hello";
        return m;
      }
    }
  }
  WaitForSteadyThreads(target.pid, 5);
  SleepSeconds(target.smoke ? 0.1 : 0.5);
  const std::map<pid_t, long> before = ReadThreadSwitches(target.pid);
  SleepSeconds(target.smoke ? 0.3 : 3.0);
  const std::map<pid_t, long> after = ReadThreadSwitches(target.pid);
  // On Linux the main thread's id equals the pid, so this leaves the host's own thread out for the
  // bridge. The thread count below still includes it.
  const long switches =
      SwitchesBetween(before, after, target.kind == ServerKind::kBridge ? target.pid : -1);
  for (const auto& tool : tools) {
    if (!NothingMoreArrives(tool->fd, tool->reader, 0)) {
      m.error = "an idle tool received a frame";
      return m;
    }
  }
  // Divides by the length of the pause between the two readings: 30 switches in 3 s are 10 per
  // second.
  m.values = {{"wakeups_per_s", static_cast<double>(switches) / (target.smoke ? 0.3 : 3.0)},
              {"threads", static_cast<double>(after.size())}};
  return m;
}

}  // namespace quorvane::bench
