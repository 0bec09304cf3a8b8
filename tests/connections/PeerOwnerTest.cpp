// Serving only tools of the editor's own user and root: reading the kernel's socket tables, each
// way of asking, and a bridge run by one user facing tools of others.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/PosixPeerOwner.h"
#include "support/BridgeTest.h"
#include "support/ScratchDir.h"

namespace quorvane::test {
namespace {

using platform::JudgePeerOwner;
using platform::kTimeWaitTimer;
using platform::LookUpPeerOwner;
using platform::ParseProcTcpLine;
using platform::PeerOwner;
using platform::PeerOwnerSources;
using platform::SocketEnd;

SocketEnd End(const char* host, uint16_t port) {
  SocketEnd end;
  end.port = port;
  if (std::strchr(host, ':') == nullptr) {
    end.family = AF_INET;
    inet_pton(AF_INET, host, end.address.data());
  } else {
    end.family = AF_INET6;
    inet_pton(AF_INET6, host, end.address.data());
  }
  return end;
}

std::string Text(const SocketEnd& end) {
  char host[INET6_ADDRSTRLEN] = {};
  inet_ntop(end.family, end.address.data(), host, sizeof host);
  return std::string(end.family == AF_INET ? "v4 " : "v6 ") + host + " port " +
         std::to_string(end.port);
}

// ---------------------------------------------------------------------------------------------
// Rows of /proc/net/tcp and /proc/net/tcp6. The kernel prints each 32-bit address word as the
// machine holds it; these literals are for a little-endian machine, the only kind the library
// is built for.

struct RowCase {
  const char* name;
  const char* line;
  const char* local;
  uint16_t localPort;
  const char* remote;
  uint16_t remotePort;
  unsigned timer;
  uint32_t uid;
  uint64_t inode;
};

TEST(PeerOwner, ParsesTableRows) {
  const RowCase cases[] = {
      {"IPv4 loopback",
       "   3: 0100007F:1F90 0100007F:D431 01 00000000:00000000 02:000A6F4C 00000000  1000        0 "
       "48213 1 0000000000000000 20 4 30 10 -1",
       "127.0.0.1", 8080, "127.0.0.1", 54321, 2, 1000, 48213},
      // 10.0.0.1 is held as 0x0100000A: each word's bytes are reversed, the port is not.
      {"IPv4 byte order",
       "  12: 0100000A:0016 0A000001:0050 0A 00000000:00000000 00:00000000 00000000     0        0 "
       "7 1 0000000000000000 100 0 0 10 0",
       "10.0.0.1", 22, "1.0.0.10", 80, 0, 0, 7},
      {"IPv6 loopback",
       "   0: 00000000000000000000000001000000:A1B2 00000000000000000000000001000000:0CEA 01 "
       "00000000:00000000 00:00000000 00000000 61001        0 99 1 0000000000000000 20 4 30 10 -1",
       "::1", 0xA1B2, "::1", 3306, 0, 61001, 99},
      // Words are reversed one by one, not the whole address.
      {"IPv6 word order",
       "   1: B80D0120000000000000000001000000:0050 B80D0120785634120000000001000000:C000 01 "
       "00000000:00000000 00:00000000 00000000  4294967294 0 1 1",
       "2001:db8::1", 80, "2001:db8:1234:5678::1", 0xC000, 0, 4294967294u, 1},
      {"IPv4-mapped is IPv4",
       "   2: 0000000000000000FFFF00000100007F:E0E0 0000000000000000FFFF00000100007F:1F90 01 "
       "00000000:00000000 00:00000000 00000000  1000        0 5 1",
       "127.0.0.1", 0xE0E0, "127.0.0.1", 8080, 0, 1000, 5},
      {"lower-case digits",
       "0: 0100007f:1f90 0100007f:d431 06 00000000:00000000 03:00001770 00000000     0        0 0 "
       "3",
       "127.0.0.1", 8080, "127.0.0.1", 54321, 3, 0, 0},
  };
  for (const RowCase& row : cases) {
    SCOPED_TRACE(row.name);
    const auto entry = ParseProcTcpLine(row.line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->local == End(row.local, row.localPort)) << Text(entry->local);
    EXPECT_TRUE(entry->remote == End(row.remote, row.remotePort)) << Text(entry->remote);
    EXPECT_EQ(entry->timer, row.timer);
    EXPECT_EQ(entry->uid, row.uid);
    EXPECT_EQ(entry->inode, row.inode);
  }
}

TEST(PeerOwner, RejectsMalformedRows) {
  const char* const good =
      "0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 48213";
  ASSERT_TRUE(ParseProcTcpLine(std::string("0: ") + good).has_value());
  const char* const rows[] = {
      "",
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode",
      // No inode.
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0",
      // Slot without its colon, or not a number.
      "0 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      "x: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      // Addresses: a digit that is not hexadecimal, 7 digits, 31 digits, no port, a long port.
      "0: 0100G07F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      "0: 100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      "0: 0000000000000000FFFF0000100007F:1F90 0100007F:D431 01 0:0 00:0 0 1000 0 1",
      "0: 0100007F1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      "0: 0100007F: 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      "0: 0100007F:1F901 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 1",
      // Timer field.
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 0G:00000000 00000000 1000 0 1",
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 0000000000 00000000 1000 0 1",
      // Uid: negative, beyond 32 bits; inode not a number.
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 -1 0 1",
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 4294967296 0 1",
      "0: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000 1000 0 12x",
  };
  for (const char* row : rows) {
    EXPECT_FALSE(ParseProcTcpLine(row).has_value()) << "'" << row << "'";
  }
}

TEST(PeerOwner, JudgesTheListedOwner) {
  constexpr uint64_t kHeld = 4242;  // any inode: a process holds the socket
  struct Case {
    uint32_t uid;
    unsigned timer;
    uint64_t inode;
    uid_t self;
    PeerOwner expected;
  } const cases[] = {
      {1000, 0, kHeld, 1000, PeerOwner::Allowed},
      {0, 0, kHeld, 1000, PeerOwner::Allowed},  // root
      {1001, 0, kHeld, 1000, PeerOwner::OtherUser},
      {1000, 0, kHeld, 0, PeerOwner::OtherUser},  // a root editor serves root only
      {0, 0, kHeld, 0, PeerOwner::Allowed},
      // Closed by its owner but still a socket (retransmitting, keep-alive): it names its owner.
      {1001, 1, kHeld, 1000, PeerOwner::OtherUser},
      {0, 2, kHeld, 1000, PeerOwner::Allowed},
      // A time-wait remnant: its uid 0 says nothing about who held the socket.
      {0, kTimeWaitTimer, 0, 1000, PeerOwner::Gone},
      {0, kTimeWaitTimer, 0, 0, PeerOwner::Gone},
      {1000, kTimeWaitTimer, 0, 1000, PeerOwner::Gone},
      // An orphan that no process holds, whatever uid and timer it is listed with.
      {0, 1, 0, 1000, PeerOwner::Gone},
      {0, 0, 0, 0, PeerOwner::Gone},
      {1000, 2, 0, 1000, PeerOwner::Gone},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgePeerOwner(c.uid, c.timer, c.inode, c.self), c.expected)
        << "uid " << c.uid << " timer " << c.timer << " inode " << c.inode << " self " << c.self;
  }
}

// ---------------------------------------------------------------------------------------------
// Real loopback connections, accepted by a dual-stack listener as the bridge's is.

class Listener {
 public:
  Listener() {
    fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_addr = in6addr_any;
    socklen_t length = sizeof any;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 && ::listen(fd, 8) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &length) == 0) {
      port = ntohs(any.sin6_port);
    }
  }
  ~Listener() { ::close(fd); }

  // The accepted descriptor of the next pending connection, or -1 after 5 s.
  int Accept() {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return -1;
    return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }

  int fd = -1;
  uint16_t port = 0;
};

