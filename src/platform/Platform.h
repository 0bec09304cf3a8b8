// What the library asks of the operating system: its sockets, the accept loop's wake-up, the owner
// of a loopback peer, page memory for large frames and the state file. Each system has its own
// implementation files, chosen by the build; this header names no system header, so nothing above
// it depends on which system it is built for.
//
// Every function reports through its result (none throws, none leaves an error code to be read
// afterwards), may be called from any thread and takes no lock. The send and receive calls are
// plain functions, as cheap as the system calls they make.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorvane::platform {

// A socket: a descriptor on POSIX, a SOCKET handle on Windows. -1 is no socket on both.
using Socket = std::intptr_t;
inline constexpr Socket kNoSocket = -1;

void CloseSocket(Socket socket);
// Ends both directions at once: the peer sees the end, a blocked receive returns, later sends
// fail. Errors are ignored (the socket may already be shut down).
void ShutdownBoth(Socket socket);

// A socket with one owner, closed when the owner goes.
class ScopedSocket {
 public:
  ScopedSocket() = default;
  explicit ScopedSocket(Socket socket) : handle(socket) {}
  ~ScopedSocket() { Reset(); }
  ScopedSocket(ScopedSocket&& other) noexcept : handle(std::exchange(other.handle, kNoSocket)) {}
  ScopedSocket& operator=(ScopedSocket&& other) noexcept {
    if (this != &other) {
      Reset();
      handle = std::exchange(other.handle, kNoSocket);
    }
    return *this;
  }
  ScopedSocket(const ScopedSocket&) = delete;
  ScopedSocket& operator=(const ScopedSocket&) = delete;

  Socket Get() const { return handle; }
  bool Valid() const { return handle != kNoSocket; }
  Socket Release() { return std::exchange(handle, kNoSocket); }
  void Reset() {
    if (handle != kNoSocket) CloseSocket(handle);
    handle = kNoSocket;
  }

 private:
  Socket handle = kNoSocket;
};

// The dual-stack listening socket on a port, or the start result (a QRV_START_ERR_* code) that
// says what failed.
struct Listener {
  ScopedSocket fd;
  int port = 0;
  int failure = 0;  // 0 when `fd` listens
};
// An IPv6 socket that also takes IPv4 (as ::ffff: addresses), bound to every address on `port`
// (its low 16 bits; 0 for any free port), listening. It is not inherited by processes the host
// starts, and no second socket can listen on its port while it does.
Listener OpenListener(int port);

// One connection taken from a listener.
struct Accepted {
  ScopedSocket socket;    // blocking and not inherited; none when nothing was taken
  std::string endpoint;   // numeric host ":" port (no brackets around IPv6), or "unknown"
  bool loopback = false;  // 127.0.0.0/8 (plain or IPv4-mapped) or ::1
  // Nothing taken because the process is out of descriptors or memory: the connection stays
  // pending, so the caller should wait a little before trying again.
  bool exhausted = false;
};
Accepted AcceptClient(Socket listener);

// No delay, no receive time-out, and `sendTimeout` after which a send that makes no progress
// fails.
void ConfigureClientSocket(Socket socket, std::chrono::milliseconds sendTimeout);

// Lets the accept thread sleep until a connection is pending on its listener or another thread
// wakes it, with no time-out. Wake may be called from any thread until the waiter is destroyed.
class AcceptWaiter {
 public:
  // nullptr when the system cannot make one. `listener` must outlive the waiter.
  static std::unique_ptr<AcceptWaiter> Create(Socket listener);
  ~AcceptWaiter();
  AcceptWaiter(const AcceptWaiter&) = delete;
  AcceptWaiter& operator=(const AcceptWaiter&) = delete;

  struct Woken {
    bool connection = false;  // a connection may be accepted
    bool woken = false;       // Wake was called (any number of times) since the last Wait
  };
  // The accept thread only. Returns both false after a failed wait (having paused a little, so a
  // failing wait cannot spin), and after `timeoutMs` (-1: no time-out) with nothing to report.
  Woken Wait(int timeoutMs = -1);
  void Wake();

 private:
  explicit AcceptWaiter(Socket listening) : listener(listening) {}

