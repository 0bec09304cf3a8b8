// What the tests ask of the operating system, in one place: loopback sockets, this process's
// threads and memory, scratch folders, files read the careful way and child processes. One
// implementation file per platform, chosen by the build (PosixSystem.cpp, WindowsSystem.cpp), so
// the tests themselves say what they check, never how a platform spells it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::test {

// --- Sockets

// A socket: a descriptor on POSIX, a SOCKET handle on Windows; kNoSocket is none on both.
using SocketHandle = std::intptr_t;
inline constexpr SocketHandle kNoSocket = -1;

// A blocking TCP connection to `host` (a numeric address, IPv4 or IPv6) at `port`, kNoSocket when
// it fails. `receiveBufferBytes` > 0 sets the receive buffer before the connect (a small one
// stays small); `noDelay` turns Nagle's algorithm off.
SocketHandle ConnectTo(const char* host, int port, bool noDelay = true, int receiveBufferBytes = 0);

// A listener on `host` ("127.0.0.1", "::1" or "::"; the IPv6 wildcard accepts IPv4 too) at
// `port` (0: the system chooses). kNoSocket in `socket` when it cannot listen.
struct Listening {
  SocketHandle socket = kNoSocket;
  int port = 0;
};
Listening ListenOn(const char* host, int port = 0);
// The next connection of `listener`, blocking; kNoSocket on failure.
SocketHandle AcceptOne(SocketHandle listener);

// Two connected stream sockets (a local socket pair on POSIX, a loopback TCP connection on
// Windows). False when none could be made.
bool StreamPair(SocketHandle ends[2]);

// The port of the socket's own end, 0 when unknown.
uint16_t LocalPort(SocketHandle s);

// One send or receive, interruptions retried and no broken-pipe signal: the bytes moved, 0 for
// the end of the stream (receive), < 0 for a failure.
std::ptrdiff_t SendSome(SocketHandle s, const char* data, size_t size);
std::ptrdiff_t ReceiveSome(SocketHandle s, char* into, size_t room);
// Sends every byte; false on a failure.
bool SendEverything(SocketHandle s, std::string_view bytes);

// Whether bytes (or the end of the stream) can be read before `deadline`.
bool WaitReadable(SocketHandle s, std::chrono::steady_clock::time_point deadline);
// A receive that waits at most `limit` (0: forever).
bool SetReceiveTimeout(SocketHandle s, std::chrono::milliseconds limit);
// A send that waits at most `limit` for room.
bool SetSendTimeout(SocketHandle s, std::chrono::milliseconds limit);
// The kernel's send buffer, to make a socket full after little data.
bool SetSendBuffer(SocketHandle s, int bytes);
bool SetNoDelay(SocketHandle s);

void ShutdownSending(SocketHandle s);
void ShutdownBoth(SocketHandle s);
void CloseSocket(SocketHandle s);
// Whether `s` still names an open socket of this process.
bool IsOpenSocket(SocketHandle s);
// A second handle of the same socket, closed on its own; kNoSocket on failure.
SocketHandle DuplicateSocket(SocketHandle s);

// --- This process

// Threads of this process; -1 when the system cannot tell.
int ThreadCount();
// Address space in use (reserved or mapped) and resident memory, in KiB; -1 when unknown.
long MappedKilobytes();
long ResidentKilobytes();
// Context switches, voluntary and not, of every thread of this process but the calling one.
long OtherThreadsContextSwitches();
// Processor time of the whole process, user and system, in seconds.
double ProcessCpuSeconds();
// Caps the allocator's per-thread arenas where it has them, so that the mapped size measures
// thread stacks rather than how many threads happened to overlap.
void LimitAllocatorArenas();
// Whether every page of [at, at + length) is mapped and backed by memory.
bool PagesResident(const char* at, size_t length);

// --- Files

// A new, empty folder under $TMPDIR (or the system's temporary folder) named `tag-` and a unique
// part, written with forward slashes; empty when none could be made.
std::string MakeScratchFolder(const std::string& tag);
// The file's bytes, read the way a careful tool reads the bridge's state file, so that it never
// sees a document while the bridge is still writing it: under a shared lock where the bridge
// locks (POSIX; it may still see the empty, just-truncated file), else opened so that the bridge
// may replace it meanwhile. At most 4 MiB. nullopt when it cannot be opened.
std::optional<std::string> ReadFileCarefully(const std::string& path);

// --- Child processes

// Runs `check` in a child process and returns its exit code (by convention the number of the
// failed step, 0 for none) and what it wrote with WriteChildOutput. On POSIX the child is a fork
// of this process; on Windows it is this test program run again on the current test alone, which
// reaches the same call and runs `check` there. An exit code of -1: the child did not exit
// normally or had not ended after `limit` (it is then killed).
struct ChildOutcome {
  int exitCode = -1;
  std::string output;
};
ChildOutcome RunCheckInChild(int (*check)(), std::chrono::milliseconds limit);
// Writes to the output the parent of RunCheckInChild collects, unbuffered, from any thread, also
// while the child exits.
void WriteChildOutput(std::string_view text);

}  // namespace quorvane::test