// A connected tool socket: `family` for the socket, `host` for where it connects.
int ConnectTool(int family, const char* host, uint16_t port) {
  sockaddr_storage target{};
  socklen_t length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    inet_pton(AF_INET, host, &v4->sin_addr);
    length = sizeof *v4;
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    inet_pton(AF_INET6, host, &v6->sin6_addr);
    length = sizeof *v6;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

SocketEnd LocalEnd(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  SocketEnd end;
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    end.family = AF_INET;
    std::memcpy(end.address.data(), &v4->sin_addr, 4);
    end.port = ntohs(v4->sin_port);
  } else {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    end.family = AF_INET6;
    std::memcpy(end.address.data(), &v6->sin6_addr, 16);
    end.port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      end.family = AF_INET;
      std::memmove(end.address.data(), end.address.data() + 12, 4);
      std::memset(end.address.data() + 4, 0, 12);
    }
  }
  return end;
}

struct Link {
  const char* name;
  int family;
  const char* host;
};
// The three ways a local tool reaches a dual-stack listener.
const Link kLinks[] = {
    {"IPv4 tool", AF_INET, "127.0.0.1"},
    {"IPv6 tool", AF_INET6, "::1"},
    {"IPv6 tool on a mapped address", AF_INET6, "::ffff:127.0.0.1"},
};