  const Socket listener;
  std::intptr_t handles[2] = {-1, -1};  // what the system waits on besides the listener
};

// A piece of a gathered send, laid out as the system's own gather record where it can be.
struct ByteSpan {
  const char* data;
  size_t size;
};

// Sends all of the parts, continuing after partial sends, without broken-pipe signals. False when
// a send made no progress (error, time-out, or the socket was shut down). Modifies `parts`.
bool SendVectors(Socket socket, ByteSpan* parts, size_t count);
// What SendSome returns when it is not to wait and the socket takes nothing now.
inline constexpr std::ptrdiff_t kSendWouldBlock = -2;
// One send of at most about `maxBytes` of the parts, continuing after interruptions: the bytes
// sent, with `parts` and `count` moved past them, or 0 or less when the send made no progress.
// With `wait` false it never blocks: kSendWouldBlock when the socket's buffer is full.
std::ptrdiff_t SendSome(Socket socket, ByteSpan*& parts, size_t& count, size_t maxBytes,
                        bool wait = true);
bool SendAll(Socket socket, std::string_view bytes);

// One receive into `into`, continuing after interruptions: the bytes received, 0 at the end of
// the stream, below 0 on failure.
std::ptrdiff_t Receive(Socket socket, char* into, size_t room);

// What WaitReadable returns when a signal ended the wait early.
inline constexpr int kWaitInterrupted = -1;
// Waits at most `timeoutMs` (0: not at all) for the socket to have bytes, its end or an error to
// report: 1 when it has, 0 when the time ran out, kWaitInterrupted, or -2 when the wait failed.
int WaitReadable(Socket socket, int timeoutMs);

enum class PeerOwner {
  Allowed,    // the tool's socket belongs to this process's user, or to the system's own account
  OtherUser,  // it belongs to another user
  Gone,       // the tool has already let go of its end, so no owner can be shown: nothing to serve
  Unknown,    // the system could not tell (nothing to ask, or every source refused)
};
// Who owns the tool's end of the accepted loopback connection `socket`. Bounded in time, takes no
// lock, never throws.
PeerOwner LookUpPeerOwner(Socket socket);
// The same look-up for one thread that makes one after another (the accept loop): what the system
// needs to answer (on Linux a netlink socket) is kept from one look-up to the next, so a connection
// costs a question and its answer only. One thread at a time; let go with the object.
class PeerOwnerLookup {
 public:
  PeerOwnerLookup() = default;
  ~PeerOwnerLookup();
  PeerOwnerLookup(const PeerOwnerLookup&) = delete;
  PeerOwnerLookup& operator=(const PeerOwnerLookup&) = delete;

  PeerOwner Check(Socket socket);

 private:
  std::intptr_t kept = -1;  // what the system keeps between look-ups, or -1
  std::uint32_t sequence = 0;
};

// Page memory for large frames: read-write, zero-filled, released to the system on unmap. Sizes
// are whole pages. nullptr when the system has none to give.
void* MapPages(size_t bytes);
// `pages` grown from `bytes` to `grownBytes` without copying where the system can (they may move),
// keeping the contents; nullptr when it cannot, with `pages` left as it was.
void* GrowPages(void* pages, size_t bytes, size_t grownBytes);
void UnmapPages(void* pages, size_t bytes);
// The system may take the pages' memory back whenever it needs it; they stay mapped, and their
// contents are undefined from here.
void LetPagesGo(void* pages, size_t bytes);

// True while the end of the process unloads the library after the system has ended every other
// thread wherever it was (Windows): no other thread can be waited for then, and no lock that one
// may have held can be taken. Where the library's destructors run with the other threads still
// going (POSIX), always false.
bool ProcessIsExiting();

// True where a thread's timed wait of a fraction of a millisecond ends about on time (POSIX); false
// where the system's timer rounds it up to a millisecond or many (Windows), so that a wait meant to
// be brief must not be timed at all.
bool BriefTimedWaitsKeepTime();

// Writes `content` as the whole file at `utf8Path` and flushes it to storage when it was written
// whole. Silent: nothing is reported and nothing thrown.
void WriteStateFile(const std::string& utf8Path, std::string_view content);

}  // namespace quorvane::platform
