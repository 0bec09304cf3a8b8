// Which user owns the tool's end of an accepted loopback connection, asked of Windows: the TCP
// table names the process that holds each connected socket, and that process's token names its
// user, which is compared with this process's own.
//
// Loopback is open to every account on the machine, and whoever connects can make the editor run
// whatever its scripts run, as the editor's user.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/Platform.h"
#include "platform/WindowsSystem.h"

// clang-format off
#include <iphlpapi.h>
// clang-format on

namespace quorvane::platform {

namespace {

// One end of a TCP connection. An IPv4-mapped IPv6 address is kept as plain IPv4, so that the two
// ways Windows lists one IPv4 connection (an IPv4 socket, or an IPv6 socket with mapped addresses,
// as the dual-stack listener's) compare equal.
struct End {
  bool v6 = false;
  std::array<uint8_t, 16> address{};  // network byte order; IPv4 in the first 4 bytes
  uint16_t port = 0;                  // host byte order
};

constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::optional<End> EndOf(const sockaddr_storage& address) {
  End end;
  if (address.ss_family == AF_INET) {
    sockaddr_in v4{};
    std::memcpy(&v4, &address, sizeof v4);
    std::memcpy(end.address.data(), &v4.sin_addr, 4);
    end.port = ::ntohs(v4.sin_port);
    return end;
  }
  if (address.ss_family != AF_INET6) return std::nullopt;
  sockaddr_in6 v6{};
  std::memcpy(&v6, &address, sizeof v6);
  end.port = ::ntohs(v6.sin6_port);
  if (std::memcmp(&v6.sin6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    std::memcpy(end.address.data(), reinterpret_cast<const uint8_t*>(&v6.sin6_addr) + 12, 4);
  } else {
    end.v6 = true;
    std::memcpy(end.address.data(), &v6.sin6_addr, 16);
  }
  return end;
}

// The end as an IPv6 table lists it: IPv4 as a mapped address.
std::array<uint8_t, 16> AsIpv6(const End& end) {
  if (end.v6) return end.address;
  std::array<uint8_t, 16> mapped{};
  std::memcpy(mapped.data(), kMappedPrefix, sizeof kMappedPrefix);
  std::memcpy(mapped.data() + 12, end.address.data(), 4);
  return mapped;
}

// A table's port: the low 16 bits, in network byte order.
uint16_t TablePort(DWORD port) { return ::ntohs(static_cast<u_short>(port & 0xFFFF)); }

struct Row {
  DWORD state;
  DWORD pid;
};

enum class Scan { Found, NotListed, Unreadable };

// What a table's first reading is given before any size is known: a few hundred connections.
constexpr size_t kFirstTableBytes = size_t{16} << 10;

// Reads the connected rows of one family (never the whole table: listing listeners too costs
// some systems seconds) into `table`, kept from the last reading: each call costs Wine tens to
// hundreds of milliseconds, so the table is read at once into what held it last time, and sized
// afresh only when it has outgrown that.
bool ReadTable(ULONG family, std::vector<unsigned char>& table) {
  if (table.empty()) table.resize(kFirstTableBytes);
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = static_cast<DWORD>(table.size());
    const DWORD result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                               TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (result == NO_ERROR) return true;
    if (result != ERROR_INSUFFICIENT_BUFFER) return false;
    // Room for a few more rows than it needs now, as it may grow again before the next reading.
    table.resize(std::max<size_t>(size, table.size()) + 4096);
  }
  return false;
}

// The row whose local end is `tool` and whose remote end is `ours`.
Scan Find(ULONG family, const End& tool, const End& ours, std::vector<unsigned char>& table,
          Row& found) {
  if (!ReadTable(family, table)) return Scan::Unreadable;
  if (family == AF_INET) {
    MIB_TCPTABLE_OWNER_PID header{};
    std::memcpy(&header, table.data(), sizeof header.dwNumEntries);
    const size_t first = offsetof(MIB_TCPTABLE_OWNER_PID, table);
    for (DWORD i = 0; i < header.dwNumEntries; ++i) {
      const size_t at = first + i * sizeof(MIB_TCPROW_OWNER_PID);
      if (at + sizeof(MIB_TCPROW_OWNER_PID) > table.size()) return Scan::Unreadable;
      MIB_TCPROW_OWNER_PID row{};
      std::memcpy(&row, table.data() + at, sizeof row);
      if (std::memcmp(&row.dwLocalAddr, tool.address.data(), 4) == 0 &&
          std::memcmp(&row.dwRemoteAddr, ours.address.data(), 4) == 0 &&
          TablePort(row.dwLocalPort) == tool.port && TablePort(row.dwRemotePort) == ours.port) {
        found = Row{row.dwState, row.dwOwningPid};
        return Scan::Found;
      }
    }
    return Scan::NotListed;
  }
  const std::array<uint8_t, 16> toolAddress = AsIpv6(tool);
  const std::array<uint8_t, 16> ourAddress = AsIpv6(ours);
  MIB_TCP6TABLE_OWNER_PID header{};
  std::memcpy(&header, table.data(), sizeof header.dwNumEntries);
  const size_t first = offsetof(MIB_TCP6TABLE_OWNER_PID, table);
  for (DWORD i = 0; i < header.dwNumEntries; ++i) {
    const size_t at = first + i * sizeof(MIB_TCP6ROW_OWNER_PID);
    if (at + sizeof(MIB_TCP6ROW_OWNER_PID) > table.size()) return Scan::Unreadable;
    MIB_TCP6ROW_OWNER_PID row{};
    std::memcpy(&row, table.data() + at, sizeof row);
    if (std::memcmp(row.ucLocalAddr, toolAddress.data(), 16) == 0 &&
        std::memcmp(row.ucRemoteAddr, ourAddress.data(), 16) == 0 &&
        TablePort(row.dwLocalPort) == tool.port && TablePort(row.dwRemotePort) == ours.port) {
      found = Row{row.dwState, row.dwOwningPid};
      return Scan::Found;
    }
  }
  return Scan::NotListed;
}

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE owned = nullptr) : handle(owned) {}
  ~ScopedHandle() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  HANDLE Get() const { return handle; }
  HANDLE* Out() { return &handle; }

