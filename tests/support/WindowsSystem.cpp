// The tests' system calls on Windows: Winsock 2, the tool-help snapshot and the native process
// list for this process's threads, CreateProcessW for children.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Winsock's headers must come before windows.h.
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "support/SocketAddress.h"
#include "support/System.h"

namespace quorvane::test {

namespace {

// Winsock is started once, on the first socket call, and kept for the life of the process.
bool SocketsReady() {
  // C++ runs the initialiser of a function-local static once, even when threads race to it. A
  // failed start is remembered too, so later calls return false without trying again.
  static const bool ready = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

SOCKET Raw(SocketHandle s) { return static_cast<SOCKET>(s); }

// Folds Winsock's failure value into kNoSocket, so callers outside this file test for a single
// value.
SocketHandle Handle(SOCKET s) {
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

// A socket that child processes do not inherit.
SOCKET NewSocket(int family) {
  // Inheritance is ruled out at creation, which leaves no moment in which a CreateProcessW on
  // another thread could hand the socket to a child. Overlapped must be asked for here, while
  // plain socket() implies it.
  return WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                    WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// The calls below take int lengths. A 3 GiB size becomes 2147483647 instead of turning negative,
// and SendEverything's loop sends the rest.
int Clamp(size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Converts in two passes, the first only to learn the length. Empty text returns early because
// MultiByteToWideChar treats a zero length as an error.
std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Clamp(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), Clamp(utf8.size()), wide.data(), length);
  return wide;
}

}  // namespace

SocketHandle ConnectTo(const char* host, int port, bool noDelay, int receiveBufferBytes) {
  sockaddr_storage address{};
  int length = 0;
  if (!SocketsReady() || !MakeAddress(host, port, address, length)) return kNoSocket;
  const SOCKET s = NewSocket(address.ss_family);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Set before connect, because TCP agrees its window scale during the handshake. Zero or less
  // keeps the system's default size.
  if (receiveBufferBytes > 0) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&receiveBufferBytes),
                 sizeof receiveBufferBytes);
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::closesocket(s);
    return kNoSocket;
  }
  // Turns Nagle's algorithm off, so a small write does not wait for the acknowledgement of an
  // earlier one.
  if (noDelay) {
    const BOOL on = TRUE;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  }
  return Handle(s);
}

// Gives back a default Listening on failure, which StreamPair recognises by its kNoSocket. The
// port is read back from the bound socket, so a caller that passes 0 learns which one the system
// picked.
Listening ListenOn(const char* host, int port) {
  sockaddr_storage address{};
  int length = 0;
  if (!SocketsReady() || !MakeAddress(host, port, address, length)) return {};
  const SOCKET s = NewSocket(address.ss_family);
  if (s == INVALID_SOCKET) return {};
  // Windows makes IPv6 sockets IPv6-only by default. Clearing that lets a wildcard listener take
  // IPv4 clients as well, and it has to happen before the bind.
  if (address.ss_family == AF_INET6) {
    const DWORD v6Only = 0;
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6Only),
                 sizeof v6Only);
  }
  // Exclusive, as the bridge's own listener is: nobody else may bind the port meanwhile.
  const BOOL exclusive = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(s, 16) != 0) {
    ::closesocket(s);
    return {};
  }
  return Listening{Handle(s), LocalPort(Handle(s))};
}

SocketHandle AcceptOne(SocketHandle listener) {
  const SOCKET s = ::accept(Raw(listener), nullptr, nullptr);
  // accept() has no flag against inheritance, so it is cleared afterwards. A child started by
  // RunCheckInChild would otherwise hold the connection open after this process closes it.
  if (s != INVALID_SOCKET)
    SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return Handle(s);
}

// One thread can play both ends, because the system completes the connect from the listen backlog
// before accept is called. ends[0] is the connecting side, ends[1] the accepted one. The listener
// is closed either way, and a failure leaves no socket open.
bool StreamPair(SocketHandle ends[2]) {
  Listening listening = ListenOn("127.0.0.1");
  if (listening.socket == kNoSocket) return false;
  ends[0] = ConnectTo("127.0.0.1", listening.port, false);
  ends[1] = ends[0] == kNoSocket ? kNoSocket : AcceptOne(listening.socket);
  CloseSocket(listening.socket);
  if (ends[1] != kNoSocket) return true;
  CloseSocket(ends[0]);
  return false;
}

