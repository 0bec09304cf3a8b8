#include "platform/PosixPeerOwner.h"

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace quorvane::platform {

namespace {

constexpr std::chrono::milliseconds kNetlinkWait{100};
constexpr int kMaxNetlinkReplies = 4;
// A table this large is not read to its end; the look-up then cannot tell.
constexpr size_t kMaxTableBytes = size_t{256} << 20;

struct TcpEnds {
  SocketEnd tool;  // the tool's end: our peer
  SocketEnd ours;  // our end: the tool's peer
};

struct Listed {
  uint32_t uid;
  unsigned timer;
  uint64_t inode;
};

void StoreAsIpv4IfMapped(SocketEnd& end) {
  if (end.family != AF_INET6) return;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(end.address.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) return;
  std::array<uint8_t, 16> v4{};
  std::memcpy(v4.data(), end.address.data() + 12, 4);
  end.address = v4;
  end.family = AF_INET;
}

std::optional<SocketEnd> EndOf(const sockaddr_storage& address) {
  SocketEnd end;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    end.family = AF_INET;
    std::memcpy(end.address.data(), &v4.sin_addr, 4);
    end.port = ntohs(v4.sin_port);
  } else if (address.ss_family == AF_INET6) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, &address, sizeof v6);
    end.family = AF_INET6;
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
    end.port = ntohs(v6.sin6_port);
    StoreAsIpv4IfMapped(end);
  } else {
    return std::nullopt;
  }
  return end;
}

// inet_diag names both ends in network byte order; IPv4 uses the first of the four words.
void WriteDiagEnd(const SocketEnd& end, __be32 (&address)[4], __be16& port) {
  std::memcpy(address, end.address.data(), end.family == AF_INET ? 4 : 16);
  port = htons(end.port);
}

SocketEnd ReadDiagEnd(int family, const __be32 (&address)[4], __be16 port) {
  SocketEnd end;
  end.family = family;
  std::memcpy(end.address.data(), address, family == AF_INET ? 4 : 16);
  end.port = ntohs(port);
  StoreAsIpv4IfMapped(end);
  return end;
}

