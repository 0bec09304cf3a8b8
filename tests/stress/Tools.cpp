#include "Tools.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Protocol.h"

namespace quorvane::stress {

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// How long a tool waits for what must come. Safety nets only: a loaded machine under a sanitizer
// is slow, and the host may be paused or busy with a flood.
constexpr Millis kGreetingWait{30000};
constexpr Millis kAnswerWait{60000};
constexpr Millis kCloseWait{60000};
constexpr Millis kSlowWait{5000};
// A tool stops producing while this much of its own output is still unsent.
constexpr size_t kOutputHigh = size_t{1} << 18;

enum class Persona {
  Normal,
  Flooder,
  Slow,
  Vanisher,
  BadLength,
  HalfClose,
  Churn,
  Hellos,
  Burster,
  Backlog
};

// What the bridge queues of one tool's commands, and at least holds of its outgoing frames.
size_t ToolBound(int frameLimit) {
  return std::max<size_t>(size_t{4} << 20, 2 * static_cast<size_t>(frameLimit));
}

struct Context {
  Shared& shared;
  Books& books;
  const ToolOptions& options;
  std::string greeting;
  std::string nativeAnswer;
};

std::string Header(uint64_t length) {
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i, length >>= 8) {
    bytes[static_cast<size_t>(i)] = static_cast<char>(length & 0xFF);
  }
  return bytes;
}