// sockaddr_storage has room for either family, and the family found there decides how it is read.
// 0 stands for a failed query or another family.
uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage local{};
  int length = sizeof local;
  if (::getsockname(Raw(s), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  return 0;
}

std::ptrdiff_t SendSome(SocketHandle s, const char* data, size_t size) {
  const int n = ::send(Raw(s), data, Clamp(size), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// 0 means that the peer ended its sending in order, and -1 covers every error, including a
// time-out set with SetReceiveTimeout.
std::ptrdiff_t ReceiveSome(SocketHandle s, char* into, size_t room) {
  const int n = ::recv(Raw(s), into, Clamp(room), 0);
  return n == SOCKET_ERROR ? -1 : n;
}

// send may take only part of the bytes, so the loop goes on with the remainder. On false some
// bytes may already be out, which leaves a framed stream cut in mid-frame. Empty input succeeds
// without touching the socket.
bool SendEverything(SocketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = SendSome(s, bytes.data(), bytes.size());
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Takes a point in time rather than a duration, so a caller that loops spends one budget over all
// its waits. True also comes when the peer has closed or reset the connection; only the following
// receive tells that from data. A time-out and a select error both give false.
bool WaitReadable(SocketHandle s, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  if (left < 0) return false;
  // Windows' fd_set is a counted array of handles, so any socket fits.
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Raw(s), &readable);
  timeval wait{};
  // Split so that the microseconds stay below a million: 2300000 left becomes 2 s and 300000 us.
  wait.tv_sec = static_cast<long>(left / 1000000);
  wait.tv_usec = static_cast<long>(left % 1000000);
  return ::select(0, &readable, nullptr, nullptr, &wait) > 0;
}

// Winsock takes this option as a DWORD of milliseconds, where POSIX takes a timeval. A limit of 0
// means waiting without end.
bool SetReceiveTimeout(SocketHandle s, std::chrono::milliseconds limit) {
  const DWORD wait = static_cast<DWORD>(limit.count());
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&wait),
                      sizeof wait) == 0;
}

bool SetSendTimeout(SocketHandle s, std::chrono::milliseconds limit) {
  const DWORD wait = static_cast<DWORD>(limit.count());
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&wait),
                      sizeof wait) == 0;
}

bool SetSendBuffer(SocketHandle s, int bytes) {
  return ::setsockopt(Raw(s), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                      sizeof bytes) == 0;
}

bool SetNoDelay(SocketHandle s) {
  const BOOL on = TRUE;
  return ::setsockopt(Raw(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                      sizeof on) == 0;
}

// The peer reads the end of the stream after the bytes already sent, while this side can still
// receive.
void ShutdownSending(SocketHandle s) { ::shutdown(Raw(s), SD_SEND); }

void ShutdownBoth(SocketHandle s) { ::shutdown(Raw(s), SD_BOTH); }

// Accepts kNoSocket, so cleanup needs no check. TestClient::Close relies on this when it runs once
// by hand and again from the destructor.
void CloseSocket(SocketHandle s) {
  if (s != kNoSocket) ::closesocket(Raw(s));
}

// Asks for the socket's type only because that query changes nothing and fails on a handle that is
// not an open socket.
bool IsOpenSocket(SocketHandle s) {
  int type = 0;
  int length = sizeof type;
  return s != kNoSocket &&
         ::getsockopt(Raw(s), SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &length) == 0;
}

// Makes a second handle to the same socket by describing it for this very process and opening it
// from that description. The connection stays up until both handles are closed.
SocketHandle DuplicateSocket(SocketHandle s) {
  WSAPROTOCOL_INFOW info{};
  if (WSADuplicateSocketW(Raw(s), GetCurrentProcessId(), &info) != 0) return kNoSocket;
  return Handle(WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                           WSA_FLAG_NO_HANDLE_INHERIT));
}

// --- This process

int ThreadCount() {
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner check
  // below. The calling thread is counted too.
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  const DWORD self = GetCurrentProcessId();
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
    // Thread32Next reads this size as the room it may fill and writes back what it filled, so it
    // is restored before each call.
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
  return count;
}