 private:
  HANDLE handle;
};

// The user of `token`, as the bytes of its SID; empty when it cannot be read.
std::vector<unsigned char> TokenUser(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return {};
  std::vector<unsigned char> info(size);
  if (!::GetTokenInformation(token, ::TokenUser, info.data(), size, &size)) return {};
  TOKEN_USER user{};
  std::memcpy(&user, info.data(), sizeof user);
  if (!::IsValidSid(user.User.Sid)) return {};
  const auto* bytes = static_cast<const unsigned char*>(user.User.Sid);
  return std::vector<unsigned char>(bytes, bytes + ::GetLengthSid(user.User.Sid));
}

PeerOwner JudgeProcess(DWORD pid) {
  ScopedHandle self;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, self.Out())) {
    return PeerOwner::Unknown;
  }
  std::vector<unsigned char> ourUser = TokenUser(self.Get());
  if (ourUser.empty()) return PeerOwner::Unknown;

  ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (process.Get() == nullptr) {
    const DWORD error = ::GetLastError();
    // Any process of our own user can be opened for a limited query, whatever its integrity
    // level: one that cannot belongs to another user. One that is gone has nothing to serve.
    if (error == ERROR_ACCESS_DENIED) return PeerOwner::OtherUser;
    if (error == ERROR_INVALID_PARAMETER) return PeerOwner::Gone;
    return PeerOwner::Unknown;
  }
  ScopedHandle token;
  if (!::OpenProcessToken(process.Get(), TOKEN_QUERY, token.Out())) {
    return ::GetLastError() == ERROR_ACCESS_DENIED ? PeerOwner::OtherUser : PeerOwner::Unknown;
  }
  std::vector<unsigned char> theirUser = TokenUser(token.Get());
  if (theirUser.empty()) return PeerOwner::Unknown;
  // The system's own account is the counterpart of root: allowed, as root is elsewhere.
  if (::EqualSid(theirUser.data(), ourUser.data()) ||
      ::IsWellKnownSid(theirUser.data(), WinLocalSystemSid)) {
    return PeerOwner::Allowed;
  }
  return PeerOwner::OtherUser;
}

PeerOwner LookUp(Socket socket, std::vector<unsigned char>& table) {
  try {
    const auto handle = static_cast<SOCKET>(socket);
    sockaddr_storage ours{};
    sockaddr_storage theirs{};
    int oursLength = sizeof ours;
    int theirsLength = sizeof theirs;
    if (::getpeername(handle, reinterpret_cast<sockaddr*>(&theirs), &theirsLength) != 0) {
      // A connection reset before it was looked at has no peer left to serve.
      return ::WSAGetLastError() == WSAENOTCONN ? PeerOwner::Gone : PeerOwner::Unknown;
    }
    if (::getsockname(handle, reinterpret_cast<sockaddr*>(&ours), &oursLength) != 0) {
      return PeerOwner::Unknown;
    }
    const auto tool = EndOf(theirs);
    const auto us = EndOf(ours);
    if (!tool || !us || tool->v6 != us->v6) return PeerOwner::Unknown;

    // A tool's IPv4 socket is listed in the IPv4 table; a dual-stack IPv6 socket that reached an
    // IPv4 address, in the IPv6 table with mapped ends. The table a tool's socket is most likely in
    // is read first, the other only when it does not list the tool. A row can move while a table
    // is read, so a tool is called gone only when two complete readings miss it.
    const ULONG v4Families[] = {AF_INET, AF_INET6};
    const ULONG v6Families[] = {AF_INET6};
    for (int reading = 0; reading < 2; ++reading) {
      const ULONG* families = tool->v6 ? v6Families : v4Families;
      const size_t familyCount = tool->v6 ? 1 : 2;
      for (size_t i = 0; i < familyCount; ++i) {
        Row row{};
        const Scan scan = Find(families[i], *tool, *us, table, row);
        if (scan == Scan::Unreadable) return PeerOwner::Unknown;
        if (scan != Scan::Found) continue;
        // What is left of a socket its owner has closed, listed with no process whoever owned it.
        if (row.state == MIB_TCP_STATE_TIME_WAIT) return PeerOwner::Gone;
        // A live connection with no process named (Wine lists most of them so): the owner cannot
        // be told.
        if (row.pid == 0) return PeerOwner::Unknown;
        return JudgeProcess(row.pid);
      }
    }
    return PeerOwner::Gone;
  } catch (...) {
    return PeerOwner::Unknown;
  }
}

}  // namespace

PeerOwner LookUpPeerOwner(Socket socket) {
  std::vector<unsigned char> table;
  return LookUp(socket, table);
}

// What is kept is the buffer the last look-up read its table into (the accept thread is the only
// one that looks up).
PeerOwnerLookup::~PeerOwnerLookup() {
  if (kept != -1) delete reinterpret_cast<std::vector<unsigned char>*>(kept);
}

PeerOwner PeerOwnerLookup::Check(Socket socket) {
  try {
    if (kept == -1) kept = reinterpret_cast<std::intptr_t>(new std::vector<unsigned char>());
    return LookUp(socket, *reinterpret_cast<std::vector<unsigned char>*>(kept));
  } catch (...) {
    return PeerOwner::Unknown;
  }
}

}  // namespace quorvane::platform
