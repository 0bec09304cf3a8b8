// The Windows facilities the bridge's Windows build relies on, checked under the real toolchain
// (and Wine, where CI runs it): a dual-stack loopback server in a DLL with an accept loop that a
// stop wakes, gathered sends, an exclusively held port, the owner of a loopback peer, a file
// replaced through a UTF-16 path, and page memory that grows in place.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "SmokeEcho.h"

namespace {

class Winsock : public ::testing::Environment {
 public:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }
};
const auto* const kWinsock = ::testing::AddGlobalTestEnvironment(new Winsock);

struct Socket {
  SOCKET s = INVALID_SOCKET;
  explicit Socket(SOCKET handle) : s(handle) {}
  ~Socket() {
    if (s != INVALID_SOCKET) ::closesocket(s);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
};

// A connected client of `host`:`port`, every receive bounded by `timeout`.
std::unique_ptr<Socket> Connect(int family, const char* host, int port,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto client = std::make_unique<Socket>(::socket(family, SOCK_STREAM, IPPROTO_TCP));
  if (client->s == INVALID_SOCKET) return nullptr;
  const DWORD ms = static_cast<DWORD>(timeout.count());
  ::setsockopt(client->s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  sockaddr_storage address{};
  int length = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET, host, &v4->sin_addr);
    length = sizeof(sockaddr_in);
  } else {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<u_short>(port));
    ::inet_pton(AF_INET6, host, &v6->sin6_addr);
    length = sizeof(sockaddr_in6);
  }
  if (::connect(client->s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return nullptr;
  }
  return client;
}

bool ReceiveExactly(SOCKET s, char* into, size_t size) {
  while (size > 0) {
    const int got = ::recv(s, into, static_cast<int>(std::min<size_t>(size, 1 << 20)), 0);
    if (got <= 0) return false;
    into += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

class EchoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = QRVSmoke_StartEcho();
    ASSERT_GT(port, 0) << "start failed at step " << -port;
  }
  void TearDown() override { QRVSmoke_StopEcho(); }
  int port = 0;
};

struct LoopbackCase {
  const char* name;
  int family;
  const char* host;
};
void PrintTo(const LoopbackCase& c, std::ostream* os) { *os << c.name; }

class LoopbackTest : public EchoServerTest, public ::testing::WithParamInterface<LoopbackCase> {};

TEST_P(LoopbackTest, EchoesEveryByte) {
  auto client = Connect(GetParam().family, GetParam().host, port);
  ASSERT_NE(client, nullptr) << "connect failed: " << ::WSAGetLastError();
  std::string sent(size_t{3} << 20, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 7919) >> 3);
  // Sent from a thread of its own: the echo comes back while the rest is still going out.
  std::thread sender([&] {
    WSABUF parts[2] = {{1000, sent.data()},
                       {static_cast<ULONG>(sent.size() - 1000), sent.data() + 1000}};
    DWORD done = 0;
    ::WSASend(client->s, parts, 2, &done, 0, nullptr, nullptr);
  });
  std::string received(sent.size(), '\0');
  const bool complete = ReceiveExactly(client->s, received.data(), received.size());
  sender.join();
  ASSERT_TRUE(complete) << "receive failed: " << ::WSAGetLastError();
  EXPECT_TRUE(received == sent);
}