uint64_t DecodeHeader(const char* bytes) {
  uint64_t length = 0;
  for (int i = 0; i < 8; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
  return length;
}

// What a tool must receive for one of its commands.
struct Expect {
  std::string bytes;
  std::string rid;        // the request id the bridge must have read
  bool overflow = false;  // `bytes` exceed the frame limit
};

// A ping in flight; a sync ping also confirms the version hello sent just before it.
struct PingMark {
  uint64_t helloGeneration = 0;
  int version = 0;  // 0: not a sync ping
};

class Connection {
 public:
  Connection(Context& context, uint32_t toolId, uint32_t connId, Rng& random, Persona role)
      : ctx(context), tool(toolId), conn(connId), rng(random), persona(role) {}
  ~Connection() { Close(false); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects to the running bridge and reads the greeting (sending a first frame before it,
  // sometimes). False when no bridge could be reached in one stable epoch.
  bool Open();
  void Close(bool reset);

  // One round of I/O, waiting at most `waitMs`: sends what is queued, reads what came, checks
  // every frame. False once the connection has ended.
  bool Pump(int waitMs);
  bool Ended() const { return ended; }
  bool EpochChanged() const { return ctx.shared.epoch.load() != epoch; }
  bool Idle() const {
    return outstanding.empty() && pings.empty() && natives.empty() && out.size() == outSent;
  }
  size_t Unsent() const { return out.size() - outSent; }
  size_t Outstanding() const { return outstanding.size(); }

  void SendCommand(size_t maxSize);
  // A plain command of about `size` bytes whose answer is about `replySize` bytes.
  void SendSizedCommand(uint32_t size, uint32_t replySize);
  size_t PingsAndNativesPending() const { return pings.size() + natives.size(); }
  void SendPing();
  void SendNative();
  void SendVersionHello(size_t caseIndex);
  void SendPlatformHello();
  void SendRandomTraffic();
  void SendRaw(std::string bytes) { Queue(std::move(bytes)); }
  void HalfClose() { ::shutdown(fd, SHUT_WR); }
  int FrameLimit() const { return limit; }

  // Waits until everything sent has been answered (and every broadcast this tool must get has
  // come); reports what is missing when the wait runs out while the bridge kept running.
  void Drain();
  // Books for a connection that ended: excused when a stop (or the tool itself) ended it; a
  // violation when the bridge dropped a tool that had every right to stay.
  // With `strict`, the tool read everything at full speed and took no broadcasts: no backlog can
  // excuse a drop.
  void SettleEnd(bool mayBeDropped, const char* what, bool strict = false);
  // Waits until fewer than `maxOutstanding` commands are unanswered and little output is unsent.
  // False when the connection ended, or when that did not happen within the wait (reported).
  bool WaitForRoom(size_t maxOutstanding) {
    // A slow reader's answers wait behind whatever was sent to it before (see Drain).
    const bool slow = persona == Persona::Slow;
    const auto deadline = Clock::now() + (slow ? kSlowWait : kAnswerWait);
    while (!ended && (outstanding.size() >= maxOutstanding || Unsent() > kOutputHigh)) {
      if (Clock::now() > deadline) {
        if (!EpochChanged() && !slow) {
          Violation("stalled", std::to_string(outstanding.size()) + " commands unanswered and " +
                                   std::to_string(Unsent()) + " bytes unsent for " +
                                   std::to_string(kAnswerWait.count() / 1000) + " s");
        }
        return false;
      }
      Pump(5);
    }
    return !ended;
  }
  // After WaitForRoom failed: a stalled connection is abandoned; an ended one is left for the
  // persona to settle.
  void LeaveIfStalled() {
    if (ended) return;
    Abandon();
    Close(false);
  }
  // The tool leaves with commands in flight: nobody can tell whether they were answered.
  void Abandon() {
    ctx.shared.commandsExcused.fetch_add(outstanding.size());
    outstanding.clear();
  }
  // Waits for the bridge to end the connection.
  bool WaitClosed(Millis limit);

 private:
  void Queue(std::string bytes) {
    if (outSent > 0 && outSent == out.size()) {
      out.clear();
      outSent = 0;
    }
    out += bytes;
  }
  void QueueFrame(const std::string& payload) {
    recent.push_back(Show(payload, 48));
    if (recent.size() > 4) recent.pop_front();
    Queue(Header(payload.size()) + payload);
  }
  void SendOrder(Order order);
  void Process();
  void HandleFrame(std::string_view payload);
  void OnResponse(std::string_view payload);
  void OnBroadcast(std::string_view payload);
  void OnOverflowReplacement(std::string_view payload);
  void OnOverflowWithoutId(const nlohmann::json& value, const std::string& error,
                           std::string_view payload);
  void OnPong();
  void Violation(const std::string& kind, const std::string& detail) {
    ctx.books.Violation(
        kind, "tool " + std::to_string(tool) + " conn " + std::to_string(conn) + ": " + detail);
  }

  Context& ctx;
  const uint32_t tool;
  const uint32_t conn;
  Rng& rng;
  const Persona persona;

  int fd = -1;
  uint64_t epoch = 0;
  int limit = 0;
  bool ended = false;
  bool greetingDone = false;
  std::string out;
  size_t outSent = 0;
  std::string in;
  size_t inUsed = 0;

  uint32_t nextSeq = 1;
  std::unordered_map<uint32_t, Expect> outstanding;
  std::unordered_map<std::string, uint32_t> overflowByRid;
  std::deque<PingMark> pings;
  std::unordered_multiset<std::string> natives;
  uint32_t nativeCount = 0;

  // Broadcast books. A tool that never announced version 2 or more must get none; after a version
  // hello is confirmed by its pong, the broadcasts begun later must come (2 or more) or must not
  // (1), and every one comes once, in order.
  bool everHigh = false;
  uint64_t helloGeneration = 0;
  bool gapsChecked = false;
  uint64_t gapFrom = 0;
  std::optional<uint64_t> lowSince;
  uint64_t lastBroadcast = 0;

  std::optional<Clock::time_point> outlivedSince;
  bool closedHere = false;  // the tool closed the connection before the bridge did
  // For reports: how the connection ended and what was sent last.
  std::string endNote;
  std::deque<std::string> recent;
};

bool Connection::Open() {
  Shared& shared = ctx.shared;
  const uint64_t first = shared.epoch.load();
  if (first % 2 == 1) return false;
  const int port = shared.port.load();
  limit = shared.frameLimit.load();
  if (shared.epoch.load() != first) return false;
  epoch = first;

  const bool v6 = rng.Chance(0.3);
  fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ctx.books.Violation("tool socket", std::strerror(errno));
    return false;
  }
  if (persona == Persona::Slow) {
    // A small window makes the bridge's sends to this tool block early.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  int rc = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(static_cast<uint16_t>(port));
    address.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (rc != 0) {
    if (!EpochChanged()) {
      Violation("connect refused while the bridge ran", std::strerror(errno));
    }
    Close(false);
    return false;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  shared.connections.fetch_add(1);

  // A tool may speak before it has read the greeting.
  if (rng.Chance(0.2)) SendPing();
  const auto deadline = Clock::now() + kGreetingWait;
  while (!greetingDone && !ended && Clock::now() < deadline) Pump(20);
  if (!greetingDone) {
    if (!EpochChanged() && !ended) Violation("greeting", "none within the wait");
    if (!EpochChanged() && ended) Violation("greeting", "connection ended before the greeting");
    Close(false);
    return false;
  }
  // The connection belongs to this epoch's bridge only when no stop began meanwhile.
  if (EpochChanged()) {
    Close(false);
    return false;
  }
  return true;
}

void Connection::Close(bool reset) {
  if (fd < 0) return;
  if (reset) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  }
  ::close(fd);
  fd = -1;
  if (!ended) closedHere = true;
  ended = true;
}

bool Connection::Pump(int waitMs) {
  if (ended || fd < 0) return false;
  // A stop closes every connection before the next start is published. What the bridge had
  // queued before may still trickle in to a slow reader; the connection must end once it stops.
  if (ctx.shared.epoch.load() >= epoch + 2) {
    if (!outlivedSince) outlivedSince = Clock::now();
    if (Clock::now() - *outlivedSince > kCloseWait) {
      std::string last;
      for (const auto& frame : recent) last += " [" + frame + "]";
      Violation("outlived a stop",
                "the connection (persona " + std::to_string(static_cast<int>(persona)) +
                    ", epoch " + std::to_string(epoch) + ", now " +
                    std::to_string(ctx.shared.epoch.load()) + ", " + std::to_string(Unsent()) +
                    " bytes unsent) is still open after the bridge "
                    "restarted; last frames sent:" +
                    last);
      Close(false);
      return false;
    }
  }
  const bool slow = persona == Persona::Slow;
  pollfd p{fd, static_cast<short>(POLLIN | (Unsent() > 0 ? POLLOUT : 0)), 0};
  const int ready = ::poll(&p, 1, waitMs);
  if (ready < 0 && errno != EINTR) {
    ended = true;
    return false;
  }
  if (ready <= 0) return true;
  if ((p.revents & POLLOUT) != 0) {
    while (Unsent() > 0) {
      const ssize_t sent = ::send(fd, out.data() + outSent, Unsent(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        outSent += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      // The bridge has gone; what it sent before may still be readable.
      break;
    }
    if (Unsent() == 0) {
      out.clear();
      outSent = 0;
    }
  }
  if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
    char chunk[65536];
    for (int rounds = 0; rounds < 64; ++rounds) {
      const size_t want = slow ? 512 : sizeof chunk;
      const ssize_t got = ::recv(fd, chunk, want, MSG_DONTWAIT);
      if (got > 0) {
        in.append(chunk, static_cast<size_t>(got));
        outlivedSince.reset();
        if (slow) break;
        continue;
      }
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      endNote = got == 0 ? "end of stream" : std::strerror(errno);
      Process();
      ended = true;
      return false;
    }
    Process();
    if (slow) std::this_thread::sleep_for(Millis(1 + rng.Below(8)));
  }
  return !ended;
}

void Connection::Process() {
  if (!greetingDone) {
    const size_t end = in.find('\n');
    if (end == std::string::npos) {
      if (in.size() > 4096) {
        Violation("greeting", "no line feed in " + Show(in));
        in.clear();
        greetingDone = true;
      }
      return;
    }
    const std::string line = in.substr(0, end + 1);
    if (line != ctx.greeting) {
      Violation("greeting",
                "got '" + Show(line, 300) + "', want '" + Show(ctx.greeting, 300) + "'");
    }
    inUsed = end + 1;
    greetingDone = true;
  }
  while (in.size() - inUsed >= 8) {
    const uint64_t length = DecodeHeader(in.data() + inUsed);
    if (length == 0 || length > static_cast<uint64_t>(limit)) {
      Violation("frame length", "the bridge sent a frame of " + std::to_string(length) +
                                    " bytes with a limit of " + std::to_string(limit));
      in.clear();
      inUsed = 0;
      Close(false);
      return;
    }
    if (in.size() - inUsed - 8 < length) break;
    HandleFrame(std::string_view(in).substr(inUsed + 8, length));
    inUsed += 8 + length;
  }
  if (inUsed > 0 && (inUsed == in.size() || inUsed > (size_t{1} << 20))) {
    in.erase(0, inUsed);
    inUsed = 0;
  }
}

void Connection::HandleFrame(std::string_view payload) {
  static constexpr std::string_view kNativePrefix = R"({"data":{"data":{"projectRoot":)";
  if (payload == kPong) {
    OnPong();
  } else if (payload.substr(0, 3) == "BC<") {
    OnBroadcast(payload);
  } else if (payload.substr(0, kNativePrefix.size()) == kNativePrefix) {
    const auto it = natives.find(std::string(payload));
    if (it == natives.end()) {
      Violation("native answer", "unexpected " + Show(payload, 300));
    } else {
      natives.erase(it);
      ctx.shared.nativeAnswers.fetch_add(1);
    }
  } else if (payload.substr(0, kOverflowPrefix.size()) == kOverflowPrefix) {
    OnOverflowReplacement(payload);
  } else {
    OnResponse(payload);
  }
}

void Connection::OnPong() {
  if (pings.empty()) {
    Violation("pong", "a pong with no ping in flight");
    return;
  }
  const PingMark mark = pings.front();
  pings.pop_front();
  ctx.shared.pongs.fetch_add(1);
  if (mark.version == 0 || mark.helloGeneration != helloGeneration) return;
  // The bridge has taken the hello: every broadcast begun from now on sees this version.
  const uint64_t started = ctx.shared.broadcastsStarted.load();
  if (mark.version >= 2) {
    gapsChecked = true;
    gapFrom = started + 1;
  } else if (everHigh) {
    lowSince = started;
  }
}

void Connection::OnResponse(std::string_view payload) {
  const std::optional<Order> order = FindToken(payload);
  if (!order) {
    Violation("response without token", Show(payload));
    return;
  }
  if (order->tool == kNobody) {
    Violation("misrouted response", "the answer to a never-issued id arrived: " + Show(payload));
    return;
  }
  if (order->tool != tool || order->conn != conn) {
    Violation("misrouted response", "an answer for tool " + std::to_string(order->tool) + " conn " +
                                        std::to_string(order->conn) + " arrived");
    return;
  }
  const auto it = outstanding.find(order->seq);
  if (it == outstanding.end()) {
    Violation("answered twice", "command " + TokenText(*order) + " was already answered");
    return;
  }
  const Expect& expect = it->second;
  if (payload != expect.bytes) {
    size_t at = 0;
    while (at < payload.size() && at < expect.bytes.size() && payload[at] == expect.bytes[at]) {
      ++at;
    }
    Violation("response bytes", TokenText(*order) + " (rid '" + Show(expect.rid) +
                                    "'): " + std::to_string(payload.size()) + " bytes, want " +
                                    std::to_string(expect.bytes.size()) + ", first difference at " +
                                    std::to_string(at) + ": got '" + Show(payload.substr(at), 40) +
                                    "' want '" +
                                    Show(std::string_view(expect.bytes).substr(at), 40) + "'");
  } else {
    ctx.shared.commandsChecked.fetch_add(1);
  }
  if (expect.overflow) overflowByRid.erase(expect.rid);
  outstanding.erase(it);
}

void Connection::OnOverflowReplacement(std::string_view payload) {
  try {
    const nlohmann::json value = nlohmann::json::parse(payload);
    const std::string error = value.at("error").get<std::string>();
    if (!value.contains("request_id")) {
      OnOverflowWithoutId(value, error, payload);
      return;
    }
    const std::string rid = value.at("request_id").get<std::string>();
    const auto found = overflowByRid.find(rid);
    if (found == overflowByRid.end()) {
      Violation("overflow replacement", "for no overflowing command: " + Show(payload, 300));
      return;
    }
    const auto it = outstanding.find(found->second);
    unsigned long long size = 0;
    unsigned long long frameLimit = 0;
    char tail = 0;
    const int fields =
        std::sscanf(error.c_str(), "response of %llu bytes exceeds the frame limit of %llu byte%c",
                    &size, &frameLimit, &tail);
    if (fields != 3 || frameLimit != static_cast<unsigned long long>(limit) || size <= frameLimit ||
        value.size() != 3 || value.at("success") != false) {
      Violation("overflow replacement", "malformed: " + Show(payload, 300));
    } else {
      ctx.shared.overflowReplaced.fetch_add(1);
    }
    if (it != outstanding.end()) outstanding.erase(it);
    overflowByRid.erase(found);
  } catch (const std::exception& error) {
    Violation("overflow replacement", std::string(error.what()) + ": " + Show(payload, 300));
  }
}

// The error that even with the id would exceed the limit: it names the id's length instead, and
// stands for one of the overflowing commands whose id has that length.
void Connection::OnOverflowWithoutId(const nlohmann::json& value, const std::string& error,
                                     std::string_view payload) {
  unsigned long long size = 0;
  unsigned long long frameLimit = 0;
  unsigned long long ridLength = 0;
  char tail = 0;
  const int fields = std::sscanf(error.c_str(),
                                 "response of %llu bytes exceeds the frame limit of %llu bytes; "
                                 "its request_id of %llu bytes is left ou%c",
                                 &size, &frameLimit, &ridLength, &tail);
  auto found = overflowByRid.begin();
  while (found != overflowByRid.end() && found->first.size() != ridLength) ++found;
  if (fields != 4 || tail != 't' || frameLimit != static_cast<unsigned long long>(limit) ||
      size <= frameLimit || value.size() != 2 || value.at("success") != false) {
    Violation("overflow replacement", "malformed: " + Show(payload, 300));
  } else if (found == overflowByRid.end()) {
    Violation("overflow replacement", "for no overflowing command: " + Show(payload, 300));
    return;
  } else {
    // The id may be left out only when the error with it would not fit either.
    const size_t reason = error.find("; its request_id");
    const size_t withId = 42 + reason +
                          nlohmann::json(found->first)
                              .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                              .size();
    if (withId <= static_cast<size_t>(limit)) {
      Violation("overflow replacement", "the id of " + std::to_string(ridLength) +
                                            " bytes would have fit: " + Show(payload, 300));
    }
    ctx.shared.overflowIdLeftOut.fetch_add(1);
  }
  if (found == overflowByRid.end()) return;
  outstanding.erase(found->second);
  overflowByRid.erase(found);
}

void Connection::OnBroadcast(std::string_view payload) {
  const std::optional<uint64_t> seq = CheckBroadcast(payload);
  if (!seq) {
    Violation("broadcast bytes", Show(payload));
    return;
  }
  ctx.shared.broadcastsReceived.fetch_add(1);
  if (!everHigh) {
    Violation("broadcast to a version-1 tool", "broadcast " + std::to_string(*seq));
  } else if (lowSince && *seq > *lowSince) {
    Violation("broadcast to a version-1 tool",
              "broadcast " + std::to_string(*seq) + " came after the switch back to version 1");
  }
  if (ctx.shared.FateOf(*seq) == kFateRefused) {
    Violation("refused broadcast delivered", "broadcast " + std::to_string(*seq));
  }
  if (*seq <= lastBroadcast) {
    Violation("broadcast order",
              "broadcast " + std::to_string(*seq) + " after " + std::to_string(lastBroadcast));
    return;
  }
  if (gapsChecked) {
    uint64_t from = std::max(lastBroadcast + 1, gapFrom);
    if (*seq > kBroadcastRing && from < *seq - kBroadcastRing) from = *seq - kBroadcastRing;
    for (uint64_t missing = from; missing < *seq; ++missing) {
      if (ctx.shared.FateOf(missing) == kFateSure) {
        Violation("broadcast lost", "broadcast " + std::to_string(missing) +
                                        " never came; broadcast " + std::to_string(*seq) + " did");
      }
    }
  }
  lastBroadcast = *seq;
}

void Connection::SendCommand(size_t maxSize) {
  Order order;
  order.tool = tool;
  order.conn = conn;
  order.seq = nextSeq++;
  order.shape = static_cast<Shape>(rng.Below(static_cast<uint64_t>(Shape::kCount)));
  if (rng.Chance(0.4)) order.shape = Shape::Plain;
  order.rid = static_cast<uint8_t>(rng.Below(kRidKinds));
  order.reply = static_cast<Reply>(rng.Below(static_cast<uint64_t>(Reply::kCount)));
  const auto frameLimit = static_cast<uint64_t>(limit);
  const uint64_t cap = std::min<uint64_t>(frameLimit, maxSize);
  order.size = static_cast<uint32_t>(rng.Chance(0.02) ? cap : rng.LogUniform(16, cap));
  if (order.shape == Shape::Deep || order.shape == Shape::DeepInvalid) {
    order.size = std::min<uint32_t>(order.size, 1u << 18);
  }
  // Now and then an answer right at the limit, which the written-in id can push over it.
  const bool atLimit = maxSize >= frameLimit && rng.Chance(0.02);
  order.replySize =
      static_cast<uint32_t>(atLimit ? frameLimit - rng.Below(24) : rng.LogUniform(16, cap));
  order.salt = static_cast<uint32_t>(rng.Next());
  SendOrder(order);
}

void Connection::SendSizedCommand(uint32_t size, uint32_t replySize) {
  Order order;
  order.tool = tool;
  order.conn = conn;
  order.seq = nextSeq++;
  order.rid = static_cast<uint8_t>(rng.Below(kRidKinds));
  order.size = size;
  order.replySize = replySize;
  order.salt = static_cast<uint32_t>(rng.Next());
  SendOrder(order);
}

void Connection::SendOrder(Order order) {
  const auto frameLimit = static_cast<uint64_t>(limit);
  std::string payload = CommandFor(order);
  if (payload.size() > frameLimit) {
    order.size = 64;
    payload = CommandFor(order);
  }
  Expect expect;
  expect.rid = ReferenceRequestId(payload);
  expect.bytes = ReferenceInject(ResponseFor(order), expect.rid);
  expect.overflow = expect.bytes.size() > frameLimit;
  if (expect.overflow) overflowByRid[expect.rid] = order.seq;
  outstanding.emplace(order.seq, std::move(expect));
  QueueFrame(payload);
  ctx.shared.commandsSent.fetch_add(1);
}

void Connection::SendPing() {
  static const char* const kPings[] = {"ping", " ping", "ping\n", "\t ping \r\n"};
  QueueFrame(kPings[rng.Below(4)]);
  pings.push_back(PingMark{});
}

void Connection::SendNative() {
  const std::string rid = rng.Chance(0.3)
                              ? std::string()
                              : "n-" + std::to_string(conn) + "-" + std::to_string(nativeCount++);
  natives.insert(ReferenceInject(ctx.nativeAnswer, rid));
  QueueFrame(NativeCommand(rid));
}

void Connection::SendVersionHello(size_t caseIndex) {
  const VersionCase& hello = VersionCaseAt(caseIndex);
  QueueFrame((rng.Chance(0.2) ? "  CLIENT_VERSION=" : "CLIENT_VERSION=") +
             std::string(hello.value));
  ++helloGeneration;
  gapsChecked = false;
  lowSince.reset();
  if (hello.version >= 2) everHigh = true;
  QueueFrame("ping");
  pings.push_back(PingMark{helloGeneration, hello.version});
}

void Connection::SendPlatformHello() {
  static const char* const kPlatforms[] = {"linux",        "  spaced out  ",  "",
                                           "q\"b\\s",      "ctl\x01\x1f\x7f", "utf8 \xC3\xBC",
                                           "bad \xFF\xFE", "tab\tline\nfeed", "\xE2\x82"};
  std::string platform = kPlatforms[rng.Below(sizeof kPlatforms / sizeof kPlatforms[0])];
  if (rng.Chance(0.05))
    platform.assign(std::min<size_t>(2000, static_cast<size_t>(limit) - 9), 'p');
  QueueFrame("PLATFORM=" + platform);
}

void Connection::SendRandomTraffic() {
  const uint64_t roll = rng.Below(100);
  if (roll < 75) {
    SendCommand(rng.Chance(0.1) ? static_cast<size_t>(limit) : 8192);
  } else if (roll < 87) {
    SendPing();
  } else if (roll < 94) {
    SendNative();
  } else if (roll < 97) {
    SendPlatformHello();
  } else {
    SendVersionHello(rng.Below(VersionCaseCount()));
  }
}

void Connection::Drain() {
  // Broadcasts that ended before the wait began must all come to a tool that checks them.
  uint64_t lastSure = 0;
  if (gapsChecked && persona != Persona::Slow) {
    const uint64_t done = ctx.shared.broadcastsDone.load();
    for (uint64_t seq = done; seq >= gapFrom && seq > 0 && done - seq < 4096; --seq) {
      if (ctx.shared.FateOf(seq) == kFateSure) {
        lastSure = seq;
        break;
      }
    }
  }
  // A slow reader's answers queue behind everything sent to it before, broadcasts included,
  // which may take longer than any wait: it leaves after a while, its books unsettled.
  const bool slow = persona == Persona::Slow;
  const auto deadline = Clock::now() + (slow ? kSlowWait : kAnswerWait);
  while (!ended && Clock::now() < deadline) {
    if (Idle() && lastBroadcast >= lastSure) return;
    Pump(20);
  }
  if (ended || EpochChanged()) return;
  if (slow) {
    Abandon();
    return;
  }
  std::string missing;
  for (const auto& [seq, expect] : outstanding) {
    if (missing.size() > 200) break;
    missing += " " + std::to_string(seq) + (expect.overflow ? "(overflowing)" : "");
  }
  if (!outstanding.empty() || !natives.empty() || !pings.empty()) {
    Violation("never answered", std::to_string(outstanding.size()) + " commands, " +
                                    std::to_string(natives.size()) + " native commands and " +
                                    std::to_string(pings.size()) + " pings unanswered after " +
                                    std::to_string(kAnswerWait.count() / 1000) + " s; seqs" +
                                    missing);
  }
  if (lastBroadcast < lastSure) {
    Violation("broadcast lost", "broadcast " + std::to_string(lastSure) + " never came (last " +
                                    std::to_string(lastBroadcast) + ")");
  }
}

void Connection::SettleEnd(bool mayBeDropped, const char* what, bool strict) {
  if (closedHere) return;  // the tool ended it (and said why)
  const size_t inFlight = outstanding.size() + natives.size() + pings.size();
  if (EpochChanged() || mayBeDropped) {
    ctx.shared.commandsExcused.fetch_add(outstanding.size());
    return;
  }
  // An answer the id makes too long is replaced by an error and never ends a connection, so it
  // explains nothing here. The bridge drops a tool that has more than its bound (twice the frame
  // limit) waiting and takes nothing of it for a while; a tool of this process pumps its socket
  // all the time, but a loaded machine may starve it. That can explain a drop only when more than
  // the bound may have been waiting: a tool that takes broadcasts, or one with that much to come.
  size_t coming = pings.size() * kPong.size();
  for (const auto& entry : outstanding) coming += entry.second.bytes.size();
  for (const auto& answer : natives) coming += answer.size();
  // A tool that reads every byte as it comes and takes no broadcasts is never behind for long
  // enough: however large the burst of its answers, it must keep its connection.
  if (!strict && (everHigh || coming > 2 * static_cast<size_t>(limit))) {
    ctx.shared.behindDropped.fetch_add(1);
    ctx.shared.commandsExcused.fetch_add(outstanding.size());
    return;
  }
  std::string last;
  for (const auto& frame : recent) last += " [" + frame + "]";
  Violation("dropped", std::string("the bridge ended a ") + what + " tool's connection (" +
                           endNote + ") with " + std::to_string(inFlight) +
                           " frames unanswered; last frames sent:" + last);
}

bool Connection::WaitClosed(Millis wait) {
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    if (!Pump(20)) return true;
  }
  return false;
}

// One tool: one connection after another, each with a persona, until the run ends.
class Tool {
 public:
  Tool(Context& context, uint32_t toolId)
      : ctx(context), id(toolId), rng(context.options.seed * 0x100000001B3ull + toolId) {}
  void Run();

 private:
  Persona PickPersona() {
    const uint64_t roll = rng.Below(100);
    if (roll < 30) return Persona::Normal;
    if (roll < 33) return Persona::Burster;
    if (roll < 36) return Persona::Backlog;
    if (roll < 44) return Persona::Flooder;
    if (roll < 52) return Persona::Slow;
    if (roll < 62) return Persona::Vanisher;
    if (roll < 70) return Persona::BadLength;
    if (roll < 77) return Persona::HalfClose;
    if (roll < 90) return Persona::Churn;
    return Persona::Hellos;
  }
  bool Finishing() const { return ctx.shared.finish.load(); }
  // Traffic of one ordinary session: `count` actions with reads in between.
  void Talk(Connection& c, int count, size_t maxOutstanding);
  void HelloPlan(Connection& c);

  void Normal(Connection& c);
  void Flooder(Connection& c);
  void Slow(Connection& c);
  void Vanisher(Connection& c);
  void BadLength(Connection& c);
  void HalfClose(Connection& c);
  void Churn(Connection& c);
  void Hellos(Connection& c);
  void Burster(Connection& c);
  void Backlog(Connection& c);

  Context& ctx;
  const uint32_t id;
  Rng rng;
};

void Tool::Talk(Connection& c, int count, size_t maxOutstanding) {
  for (int i = 0; i < count && !Finishing() && !c.Ended(); ++i) {
    if (!c.WaitForRoom(maxOutstanding)) {
      c.LeaveIfStalled();
      return;
    }
    c.SendRandomTraffic();
    c.Pump(static_cast<int>(rng.Below(3)));
  }
}

void Tool::HelloPlan(Connection& c) {
  const uint64_t roll = rng.Below(10);
  if (roll < 4) return;
  if (roll < 6) c.SendPlatformHello();
  c.SendVersionHello(rng.Below(VersionCaseCount()));
  if (roll == 9) {
    c.SendVersionHello(0);  // 2, then back to 1
    c.SendVersionHello(6);
  }
}

void Tool::Normal(Connection& c) {
  HelloPlan(c);
  Talk(c, static_cast<int>(5 + rng.Below(150)), 48);
  if (!c.Ended() && rng.Chance(0.85)) c.Drain();
  if (c.Ended()) {
    c.SettleEnd(false, "normal");
  } else {
    c.Abandon();
  }
  c.Close(rng.Chance(0.2));
}

void Tool::Flooder(Connection& c) {
  if (rng.Chance(0.5)) c.SendVersionHello(0);
  const int count = static_cast<int>(200 + rng.Below(2000));
  for (int i = 0; i < count && !Finishing() && !c.Ended(); ++i) {
    if (!c.WaitForRoom(SIZE_MAX)) {
      c.LeaveIfStalled();
      break;
    }
    c.SendCommand(4096);
    c.Pump(0);
  }
  if (!c.Ended()) c.Drain();
  if (c.Ended()) c.SettleEnd(false, "flooding");
  c.Close(false);
}

void Tool::Slow(Connection& c) {
  c.SendVersionHello(rng.Below(2));
  Talk(c, static_cast<int>(rng.Below(20)), 8);
  const auto until = std::chrono::steady_clock::now() + Millis(300 + rng.Below(2500));
  while (!c.Ended() && !Finishing() && std::chrono::steady_clock::now() < until) c.Pump(10);
  if (!c.Ended()) c.Drain();
  if (c.Ended()) {
    // A reader this slow may be dropped: that is how the bridge bounds what waits for it.
    if (!c.EpochChanged()) ctx.shared.slowDropped.fetch_add(1);
    c.SettleEnd(true, "slow");
  }
  c.Close(false);
}

void Tool::Vanisher(Connection& c) {
  HelloPlan(c);
  Talk(c, static_cast<int>(rng.Below(30)), 16);
  const uint64_t limit = static_cast<uint64_t>(c.FrameLimit());
  const uint64_t announced = 1 + rng.Below(limit);
  switch (rng.Below(3)) {
    case 0:
      c.SendRaw(Header(announced).substr(0, 1 + rng.Below(7)));
      break;
    case 1:
      c.SendRaw(Header(announced));
      break;
    default:
      c.SendRaw(Header(announced) + std::string(static_cast<size_t>(announced / 2), 'v'));
      break;
  }
  for (int i = 0; i < 3; ++i) c.Pump(static_cast<int>(rng.Below(10)));
  c.SettleEnd(true, "vanishing");
  c.Close(rng.Chance(0.5));
}

void Tool::BadLength(Connection& c) {
  Talk(c, static_cast<int>(rng.Below(20)), 16);
  const uint64_t limit = static_cast<uint64_t>(c.FrameLimit());
  uint64_t length = 0;
  switch (rng.Below(5)) {
    case 0:
      length = 0;
      break;
    case 1:
      length = limit + 1;
      break;
    case 2:
      length = uint64_t{1} << 63;
      break;
    case 3:
      length = ~uint64_t{0};
      break;
    default:
      length = (uint64_t{1} << 32) + 5;
      break;
  }
  c.SendRaw(Header(length) + "xyz");
  if (c.WaitClosed(kCloseWait)) {
    if (!c.EpochChanged()) ctx.shared.badLengthClosed.fetch_add(1);
  } else if (!c.EpochChanged()) {
    ctx.books.Violation("bad length kept", "tool " + std::to_string(id) + ": a frame of " +
                                               std::to_string(length) + " bytes (limit " +
                                               std::to_string(limit) +
                                               ") did not end the connection");
  }
  c.SettleEnd(true, "bad-length");
  c.Close(false);
}

void Tool::HalfClose(Connection& c) {
  HelloPlan(c);
  Talk(c, static_cast<int>(1 + rng.Below(20)), 16);
  if (!c.WaitForRoom(SIZE_MAX) && !c.Ended()) {
    c.LeaveIfStalled();
    return;
  }
  while (!c.Ended() && c.Unsent() > 0) c.Pump(5);  // below the high mark: it drains at once
  c.HalfClose();
  const auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (!c.Ended() && !c.Idle() && std::chrono::steady_clock::now() < deadline) c.Pump(20);
  if (c.Idle()) {
    ctx.shared.halfCloseAnswered.fetch_add(1);
  } else if (c.Ended()) {
    if (!c.EpochChanged()) {
      ctx.shared.halfCloseCut.fetch_add(1);
      if (ctx.options.strictHalfClose) {
        ctx.books.Violation("half-close",
                            "tool " + std::to_string(id) + ": connection ended with " +
                                std::to_string(c.Outstanding()) + " commands unanswered");
      }
    }
    c.SettleEnd(true, "half-closed");
  } else if (!c.EpochChanged()) {
    ctx.books.Violation("half-close", "tool " + std::to_string(id) +
                                          ": neither answered nor closed within the wait");
  }
  c.Close(false);
}

void Tool::Churn(Connection& c) {
  switch (rng.Below(3)) {
    case 0:
      c.Close(true);
      break;
    case 1:
      c.SendPing();
      c.Drain();
      if (c.Ended()) c.SettleEnd(false, "pinging");
      c.Close(false);
      break;
    default:
      c.Close(false);
      break;
  }
}

void Tool::Hellos(Connection& c) {
  const int rounds = static_cast<int>(3 + rng.Below(10));
  for (int i = 0; i < rounds && !c.Ended() && !Finishing(); ++i) {
    if (rng.Chance(0.5)) c.SendPlatformHello();
    c.SendVersionHello(rng.Below(VersionCaseCount()));
    Talk(c, static_cast<int>(rng.Below(6)), 16);
    const auto until = std::chrono::steady_clock::now() + Millis(rng.Below(200));
    while (!c.Ended() && std::chrono::steady_clock::now() < until) c.Pump(10);
  }
  if (!c.Ended()) c.Drain();
  if (c.Ended()) c.SettleEnd(false, "hello-changing");
  c.Close(false);
}

// Asks for answers near the frame limit all at once, more of them than the tool's bound where the
// limit allows, and reads at full speed: the host answers them in a burst, and the tool must keep
// its connection and get every one. No broadcasts, so nothing else can be behind.
void Tool::Burster(Connection& c) {
  const auto limit = static_cast<size_t>(c.FrameLimit());
  const auto replySize = static_cast<uint32_t>(std::max<size_t>(16, limit * 9 / 10));
  const size_t wanted = ToolBound(c.FrameLimit()) * 3 / 2 / replySize + 1;
  const int count = static_cast<int>(std::clamp<size_t>(wanted, 2, 64));
  for (int i = 0; i < count; ++i) c.SendSizedCommand(64, replySize);
  c.SendPing();
  c.Drain();
  if (c.Ended()) {
    c.SettleEnd(false, "bursting", true);
  } else if (c.Idle()) {
    ctx.shared.burstsAnswered.fetch_add(1);
  }
  if (!c.Ended()) c.Abandon();
  c.Close(false);
}

// Waits for a reload, then sends more commands than its budget holds, then a ping and the
// project-root command: both must be answered while the reload lasts, not after it.
void Tool::Backlog(Connection& c) {
  const auto waitUntil = Clock::now() + Millis(3000);
  uint64_t pause = 0;
  while (!c.Ended() && !Finishing() && Clock::now() < waitUntil) {
    if (ctx.shared.paused.load()) {
      pause = ctx.shared.pauses.load();
      break;
    }
    c.Pump(10);
  }
  const auto samePause = [&] {
    return pause != 0 && ctx.shared.paused.load() && ctx.shared.pauses.load() == pause;
  };
  if (samePause()) {
    const auto limit = static_cast<size_t>(c.FrameLimit());
    const auto size = static_cast<uint32_t>(std::min<size_t>(limit - 64, size_t{64} << 10));
    const size_t count = std::min<size_t>(ToolBound(c.FrameLimit()) * 3 / 2 / size + 1, 3000);
    for (size_t i = 0; i < count; ++i) c.SendSizedCommand(size, 16);
    c.SendPing();
    c.SendNative();
    const auto sent = Clock::now();
    while (!c.Ended() && c.PingsAndNativesPending() > 0 && samePause()) {
      if (Clock::now() - sent > Millis(2000)) {
        if (!c.EpochChanged()) {
          ctx.books.Violation("held behind a full budget",
                              "tool " + std::to_string(id) + ": " +
                                  std::to_string(c.PingsAndNativesPending()) +
                                  " pings and project-root commands unanswered for 2 s of a "
                                  "reload, behind " +
                                  std::to_string(count) + " commands");
        }
        break;
      }
      c.Pump(10);
    }
    if (!c.Ended() && c.PingsAndNativesPending() == 0 && samePause()) {
      ctx.shared.pongsBudgetFull.fetch_add(1);
    }
  }
  if (!c.Ended()) c.Drain();
  if (c.Ended()) c.SettleEnd(false, "backlogged");
  if (!c.Ended()) c.Abandon();
  c.Close(false);
}

void Tool::Run() {
  uint32_t connNo = 0;
  while (!Finishing()) {
    const Persona persona = PickPersona();
    Connection c(ctx, id, ++connNo, rng, persona);
    if (!c.Open()) {
      std::this_thread::sleep_for(Millis(2 + rng.Below(20)));
      continue;
    }
    switch (persona) {
      case Persona::Normal:
        Normal(c);
        break;
      case Persona::Flooder:
        Flooder(c);
        break;
      case Persona::Slow:
        Slow(c);
        break;
      case Persona::Vanisher:
        Vanisher(c);
        break;
      case Persona::BadLength:
        BadLength(c);
        break;
      case Persona::HalfClose:
        HalfClose(c);
        break;
      case Persona::Churn:
        Churn(c);
        break;
      case Persona::Hellos:
        Hellos(c);
        break;
      case Persona::Burster:
        Burster(c);
        break;
      case Persona::Backlog:
        Backlog(c);
        break;
    }
  }
}

}  // namespace

uint64_t RunTools(Shared& shared, const ToolOptions& options) {
  Books books("tools");
  Context context{shared, books, options, GreetingFor(options.projectRoot),
                  NativeAnswer(options.projectRoot)};
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(options.tools));
  for (int i = 0; i < options.tools; ++i) {
    threads.emplace_back([&context, i] {
      Tool tool(context, static_cast<uint32_t>(i + 1));
      tool.Run();
    });
  }
  for (auto& thread : threads) thread.join();
  books.PrintSummary();
  shared.toolViolations.store(books.Total());
  return books.Total();
}

}  // namespace quorvane::stress