bool NetlinkDiagnosticsHere() {
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

PeerOwnerSources NetlinkOnly() {
  PeerOwnerSources sources;
  sources.procTables[0] = sources.procTables[1] = nullptr;
  return sources;
}

PeerOwnerSources TablesOnly(const char* first = "/proc/net/tcp",
                            const char* second = "/proc/net/tcp6") {
  PeerOwnerSources sources;
  sources.netlink = false;
  sources.procTables[0] = first;
  sources.procTables[1] = second;
  return sources;
}

TEST(PeerOwner, EachSourceFindsOurOwnTool) {
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const bool netlink = NetlinkDiagnosticsHere();
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    const int tool = ConnectTool(link.family, link.host, listener.port);
    ASSERT_GE(tool, 0);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(LookUpPeerOwner(accepted), PeerOwner::Allowed);
    EXPECT_EQ(LookUpPeerOwner(accepted, TablesOnly()), PeerOwner::Allowed);
    if (netlink) {
      EXPECT_EQ(LookUpPeerOwner(accepted, NetlinkOnly()), PeerOwner::Allowed);
    }
    ::close(tool);
    ::close(accepted);
  }
  if (!netlink) GTEST_SKIP() << "no netlink socket diagnostics here; the tables were checked";
}

// A row of /proc/net/tcp6 for `local` -> `remote`, written the way the kernel writes it.
// A time-wait remnant is held by no process, so its inode is 0 unless `inode` says otherwise.
std::string Row(const SocketEnd& local, const SocketEnd& remote, uint32_t uid, unsigned timer = 0,
                const char* inode = nullptr) {
  const auto address = [](const SocketEnd& end) {
    uint8_t bytes[16] = {};
    if (end.family == AF_INET) {  // as an IPv6 socket with a mapped address lists it
      bytes[10] = bytes[11] = 0xFF;
      std::memcpy(bytes + 12, end.address.data(), 4);
    } else {
      std::memcpy(bytes, end.address.data(), 16);
    }
    std::string text;
    char word[16];
    for (int i = 0; i < 4; ++i) {
      uint32_t value = 0;
      std::memcpy(&value, bytes + 4 * i, 4);
      std::snprintf(word, sizeof word, "%08X", value);
      text += word;
    }
    std::snprintf(word, sizeof word, ":%04X", end.port);
    return text + word;
  };
  char timers[16];
  std::snprintf(timers, sizeof timers, "%02X:00001770", timer);
  if (inode == nullptr) inode = timer == kTimeWaitTimer ? "0" : "4242";
  return "   0: " + address(local) + " " + address(remote) + " 01 00000000:00000000 " + timers +
         " 00000000 " + std::to_string(uid) + " 0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

const char kHeader[] =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The tables decide alone when the kernel cannot be asked over netlink; they are written here so
// that every owner and every failure can be shown, for a real connection's four ends.
TEST(PeerOwner, TablesAloneDecide) {
  ScratchDir dir("qrv-owner");
  ASSERT_TRUE(dir.ok());
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const int tool = ConnectTool(AF_INET, "127.0.0.1", listener.port);
  ASSERT_GE(tool, 0);
  const int accepted = listener.Accept();
  ASSERT_GE(accepted, 0);
  const SocketEnd toolEnd = LocalEnd(tool);
  const SocketEnd ourEnd = LocalEnd(accepted);
  ASSERT_EQ(toolEnd.family, AF_INET);
  const uint32_t self = static_cast<uint32_t>(::geteuid());
  const uint32_t other = self == 61002 ? 61003 : 61002;

  std::string filler;  // other sockets, enough to cross every read-buffer boundary
  for (uint16_t i = 0; i < 2000; ++i) {
    filler += Row(End("127.0.0.1", static_cast<uint16_t>(20000 + i)), ourEnd, other);
  }
  const std::string first = dir.File("tcp");
  const std::string second = dir.File("tcp6");
  const std::string missing = dir.File("absent");
  struct Case {
    const char* name;
    std::string firstTable;
    std::string secondTable;  // empty: the file does not exist
    PeerOwner expected;
  } const cases[] = {
      {"another user's tool", kHeader + filler + Row(toolEnd, ourEnd, other), kHeader,
       PeerOwner::OtherUser},
      {"our own tool", kHeader + filler + Row(toolEnd, ourEnd, self), kHeader, PeerOwner::Allowed},
      {"root's tool", kHeader + Row(toolEnd, ourEnd, 0), kHeader, PeerOwner::Allowed},
      {"root's tool, closed and waiting for its last ack", kHeader + Row(toolEnd, ourEnd, 0, 2),
       kHeader, PeerOwner::Allowed},
      {"listed in the second table", kHeader + filler, kHeader + Row(toolEnd, ourEnd, other),
       PeerOwner::OtherUser},
      {"last row without a line feed",
       kHeader + filler +
           [&] {
             std::string row = Row(toolEnd, ourEnd, other);
             row.pop_back();
             return row;
           }(),
       kHeader, PeerOwner::OtherUser},
      // Only our own end is listed: the tool's end is the one that counts.
      {"only our end listed", kHeader + Row(ourEnd, toolEnd, self), kHeader, PeerOwner::Gone},
      {"time-wait remnant", kHeader + Row(toolEnd, ourEnd, 0, kTimeWaitTimer), kHeader,
       PeerOwner::Gone},
      // Closed by another user with data unsent (FIN_WAIT1, retransmitting): some kernels list
      // the orphan as root's.
      {"orphan listed as root's", kHeader + Row(toolEnd, ourEnd, 0, 1, "0"), kHeader,
       PeerOwner::Gone},
      {"not listed", kHeader + filler, kHeader, PeerOwner::Gone},
      {"second table unreadable", kHeader + filler, "", PeerOwner::Unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(first, c.firstTable);
    ::unlink(second.c_str());
    if (!c.secondTable.empty()) WriteFile(second, c.secondTable);
    EXPECT_EQ(LookUpPeerOwner(accepted, TablesOnly(first.c_str(), second.c_str())), c.expected);
  }
  EXPECT_EQ(LookUpPeerOwner(accepted, TablesOnly(missing.c_str(), missing.c_str())),
            PeerOwner::Unknown);
  EXPECT_EQ(LookUpPeerOwner(accepted, TablesOnly(nullptr, nullptr)), PeerOwner::Unknown);
  EXPECT_EQ(LookUpPeerOwner(-1), PeerOwner::Unknown);
  ::close(tool);
  ::close(accepted);
}

// ---------------------------------------------------------------------------------------------
// Other users, for real. Needs root to take on other uids.

constexpr uid_t kEditorUser = 61001;
constexpr uid_t kThirdUser = 61002;

bool BecomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0) return false;
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return false;
  // Like a process the user started: changing ids made this one undumpable.
  ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  return ::geteuid() == uid;
}