class OwnedFd {
 public:
  explicit OwnedFd(int descriptor) : fd(descriptor) {}
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

constexpr uint32_t kDiagSequence = 1;

// Asks the kernel, on `diag`, for the one socket whose ends are `ends`. False when it cannot be
// sent.
bool SendDiagRequest(int diag, const TcpEnds& ends) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket, not a dump
  request.header.nlmsg_seq = kDiagSequence;
  request.body.sdiag_family = static_cast<uint8_t>(ends.tool.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;  // the tool may already have half-closed its end
  // For IPv4 the kernel searches the one table that holds IPv4 and IPv4-mapped sockets alike.
  WriteDiagEnd(ends.tool, request.body.id.idiag_src, request.body.id.idiag_sport);
  WriteDiagEnd(ends.ours, request.body.id.idiag_dst, request.body.id.idiag_dport);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(diag, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                  sizeof kernel) == static_cast<ssize_t>(sizeof request);
}

// Looks through one datagram of the kernel's answer for the socket of `ends`. `answered` is set
// when the kernel says it has no more to say (an error, or the end of its answer).
std::optional<Listed> FindInDiagReply(const char* reply, size_t size, const TcpEnds& ends,
                                      bool& answered) {
  // Messages follow one another, each padded to 4 bytes; copied out, since the buffer gives no
  // alignment guarantee for what follows the first header.
  for (size_t offset = 0; offset + sizeof(nlmsghdr) <= size;) {
    nlmsghdr header{};
    std::memcpy(&header, reply + offset, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size - offset) break;
    const size_t body = offset + sizeof header;
    offset += (static_cast<size_t>(header.nlmsg_len) + 3) & ~size_t{3};
    if (header.nlmsg_seq != kDiagSequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR || header.nlmsg_type == NLMSG_DONE) {
      answered = true;
      return std::nullopt;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < sizeof header + sizeof(inet_diag_msg)) {
      continue;
    }
    inet_diag_msg found{};
    std::memcpy(&found, reply + body, sizeof found);
    if (found.idiag_family != AF_INET && found.idiag_family != AF_INET6) continue;
    // The kernel matched the four ends; checking them again costs nothing.
    if (!(ReadDiagEnd(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) == ends.tool) ||
        !(ReadDiagEnd(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) == ends.ours)) {
      continue;
    }
    answered = true;
    return Listed{found.idiag_uid, found.idiag_timer, found.idiag_inode};
  }
  return std::nullopt;
}

// Asks the kernel for the one socket of `ends.tool`. nullopt when it does not answer in time,
// refuses, or reports no such socket: "no such socket" and "no diagnostics for this family"
// arrive as the same error, so neither proves anything and the tables decide.
std::optional<Listed> AskNetlink(const TcpEnds& ends) {
  OwnedFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) return std::nullopt;
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(kNetlinkWait);
  const timeval timeout{0, static_cast<suseconds_t>(wait.count())};
  ::setsockopt(diag.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (!SendDiagRequest(diag.get(), ends)) return std::nullopt;

  const auto deadline = std::chrono::steady_clock::now() + kNetlinkWait;
  char reply[8192];
  for (int attempt = 0; attempt < kMaxNetlinkReplies; ++attempt) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd readable{diag.get(), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    sockaddr_nl from{};
    socklen_t fromLength = sizeof from;
    const ssize_t got = ::recvfrom(diag.get(), reply, sizeof reply, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return std::nullopt;
    }
    if (from.nl_pid != 0) continue;  // only the kernel answers this request
    bool answered = false;
    std::optional<Listed> listed = FindInDiagReply(reply, static_cast<size_t>(got), ends, answered);
    if (answered) return listed;
  }
  return std::nullopt;
}

enum class TableScan { Found, NotListed, Unreadable };

TableScan ScanTable(const char* path, const TcpEnds& ends, Listed& listed) {
  OwnedFd table(::open(path, O_RDONLY | O_CLOEXEC));
  if (table.get() < 0) return TableScan::Unreadable;
  std::string line;
  char chunk[16384];
  size_t total = 0;
  for (;;) {
    const ssize_t got = ::read(table.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return TableScan::Unreadable;
    }
    total += static_cast<size_t>(got);
    if (total > kMaxTableBytes) return TableScan::Unreadable;
    const std::string_view data(chunk, static_cast<size_t>(got));
    size_t start = 0;
    // At the end of the file the last row may lack its line feed.
    const bool atEnd = got == 0;
    for (;;) {
      const size_t feed = data.find('\n', start);
      if (feed == std::string_view::npos && !atEnd) {
        line.append(data.substr(start));
        break;
      }
      line.append(data.substr(start, feed == std::string_view::npos ? data.npos : feed - start));
      const auto entry = ParseProcTcpLine(line);
      line.clear();
      if (entry && entry->local == ends.tool && entry->remote == ends.ours) {
        listed = Listed{entry->uid, entry->timer, entry->inode};
        return TableScan::Found;
      }
      if (feed == std::string_view::npos) break;
      start = feed + 1;
    }
    if (atEnd) return TableScan::NotListed;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseHex(std::string_view text) {
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    const int digit = HexDigit(c);
    if (digit < 0) return std::nullopt;
    value = (value << 4) | static_cast<uint32_t>(digit);
  }
  return value;
}

template <typename Number>
std::optional<Number> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned long long next = value * 10 + static_cast<unsigned>(c - '0');
    if (next / 10 != value) return std::nullopt;
    value = next;
  }
  if (value > static_cast<unsigned long long>(static_cast<Number>(~Number{0}))) {
    return std::nullopt;
  }
  return static_cast<Number>(value);
}

// "0100007F:1F90": the address one host-order word at a time, then the port.
std::optional<SocketEnd> ParseTableEnd(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view hexAddress = text.substr(0, colon);
  const std::string_view hexPort = text.substr(colon + 1);
  SocketEnd end;
  if (hexAddress.size() == 8) {
    end.family = AF_INET;
  } else if (hexAddress.size() == 32) {
    end.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  for (size_t word = 0; word * 8 < hexAddress.size(); ++word) {
    const auto value = ParseHex(hexAddress.substr(word * 8, 8));
    if (!value) return std::nullopt;
    // The kernel printed the word as it holds it in memory, so storing it back the same way
    // restores the bytes in network order.
    std::memcpy(end.address.data() + word * 4, &*value, 4);
  }
  const auto port = hexPort.size() == 4 ? ParseHex(hexPort) : std::nullopt;
  if (!port) return std::nullopt;
  end.port = static_cast<uint16_t>(*port);
  StoreAsIpv4IfMapped(end);
  return end;
}

}  // namespace