// The process that owns the connection whose local end is `local` and remote end `remote`, as
// the system's TCP table lists it; nullopt when no row matches. The connected-rows class of the
// table is the one to ask: the full table also lists every listener and remnant, and takes Wine
// seconds to build where this takes a tenth of one.
std::optional<DWORD> OwningProcess(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const int family = local.ss_family;
  std::vector<unsigned char> table;
  DWORD result = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between asking its size and reading it.
  for (int attempt = 0; attempt < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    ULONG size = 0;
    ::GetExtendedTcpTable(nullptr, &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    table.resize(size + 4096);
    size = static_cast<ULONG>(table.size());
    result = ::GetExtendedTcpTable(table.data(), &size, FALSE, family,
                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
  }
  if (result != NO_ERROR) return std::nullopt;
  if (family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = rows->table[i];
      // The ports sit in the low 16 bits, in network byte order.
      if (row.dwLocalAddr == l.sin_addr.s_addr && row.dwRemoteAddr == r.sin_addr.s_addr &&
          static_cast<u_short>(row.dwLocalPort) == l.sin_port &&
          static_cast<u_short>(row.dwRemotePort) == r.sin_port) {
        return row.dwOwningPid;
      }
    }
  } else {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& r = reinterpret_cast<const sockaddr_in6&>(remote);
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
      if (std::memcmp(row.ucLocalAddr, &l.sin6_addr, 16) == 0 &&
          std::memcmp(row.ucRemoteAddr, &r.sin6_addr, 16) == 0 &&
          static_cast<u_short>(row.dwLocalPort) == l.sin6_port &&
          static_cast<u_short>(row.dwRemotePort) == r.sin6_port) {
        return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

// The user a process runs as, as a SID's bytes; empty when the process cannot be asked.
std::vector<unsigned char> ProcessUser(DWORD pid) {
  std::vector<unsigned char> sid;
  const HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return sid;
  HANDLE token = nullptr;
  if (::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> info(size);
    if (size > 0 && ::GetTokenInformation(token, TokenUser, info.data(), size, &size)) {
      const PSID user = reinterpret_cast<const TOKEN_USER*>(info.data())->User.Sid;
      const auto* bytes = static_cast<const unsigned char*>(user);
      sid.assign(bytes, bytes + ::GetLengthSid(user));
    }
    ::CloseHandle(token);
  }
  ::CloseHandle(process);
  return sid;
}

TEST_P(LoopbackTest, TcpTableNamesTheClientsProcessAndUser) {
  auto client = Connect(GetParam().family, GetParam().host, port);
  ASSERT_NE(client, nullptr) << "connect failed: " << ::WSAGetLastError();
  sockaddr_storage local{};
  sockaddr_storage remote{};
  int localLength = sizeof local;
  int remoteLength = sizeof remote;
  ASSERT_EQ(::getsockname(client->s, reinterpret_cast<sockaddr*>(&local), &localLength), 0);
  ASSERT_EQ(::getpeername(client->s, reinterpret_cast<sockaddr*>(&remote), &remoteLength), 0);
  const std::optional<DWORD> pid = OwningProcess(local, remote);
  ASSERT_TRUE(pid.has_value()) << "the connection is not in the TCP table";
  // Windows names this process. Wine lists the row with process 0, as no process it can name:
  // the bridge then cannot verify the owner and serves the tool, as where Linux hides its tables.
  if (*pid == 0) GTEST_SKIP() << "the system names no owning process (Wine)";
  ASSERT_EQ(*pid, ::GetCurrentProcessId());
  const std::vector<unsigned char> owner = ProcessUser(*pid);
  ASSERT_FALSE(owner.empty());
  EXPECT_TRUE(owner == ProcessUser(::GetCurrentProcessId()));
}

INSTANTIATE_TEST_SUITE_P(Families, LoopbackTest,
                         ::testing::Values(LoopbackCase{"Ipv4", AF_INET, "127.0.0.1"},
                                           LoopbackCase{"Ipv6", AF_INET6, "::1"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct BindCase {
  const char* name;
  int option;  // set to TRUE before the bind; 0 for none
};
void PrintTo(const BindCase& c, std::ostream* os) { *os << c.name; }

class SecondListenerTest : public EchoServerTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(SecondListenerTest, CannotTakeTheEchoPort) {
  Socket second(::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_NE(second.s, INVALID_SOCKET);
  if (GetParam().option != 0) {
    BOOL on = TRUE;
    ::setsockopt(second.s, SOL_SOCKET, GetParam().option, reinterpret_cast<const char*>(&on),
                 sizeof on);
  }
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<u_short>(port));
  address.sin6_addr = in6addr_any;
  EXPECT_NE(::bind(second.s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, SecondListenerTest,
                         ::testing::Values(BindCase{"Plain", 0},
                                           BindCase{"ReuseAddress", SO_REUSEADDR},
                                           BindCase{"Exclusive", SO_EXCLUSIVEADDRUSE}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(EchoServerStopTest, WakesTheAcceptLoopAndEndsEveryConnection) {
  const int port = QRVSmoke_StartEcho();
  ASSERT_GT(port, 0);
  auto client = Connect(AF_INET, "127.0.0.1", port);
  ASSERT_NE(client, nullptr);
  const auto began = std::chrono::steady_clock::now();
  QRVSmoke_StopEcho();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  char byte = 0;
  EXPECT_LE(::recv(client->s, &byte, 1, 0), 0);
  EXPECT_EQ(Connect(AF_INET, "127.0.0.1", port), nullptr);
}

std::wstring Wide(const std::string& utf8) {
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        wide.data(), n);
  return wide;
}

bool WriteWhole(const std::wstring& path, const std::string& content) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok =
      ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
      written == content.size() && ::FlushFileBuffers(file);
  ::CloseHandle(file);
  return ok;
}

std::string ReadWhole(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return "<unreadable>";
  std::string content(1 << 16, '\0');
  DWORD got = 0;
  ::ReadFile(file, content.data(), static_cast<DWORD>(content.size()), &got, nullptr);
  ::CloseHandle(file);
  content.resize(got);
  return content;
}

TEST(StateFileTest, IsReplacedWholeThroughAUtf16Path) {
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(::GetTempPathW(MAX_PATH + 1, temp), 0u);
  // A project folder as an editor user might name it, handed over as UTF-8.
  const std::wstring folder = std::wstring(temp) +
                              Wide("Spiel \xC3\x9C \xE6\x97\xA5\xE6\x9C\xAC ") +
                              std::to_wstring(::GetCurrentProcessId());
  ASSERT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
  const std::wstring path = folder + L"\\QuorvaneBridge.json";
  const std::wstring next = path + L".next";
  ASSERT_TRUE(WriteWhole(path, std::string(500, 'x')));

  const std::string content = "{\n  \"unity_port\": 1234\n}";
  ASSERT_TRUE(WriteWhole(next, content));
  // Readers see the old file or the new one, never a truncated one.
  EXPECT_TRUE(::MoveFileExW(next.c_str(), path.c_str(),
                            MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  EXPECT_EQ(ReadWhole(path), content);
  EXPECT_EQ(::GetFileAttributesW(next.c_str()), INVALID_FILE_ATTRIBUTES);

  ::DeleteFileW(path.c_str());
  ::RemoveDirectoryW(folder.c_str());
}

// A large frame's buffer without mremap: the frame's whole length is reserved when its header
// arrives and committed as the bytes come, so growing never moves or copies what was received.
TEST(LargeFrameMemoryTest, ReservedPagesGrowInPlace) {
  const size_t reserved = size_t{64} << 20;
  const size_t first = size_t{1} << 20;
  auto* base =
      static_cast<unsigned char*>(::VirtualAlloc(nullptr, reserved, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(base, nullptr);
  ASSERT_EQ(::VirtualAlloc(base, first, MEM_COMMIT, PAGE_READWRITE), base);
  for (size_t i = 0; i < first; ++i) base[i] = static_cast<unsigned char>(i * 31);
  ASSERT_EQ(::VirtualAlloc(base, reserved, MEM_COMMIT, PAGE_READWRITE), base);
  base[reserved - 1] = 0xA5;
  bool kept = true;
  for (size_t i = 0; i < first; ++i) kept = kept && base[i] == static_cast<unsigned char>(i * 31);
  EXPECT_TRUE(kept);
  EXPECT_TRUE(::VirtualFree(base, 0, MEM_RELEASE));
}

}  // namespace