// Forks a process that runs `body` as `uid` (as root when `uid` is 0) and exits with its result.
pid_t Spawn(uid_t uid, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  if (uid != 0 && !BecomeUser(uid)) ::_exit(90);
  ::_exit(body());
}

// The exit code of `child`, or -1 when it crashed or had not ended after `limit` (it is then
// killed).
int Reap(pid_t child, Millis limit = 10s) {
  int status = 0;
  const bool ended = WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Children still running when a check fails are killed and reaped, so nothing outlives the test.
class Children {
 public:
  ~Children() {
    for (const pid_t child : running) test::Reap(child, 0ms);
  }
  pid_t Spawn(uid_t uid, const std::function<int()>& body) {
    const pid_t child = test::Spawn(uid, body);
    if (child > 0) running.push_back(child);
    return child;
  }
  int Reap(pid_t child, Millis limit = 10s) {
    running.erase(std::remove(running.begin(), running.end(), child), running.end());
    return test::Reap(child, limit);
  }

 private:
  std::vector<pid_t> running;
};

// Lines written to a pipe by another process, each read with a time-out.
class LineReader {
 public:
  explicit LineReader(int fd) : fd(fd) {}
  ~LineReader() { ::close(fd); }

  // The first line not yet taken that begins with `prefix`, or nullopt after `limit`.
  std::optional<std::string> Next(const std::string& prefix, Millis limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (size_t i = taken; i < lines.size(); ++i) {
        if (lines[i].rfind(prefix, 0) == 0) {
          taken = i + 1;
          return lines[i];
        }
      }
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{fd, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(fd, chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      partial.append(chunk, static_cast<size_t>(got));
      for (size_t feed; (feed = partial.find('\n')) != std::string::npos;) {
        lines.push_back(partial.substr(0, feed));
        partial.erase(0, feed + 1);
      }
    }
  }
  size_t Count(const std::string& prefix) const {
    size_t count = 0;
    for (const auto& line : lines) count += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return count;
  }

 private:
  int fd;
  std::vector<std::string> lines;
  size_t taken = 0;
  std::string partial;
};

// In the editor process: where its log lines go, and what holds its accept thread.
int logPipe = -1;
int holdPipe = -1;
std::atomic<bool> holdNextRejection{false};

// After logging a rejection while armed, the accept thread waits (at most 10 s) for a byte on
// `holdPipe`: connections arriving meanwhile wait, accepted by the kernel, for their look-up.
void LogToPipe(int /*level*/, const char* message) {
  const std::string line = std::string(message) + "\n";
  if (::write(logPipe, line.data(), line.size()) < 0) return;
  if (line.rfind("Quorvane: Rejected client of another user: ", 0) == 0 &&
      holdNextRejection.exchange(false)) {
    pollfd released{holdPipe, POLLIN, 0};
    char byte = 0;
    if (::poll(&released, 1, 10000) == 1 && ::read(holdPipe, &byte, 1) == 1) return;
  }
}

void WriteLine(int fd, const std::string& text) {
  const std::string line = text + "\n";
  if (::write(fd, line.data(), line.size()) < 0) return;
}

// The editor: runs the bridge as `kEditorUser` and answers the parent on `control`: 'H' holds
// the accept thread at the next rejection, 'L' reports the connection count (once it has settled
// at one), the client listing and whether a command is queued; end of input stops.
int RunEditor(int control) {
  Log_SetCallback(&LogToPipe);
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  if (port <= 0) {
    WriteLine(logPipe, "FAILED " + std::to_string(port));
    return 1;
  }
  for (int request = 0; request < 10; ++request) {
    pollfd ready{control, POLLIN, 0};
    char command = 0;
    if (::poll(&ready, 1, 30000) != 1 || ::read(control, &command, 1) != 1) break;
    if (command == 'H') {
      holdNextRejection.store(true);
      WriteLine(logPipe, "HOLDING");
    }
    if (command == 'L') {
      WaitUntil([] { return QRV_GetConnectionCount() == 1; });
      WriteLine(logPipe, "COUNT " + std::to_string(QRV_GetConnectionCount()));
      WriteLine(logPipe, "LIST " + ListClients());
      uint64_t id = 0;
      char command[256];
      int length = 0;
      const int queued = QRV_TryDequeueCommand(&id, command, sizeof command, &length);
      WriteLine(logPipe, "QUEUED " + std::to_string(queued));
    }
  }
  QRV_Stop();
  return 0;
}

// A tool of another user: connects, reports its port, and expects the end of the stream with not
// a byte before it. 0 when so; 1 a byte arrived, 2 nothing ended it, 3 no connection.
int RunRefusedTool(int report, uint16_t port, const char* host) {
  auto client = TestClient::Connect(port, host, false);
  if (!client) return 3;
  WriteLine(report, std::to_string(client->localPort()));
  timeval wait{10, 0};
  ::setsockopt(client->fd(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char byte = 0;
  const ssize_t got = ::recv(client->fd(), &byte, 1, 0);
  if (got > 0) return 1;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 2;
  return 0;
}

// A tool that is served: greeted, and its ping answered.
int RunServedTool(uint16_t port, const char* host) {
  auto client = TestClient::Connect(port, host);
  if (!client) return 1;
  if (client->greeting().rfind("WELCOME UNITY-TCP 1 ", 0) != 0) return 2;
  return client->Sync() ? 0 : 3;
}

std::string Address(const char* host) {
  return std::strchr(host, ':') == nullptr ? std::string("::ffff:") + host : host;
}

TEST(PeerOwner, BridgeServesItsUserAndRootButNotAThirdUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the editor and tools as other users";
  int logs[2];
  int control[2];
  int hold[2];
  ASSERT_EQ(::pipe2(logs, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(control, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  Children children;
  // Forked while this process has no thread but its own; the bridge's threads start in the child.
  const pid_t editor = children.Spawn(kEditorUser, [&] {
    ::close(logs[0]);
    ::close(control[1]);
    ::close(hold[1]);
    logPipe = logs[1];
    holdPipe = hold[0];
    return RunEditor(control[0]);
  });
  ASSERT_GT(editor, 0);
  ::close(logs[1]);
  ::close(control[0]);
  ::close(hold[0]);
  LineReader log(logs[0]);
  const auto started = log.Next("Quorvane started on port ");
  ASSERT_TRUE(started) << "the editor did not start its bridge";
  const auto port = static_cast<uint16_t>(std::stoi(started->substr(25)));

  // Starts a tool of the third user on `host` (a RunRefusedTool, or `body` when given) and
  // returns it with the endpoint the bridge names it by.
  const auto spawnThirdUsersTool = [&](const char* host, int (*body)(int, uint16_t, const char*)) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return std::make_pair(pid_t{-1}, std::string());
    const pid_t tool = children.Spawn(kThirdUser, [&] {
      ::close(report[0]);
      return body(report[1], port, host);
    });
    ::close(report[1]);
    LineReader reported(report[0]);
    const auto toolPort = reported.Next("");
    return std::make_pair(tool, toolPort ? Address(host) + ":" + *toolPort : std::string());
  };

  std::vector<std::string> refused;
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    const auto [tool, endpoint] = spawnThirdUsersTool(host, &RunRefusedTool);
    ASSERT_FALSE(endpoint.empty()) << "the third user's tool did not connect";
    EXPECT_TRUE(log.Next("Quorvane: Rejected client of another user: " + endpoint))
        << "no rejection logged for " << endpoint;
    EXPECT_EQ(children.Reap(tool), 0) << "the refused tool saw more than the end of the stream";
    refused.push_back(endpoint);
  }

  // A tool that sends a command and leaves at once. While the accept thread is held, its socket
  // becomes a time-wait remnant, which names no owner, and its command waits in the bridge's
  // receive buffer: it must not reach the editor.
  WriteLine(control[1], "H");
  ASSERT_TRUE(log.Next("HOLDING"));
  const auto [blocker, blockerEndpoint] = spawnThirdUsersTool("127.0.0.1", &RunRefusedTool);
  ASSERT_TRUE(log.Next("Quorvane: Rejected client of another user: " + blockerEndpoint));
  const auto [hitAndRun, hitAndRunEndpoint] =
      spawnThirdUsersTool("127.0.0.1", [](int report, uint16_t bridgePort, const char* host) {
        auto client = TestClient::Connect(bridgePort, host, false);
        if (!client) return 1;
        WriteLine(report, std::to_string(client->localPort()));
        return client->SendFrame(R"({"type":"echo","params":{}})") ? 0 : 2;
      });
  ASSERT_EQ(children.Reap(hitAndRun), 0);
  const uint16_t hitAndRunPort =
      static_cast<uint16_t>(std::stoi(hitAndRunEndpoint.substr(hitAndRunEndpoint.rfind(':') + 1)));
  const bool remnant = WaitUntil([&] {
    std::ifstream table("/proc/net/tcp");
    for (std::string line; std::getline(table, line);) {
      const auto entry = ParseProcTcpLine(line);
      if (entry && entry->local == End("127.0.0.1", hitAndRunPort) &&
          entry->remote == End("127.0.0.1", port)) {
        return entry->timer == kTimeWaitTimer;
      }
    }
    return false;
  });
  WriteLine(hold[1], "");  // release the accept thread
  EXPECT_EQ(children.Reap(blocker), 0);
  if (!remnant) std::fprintf(stderr, "note: the leaving tool's socket never became a remnant\n");

  for (const char* host : {"127.0.0.1", "::1"}) {
    const pid_t tool = children.Spawn(kEditorUser, [&] { return RunServedTool(port, host); });
    EXPECT_EQ(children.Reap(tool), 0) << "the editor user's tool on " << host << " was not served";
  }
  auto rootTool = TestClient::Connect(port, "127.0.0.1");
  ASSERT_TRUE(rootTool && rootTool->Sync()) << "root's tool was not served";
  const std::string rootEndpoint = "::ffff:127.0.0.1:" + std::to_string(rootTool->localPort());

  WriteLine(control[1], "L");
  const auto count = log.Next("COUNT ");
  const auto listing = log.Next("LIST ");
  const auto queued = log.Next("QUEUED ");
  ASSERT_TRUE(count && listing && queued);
  EXPECT_EQ(*queued, "QUEUED 0") << "a command of another user reached the editor";
  EXPECT_EQ(*count, "COUNT 1");
  // Two tools of the editor's user came before root's, and the refused ones took no id.
  EXPECT_NE(listing->find("{\"id\":3,"), std::string::npos) << *listing;
  EXPECT_NE(listing->find(rootEndpoint), std::string::npos) << *listing;
  refused.push_back(blockerEndpoint);
  refused.push_back(hitAndRunEndpoint);
  for (const auto& endpoint : refused) {
    EXPECT_EQ(log.Count("Quorvane: Client connected: " + endpoint), 0u) << endpoint;
  }
  EXPECT_EQ(log.Count("Quorvane: Client connected: "), 3u);
  EXPECT_EQ(log.Count("Quorvane: Cannot verify"), 0u);
  ::close(control[1]);
  ::close(hold[1]);
  EXPECT_EQ(children.Reap(editor), 0);
}

// Each source on its own reads the owner of another user's socket.
TEST(PeerOwner, EachSourceTellsAnotherUsersTool) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a tool as another user";
  Listener listener;
  ASSERT_NE(listener.port, 0);
  const bool netlink = NetlinkDiagnosticsHere();
  for (const Link& link : kLinks) {
    SCOPED_TRACE(link.name);
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    Children children;
    // The tool holds its connection until this test closes the pipe.
    const pid_t tool = children.Spawn(kThirdUser, [&] {
      ::close(release[1]);
      const int fd = ConnectTool(link.family, link.host, listener.port);
      if (fd < 0) return 1;
      pollfd wait{release[0], POLLIN, 0};
      ::poll(&wait, 1, 10000);
      return 0;
    });
    ::close(release[0]);
    const int accepted = listener.Accept();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ(LookUpPeerOwner(accepted), PeerOwner::OtherUser);
    EXPECT_EQ(LookUpPeerOwner(accepted, TablesOnly()), PeerOwner::OtherUser);
    if (netlink) {
      EXPECT_EQ(LookUpPeerOwner(accepted, NetlinkOnly()), PeerOwner::OtherUser);
    }
    ::close(release[1]);
    EXPECT_EQ(children.Reap(tool), 0);
    ::close(accepted);
  }
}

// ---------------------------------------------------------------------------------------------
// A sandbox where the kernel cannot be asked: no netlink sockets, no /proc.

bool DenyNetlinkSockets() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Exit codes: 0 passed, 77 no sandbox possible here, others a failed check.
int RunInSandbox() {
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return 77;
  if (!DenyNetlinkSockets()) return 77;
  if (NetlinkDiagnosticsHere() || ::access("/proc/net/tcp", F_OK) == 0) return 78;

  const std::string unverified =
      "Quorvane: Cannot verify the owner of local clients; serving every local client";
  LogCapture log;
  for (int run = 1; run <= 2; ++run) {
    const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
    if (port <= 0) return 10;
    for (const char* host : {"127.0.0.1", "::1"}) {
      auto client = TestClient::Connect(port, host);
      if (!client || !client->Sync()) return 11;  // served all the same
    }
    if (!log.WaitFor(unverified)) return 12;
    if (log.Count(unverified) != static_cast<size_t>(run)) return 13;  // once per start
    QRV_Stop();
  }
  return 0;
}

TEST(PeerOwner, UnverifiableOwnersAreServedAndSaidOncePerStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to build a sandbox without netlink and /proc";
  Children children;
  const int result = children.Reap(children.Spawn(0, &RunInSandbox), 30s);
  if (result == 77) GTEST_SKIP() << "no private mount namespace or seccomp filter here";
  EXPECT_EQ(result, 0) << "failed check number " << result;
}

}  // namespace
}  // namespace quorvane::test
