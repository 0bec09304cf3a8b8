// Which user owns the tool's end of an accepted loopback connection, asked of a POSIX kernel.
//
// Any account on the machine can connect to loopback, and whoever connects can make the editor run
// whatever its scripts run, as the editor's user. The kernel knows who created the socket on the
// other end of a loopback connection; these functions ask it, so that only tools of the editor's
// own user (and root) are served.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/Platform.h"

namespace quorvane::platform {

// Where a look-up may ask, in this order: the kernel's socket diagnostics over netlink (one exact
// connection), then socket tables in the format of /proc/net/tcp.
struct PeerOwnerSources {
  bool netlink = true;
  const char* procTables[2] = {"/proc/net/tcp", "/proc/net/tcp6"};  // nullptr entries are skipped
};

// The owner of the socket whose local end is `fd`'s peer and whose remote end is `fd`'s local end,
// judged against geteuid(), with `sources` in place of the ones LookUpPeerOwner(Socket) asks.
// Bounded: the netlink answer is awaited for at most about 100 ms, then the tables are read once
// (twice before concluding Gone). Takes no lock, never throws; any thread.
PeerOwner LookUpPeerOwner(Socket fd, const PeerOwnerSources& sources);

// The kernel's timer code for a time-wait remnant: what is left of a socket its owner has closed,
// listed with uid 0 whoever owned it.
inline constexpr unsigned kTimeWaitTimer = 3;

// The verdict for a socket listed with `uid`, timer code `timer` and inode `inode`. A socket that
// no process holds any more (inode 0: a time-wait remnant, or an orphan its owner closed with data
// unsent) is gone, whatever uid it is listed with: some kernels list orphans as root's.
PeerOwner JudgePeerOwner(uint32_t uid, unsigned timer, uint64_t inode, uid_t self);

// One end of a TCP connection. An IPv4-mapped IPv6 address is kept as plain IPv4, so that the two
// ways the kernel shows one IPv4 connection (an IPv4 socket, or an IPv6 socket with mapped
// addresses, as a dual-stack listener's) compare equal.
struct SocketEnd {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<uint8_t, 16> address{};  // network byte order; IPv4 in the first 4 bytes, rest zero
  uint16_t port = 0;                  // host byte order

  bool operator==(const SocketEnd& other) const {
    return family == other.family && address == other.address && port == other.port;
  }
};

// One row of /proc/net/tcp or /proc/net/tcp6.
struct ProcTcpEntry {
  SocketEnd local;
  SocketEnd remote;
  unsigned timer = 0;  // which timer runs: 0 none, 1 retransmit, 2 keep-alive, 3 time-wait, ...
  uint32_t uid = 0;
  uint64_t inode = 0;  // 0 once no process holds the socket
};

// Parses one row. Each address is hexadecimal, one 32-bit word at a time in host byte order (8
// digits for IPv4, 32 for IPv6), then ":" and the port in 4 hexadecimal digits; the 6th field
// begins with the timer code in hexadecimal and ":"; the uid is the 8th field and the inode the
// 10th, both decimal. nullopt for the header row and malformed rows.
std::optional<ProcTcpEntry> ParseProcTcpLine(std::string_view line);

}  // namespace quorvane::platform