PeerOwner JudgePeerOwner(uint32_t uid, unsigned timer, uint64_t inode, uid_t self) {
  // Neither names its owner: another user could connect, fill the window, close, and be listed as
  // root while its commands still wait in our receive buffer.
  if (timer == kTimeWaitTimer || inode == 0) return PeerOwner::Gone;
  if (uid == 0 || uid == self) return PeerOwner::Allowed;
  return PeerOwner::OtherUser;
}

std::optional<ProcTcpEntry> ParseProcTcpLine(std::string_view line) {
  // Fields: "sl:" local remote st tx:rx tr:when retransmits uid timeout inode ...
  std::string_view fields[10];
  size_t count = 0;
  size_t at = 0;
  while (count < 10) {
    at = line.find_first_not_of(" \t", at);
    if (at == std::string_view::npos) break;
    const size_t end = line.find_first_of(" \t", at);
    fields[count++] = line.substr(at, end == std::string_view::npos ? line.npos : end - at);
    at = end;
  }
  if (count < 10) return std::nullopt;
  const std::string_view slot = fields[0];
  if (slot.size() < 2 || slot.back() != ':' ||
      !ParseDecimal<uint64_t>(slot.substr(0, slot.size() - 1))) {
    return std::nullopt;
  }
  const auto local = ParseTableEnd(fields[1]);
  const auto remote = ParseTableEnd(fields[2]);
  const size_t timerEnd = fields[5].find(':');
  const auto timer =
      timerEnd == std::string_view::npos ? std::nullopt : ParseHex(fields[5].substr(0, timerEnd));
  const auto uid = ParseDecimal<uint32_t>(fields[7]);
  const auto inode = ParseDecimal<uint64_t>(fields[9]);
  if (!local || !remote || !timer || !uid || !inode) return std::nullopt;
  return ProcTcpEntry{*local, *remote, *timer, *uid, *inode};
}

PeerOwner LookUpPeerOwner(Socket socket) { return LookUpPeerOwner(socket, PeerOwnerSources{}); }

PeerOwner LookUpPeerOwner(Socket socket, const PeerOwnerSources& sources) {
  try {
    const int fd = static_cast<int>(socket);
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    socklen_t oursLength = sizeof ours;
    socklen_t theirsLength = sizeof theirs;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
      // A connection reset before it was looked at has no peer left to serve.
      return errno == ENOTCONN ? PeerOwner::Gone : PeerOwner::Unknown;
    }
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0) {
      return PeerOwner::Unknown;
    }
    const auto tool = EndOf(theirs);
    const auto us = EndOf(ours);
    if (!tool || !us || tool->family != us->family) return PeerOwner::Unknown;
    const TcpEnds ends{*tool, *us};
    const uid_t self = ::geteuid();

    if (sources.netlink) {
      if (const auto listed = AskNetlink(ends)) {
        return JudgePeerOwner(listed->uid, listed->timer, listed->inode, self);
      }
    }
    // A row can move while a table is read in pieces, so a tool is called gone only when two
    // complete readings of every table miss it.
    for (int reading = 0; reading < 2; ++reading) {
      bool complete = true;
      bool anyTable = false;
      for (const char* path : sources.procTables) {
        if (path == nullptr) continue;
        anyTable = true;
        Listed listed{};
        const TableScan scan = ScanTable(path, ends, listed);
        if (scan == TableScan::Found) {
          return JudgePeerOwner(listed.uid, listed.timer, listed.inode, self);
        }
        if (scan == TableScan::Unreadable) complete = false;
      }
      if (!anyTable || !complete) return PeerOwner::Unknown;
    }
    return PeerOwner::Gone;
  } catch (...) {
    return PeerOwner::Unknown;
  }
}

}  // namespace quorvane::platform