long MappedKilobytes() {
  // Every region that is not free, reserved or committed: the counterpart of a mapped size.
  size_t total = 0;
  const char* at = nullptr;
  MEMORY_BASIC_INFORMATION region{};
  // VirtualQuery fails above the highest user address, which is the normal end of the walk. The
  // step limit and the check for progress below keep it finite in any case.
  for (int step = 0; step < 1000000 && VirtualQuery(at, &region, sizeof region) == sizeof region;
       ++step) {
    if (region.State != MEM_FREE) total += region.RegionSize;
    const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return static_cast<long>(total / 1024);
}

long ResidentKilobytes() {
  PROCESS_MEMORY_COUNTERS counters{};
  if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
  return static_cast<long>(counters.WorkingSetSize / 1024);
}

namespace {

// The native process list, as NtQuerySystemInformation(SystemProcessInformation) lays it out on
// x86-64: a chain of process records, each followed by one record per thread.
struct ThreadRecord {
  // Filled by memcpy, so order and padding must match the system's. Four bytes of padding follow
  // waitTime, which puts startAddress at 32 and contextSwitches at 64; the tail is padded from 76
  // to 80 bytes, the 0x50 asserted below.
  LARGE_INTEGER kernelTime, userTime, createTime;
  ULONG waitTime;
  PVOID startAddress;
  HANDLE uniqueProcess, uniqueThread;
  LONG priority, basePriority;
  ULONG contextSwitches;
  ULONG threadState, waitReason;
};
static_assert(sizeof(ThreadRecord) == 0x50, "the native thread record");
constexpr size_t kProcessRecordBytes = 0x100;
constexpr size_t kProcessIdOffset = 0x50;
using QueryInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
constexpr ULONG kSystemProcessInformation = 5;

}  // namespace

// Sums the switches of this process's threads except the calling one, whose own waiting would
// otherwise add to the figure. Returns -1 when the list cannot be had or this process is not in
// it.
long OtherThreadsContextSwitches() {
  const auto query = reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return -1;
  std::vector<char> buffer(1 << 20);
  LONG status = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    status =
        query(kSystemProcessInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status >= 0) break;
    // The list can grow between calls, so the buffer at least doubles. From 1 MiB with 3 MiB
    // needed, it becomes 3 MiB plus 64 KiB.
    buffer.resize(std::max<size_t>(buffer.size() * 2, needed + (64 << 10)));
  }
  if (status < 0) return -1;
  const auto self = static_cast<uintptr_t>(GetCurrentProcessId());
  const auto calling = static_cast<uintptr_t>(GetCurrentThreadId());
  // Each record starts with the distance to the next one, 0 in the last. The bound makes sure that
  // the fixed part of a record lies inside the buffer before it is copied.
  for (size_t at = 0; at + kProcessRecordBytes <= buffer.size();) {
    const char* record = buffer.data() + at;
    ULONG next = 0;
    ULONG threads = 0;
    HANDLE process = nullptr;
    std::memcpy(&next, record, sizeof next);
    std::memcpy(&threads, record + 4, sizeof threads);
    std::memcpy(&process, record + kProcessIdOffset, sizeof process);
    if (reinterpret_cast<uintptr_t>(process) == self) {
      long total = 0;
      for (ULONG i = 0; i < threads; ++i) {
        ThreadRecord thread{};
        // The thread records follow the 256-byte process record directly: for a process at 1000
        // they start at 1256, 1336 and so on.
        const size_t offset = at + kProcessRecordBytes + i * sizeof(ThreadRecord);
        if (offset + sizeof thread > buffer.size()) break;
        std::memcpy(&thread, buffer.data() + offset, sizeof thread);
        if (reinterpret_cast<uintptr_t>(thread.uniqueThread) == calling) continue;
        total += static_cast<long>(thread.contextSwitches);
      }
      return total;
    }
    if (next == 0) break;
    at += next;
  }
  return -1;
}

double ProcessCpuSeconds() {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  const auto ticks = [](const FILETIME& time) {
    // Joins the two 32-bit halves. A high half of 1 with a low half of 0 is 4294967296 ticks,
    // about 429.5 s.
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
}

void LimitAllocatorArenas() {}  // the C runtime's heap has no per-thread arenas

// Walks region by region and asks whether the range is committed; it does not ask whether the
// pages are in physical memory. An empty range gives true.
bool PagesResident(const char* at, size_t length) {
  const char* end = at + length;
  while (at < end) {
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(at, &region, sizeof region) != sizeof region) return false;
    if (region.State != MEM_COMMIT) return false;
    at = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
  }
  return true;
}

// --- Files

std::string MakeScratchFolder(const std::string& tag) {
  std::error_code error;
  const char* base = std::getenv("TMPDIR");
  const std::filesystem::path root = base != nullptr && *base != '\0'
                                         ? std::filesystem::path(base)
                                         : std::filesystem::temp_directory_path(error);
  if (error) return {};
  std::mt19937_64 random{std::random_device{}() ^ GetCurrentProcessId()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path folder = root / (tag + "-" + std::to_string(random() % 1000000000));
    // create_directory returns true only when this call made the folder, so a name already taken
    // leads to another number. The root must exist, since parents are not created.
    if (std::filesystem::create_directory(folder, error)) return folder.generic_string();
  }
  return {};
}

std::optional<std::string> ReadFileCarefully(const std::string& path) {
  // Every sharing mode, so that the bridge may replace the file while it is open here.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string text;
  char chunk[4096];
  // Bounds the read at 1024 chunks of 4096 bytes, 4 MiB. A read error ends the loop as the end of
  // the file does, and what was read so far is returned.
  for (int round = 0; round < 1024; ++round) {
    DWORD got = 0;
    if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr) || got == 0) break;
    text.append(chunk, got);
  }
  CloseHandle(file);
  return text;
}

// --- Child processes: this program again, on the current test alone, told by the environment
// that it is the child.

namespace {

constexpr const wchar_t* kChildVariable = L"QRV_TEST_CHILD";
std::mutex g_spawnMutex;  // the environment variable is set around one CreateProcessW at a time

// With no buffer the call returns the room needed, terminator included: 2 for the value set below,
// 0 when the variable is absent.
bool IsChild() { return GetEnvironmentVariableW(kChildVariable, nullptr, 0) > 0; }

std::wstring QuoteArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  for (wchar_t c : argument) {
    if (c == L'"') quoted += L'\\';
    quoted += c;
  }
  return quoted + L"\"";
}

}  // namespace

// The parent starts this executable with a filter for the current test. The child runs the test
// body up to its first call of this function, runs the check there and ends. Whatever the test
// does before that call therefore happens in both processes.
ChildOutcome RunCheckInChild(int (*check)(), std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  if (IsChild()) {
    // Ends at once with the check's result, as a forked child's _exit would: no static
    // destructors, no library detach, whatever threads are still running.
    const int result = check();
    // A negative result turns into a huge unsigned code, which the parent's limit of 255 below
    // treats like a crash.
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
    return outcome;  // not reached
  }
  const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
  if (current == nullptr) return outcome;
  wchar_t self[MAX_PATH * 4] = {};
  if (GetModuleFileNameW(nullptr, self, MAX_PATH * 4) == 0) return outcome;
  std::wstring command = QuoteArgument(self) + L" " +
                         QuoteArgument(Wide(std::string("--gtest_filter=") +
                                            current->test_suite_name() + "." + current->name()));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) return outcome;
  // The pipe was created with both ends inheritable; the child needs only the write end.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = writeEnd;
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION child{};
  BOOL created = FALSE;
  {
    std::lock_guard<std::mutex> lock(g_spawnMutex);
    // The child gets a copy of the environment at creation. The variable is removed right
    // afterwards, since this process would otherwise take itself for a child at its next IsChild.
    SetEnvironmentVariableW(kChildVariable, L"1");
    created = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &child);
    SetEnvironmentVariableW(kChildVariable, nullptr);
  }
  CloseHandle(writeEnd);
  if (!created) {
    CloseHandle(readEnd);
    return outcome;
  }
  CloseHandle(child.hThread);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto drain = [&] {
    for (int round = 0; round < 1024; ++round) {
      DWORD available = 0;
      // Looks before reading, because ReadFile on an empty pipe would block and the time limit
      // could no longer be kept. The limit on rounds does the same against a child that never
      // stops writing.
      if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
        return;
      }
      char chunk[4096];
      DWORD got = 0;
      if (!ReadFile(readEnd, chunk, std::min<DWORD>(available, sizeof chunk), &got, nullptr)) {
        return;
      }
      outcome.output.append(chunk, got);
    }
  };
  bool ended = false;
  while (!ended) {
    // Emptied before every wait: a child blocked on a full pipe would never end.
    drain();
    ended = WaitForSingleObject(child.hProcess, 5) == WAIT_OBJECT_0;
    if (!ended && std::chrono::steady_clock::now() > deadline) {
      TerminateProcess(child.hProcess, 255);
      // TerminateProcess only starts the ending, so this waits until the process is gone. The
      // outcome keeps the output read so far and its default exit code.
      WaitForSingleObject(child.hProcess, INFINITE);
      CloseHandle(child.hProcess);
      CloseHandle(readEnd);
      return outcome;
    }
  }
  // Picks up what the child wrote between the last drain and its end; the pipe keeps those bytes
  // after the writer is gone.
  drain();
  DWORD code = 0;
  // A crash ends a process with its exception code, far above what exit() can return.
  if (GetExitCodeProcess(child.hProcess, &code) && code <= 255) {
    outcome.exitCode = static_cast<int>(code);
  }
  CloseHandle(child.hProcess);
  CloseHandle(readEnd);
  return outcome;
}

void WriteChildOutput(std::string_view text) {
  if (!IsChild()) return;
  // Writes straight to the handle, past the C runtime's buffers, which TerminateProcess would
  // discard unflushed when the check ends.
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, text.data(), static_cast<DWORD>(std::min<size_t>(text.size(), 1 << 20)),
                   &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
}

}  // namespace quorvane::test
