// The tests' system calls on Linux.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/SocketAddress.h"
#include "support/System.h"

namespace quorvane::test {

namespace {

int Fd(SocketHandle s) { return static_cast<int>(s); }

}  // namespace

SocketHandle ConnectTo(const char* host, int port, bool noDelay, int receiveBufferBytes) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!MakeAddress(host, port, address, length)) return kNoSocket;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kNoSocket;
  // The size must be set before the handshake, because that is where TCP fixes the window scaling
  // for the connection.
  if (receiveBufferBytes > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBufferBytes, sizeof receiveBufferBytes);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    ::close(fd);
    return kNoSocket;
  }
  if (noDelay) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

Listening ListenOn(const char* host, int port) {
  sockaddr_storage address{};
  socklen_t length = 0;
  if (!MakeAddress(host, port, address, length)) return {};
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // Whether a new IPv6 socket also takes IPv4 is a system setting, so the option is cleared
  // explicitly, and before bind.
  if (address.ss_family == AF_INET6) {
    const int v6Only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return {};
  }
  // The port is read back from the socket because a request for port 0 leaves the choice to the
  // kernel.
  return Listening{fd, LocalPort(fd)};
}

SocketHandle AcceptOne(SocketHandle listener) {
  for (;;) {
    const int fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != EINTR) return kNoSocket;
  }
}

bool StreamPair(SocketHandle ends[2]) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  ends[0] = fds[0];
  ends[1] = fds[1];
  return true;
}

uint16_t LocalPort(SocketHandle s) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  if (::getsockname(Fd(s), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
  if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
  if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
  // Sockets without a port end here, such as the AF_UNIX ends that StreamPair makes.
  return 0;
}

std::ptrdiff_t SendSome(SocketHandle s, const char* data, size_t size) {
  for (;;) {
    // Without MSG_NOSIGNAL, a send to a closed connection would raise SIGPIPE and by default end
    // the whole test process; with it, the call just fails with EPIPE.
    const ssize_t n = ::send(Fd(s), data, size, MSG_NOSIGNAL);
    if (n >= 0 || errno != EINTR) return n;
  }
}

std::ptrdiff_t ReceiveSome(SocketHandle s, char* into, size_t room) {
  for (;;) {
    const ssize_t n = ::recv(Fd(s), into, room, 0);
    if (n >= 0 || errno != EINTR) return n;
  }
}

bool SendEverything(SocketHandle s, std::string_view bytes) {
  while (!bytes.empty()) {
    const std::ptrdiff_t n = SendSome(s, bytes.data(), bytes.size());
    // A send timeout set by SetSendTimeout also arrives here as -1, so false can mean that part of
    // the bytes has already gone out.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WaitReadable(SocketHandle s, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Recomputed after each interruption, so signals cannot stretch the wait. The cast truncates
    // toward zero: with 0.4 ms left, or a deadline missed by 0.4 ms, `left` is 0 and poll still
    // looks once without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left < 0) return false;
    pollfd p{Fd(s), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    // poll also reports hang-ups and errors that were not asked for, so true means the next
    // receive will not block, not that it will deliver bytes.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool SetReceiveTimeout(SocketHandle s, std::chrono::milliseconds limit) {
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  // tv_usec must stay below one million, hence the split: 2500 ms becomes 2 s and 500 * 1000 =
  // 500000 us.
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

bool SetSendTimeout(SocketHandle s, std::chrono::milliseconds limit) {
  timeval wait{};
  wait.tv_sec = static_cast<time_t>(limit.count() / 1000);
  wait.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) == 0;
}

bool SetSendBuffer(SocketHandle s, int bytes) {
  return ::setsockopt(Fd(s), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0;
}

bool SetNoDelay(SocketHandle s) {
  const int on = 1;
  return ::setsockopt(Fd(s), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void ShutdownSending(SocketHandle s) { ::shutdown(Fd(s), SHUT_WR); }

// The descriptor stays open, so a thread blocked in a receive on it wakes up while the number
// still belongs to this socket.
void ShutdownBoth(SocketHandle s) { ::shutdown(Fd(s), SHUT_RDWR); }

void CloseSocket(SocketHandle s) {
  if (s >= 0) ::close(Fd(s));
}

bool IsOpenSocket(SocketHandle s) { return s >= 0 && ::fcntl(Fd(s), F_GETFD) != -1; }

SocketHandle DuplicateSocket(SocketHandle s) {
  // Both descriptors share one connection: closing one leaves the other usable, but a shutdown
  // through either affects both.
  const int fd = ::fcntl(Fd(s), F_DUPFD_CLOEXEC, 0);
  return fd >= 0 ? fd : kNoSocket;
}

// --- This process, from /proc/self.

namespace {

long ProcStatusNumber(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key includes its colon and must open the line. stol skips the blanks after it and stops
    // at the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}

}  // namespace

int ThreadCount() { return static_cast<int>(ProcStatusNumber("Threads:")); }

long MappedKilobytes() { return ProcStatusNumber("VmSize:"); }

long ResidentKilobytes() { return ProcStatusNumber("VmRSS:"); }

long OtherThreadsContextSwitches() {
  const std::string self = std::to_string(::syscall(SYS_gettid));
  long total = 0;
  std::error_code error;
  // The entries are named by thread id, which is why `self` is the kernel's id and not a
  // pthread_t. With the error code, a folder that cannot be opened gives an empty loop instead of
  // an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
    if (entry.path().filename() == self) continue;
    // A thread may end between the listing and this open; the stream then fails, no line is read
    // and it adds nothing.
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Whole seconds and microseconds are summed apart: 1.25 s user and 0.5 s system give 1 + 750000
  // / 1e6 = 1.75.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void LimitAllocatorArenas() { mallopt(M_ARENA_MAX, 2); }

bool PagesResident(const char* at, size_t length) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // One byte per page, rounded up: 5000 bytes with 4096-byte pages need two entries.
  std::vector<unsigned char> pages((length + page - 1) / page);
  // mincore fails when `at` is not page-aligned or part of the range is unmapped, and both count
  // as not resident.
  if (mincore(const_cast<char*>(at), length, pages.data()) != 0) return false;
  for (unsigned char flags : pages) {
    // Only the lowest bit tells whether the page is resident; the others carry no defined meaning.
    if ((flags & 1) == 0) return false;
  }
  return true;
}

// --- Files

std::string MakeScratchFolder(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + tag + "-XXXXXX";
  // mkdtemp creates the folder and overwrites the six X in place, so on success `pattern` holds
  // the real name.
  return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

std::optional<std::string> ReadFileCarefully(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  // Waits while another process holds the exclusive lock. flock is advisory, so it holds back only
  // writers that take it too. If locking fails, `content` stays nullopt.
  if (::flock(fd, LOCK_SH) == 0) {
    std::string text;
    char chunk[4096];
    // 1024 rounds of 4096 bytes make the 4 MiB limit; a short read uses up a round as well.
    for (int round = 0; round < 1024; ++round) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    content = std::move(text);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return content;
}

// --- Child processes: forks, so that a child may change process-wide limits or namespaces
// without touching the test process.

namespace {

int g_childOutput = -1;  // the pipe's writing end, in a child

}  // namespace

ChildOutcome RunCheckInChild(int (*check)(), std::chrono::milliseconds limit) {
  ChildOutcome outcome;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return outcome;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return outcome;
  }
  if (child == 0) {
    ::close(fds[0]);
    // Set before `check` runs, so that WriteChildOutput works from its first line; the parent's
    // copy stays -1.
    g_childOutput = fds[1];
    ::_exit(check());
  }
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The reading end is non-blocking, so this loop stops when the pipe is empty for now as well as
  // at its end, and the caller can go on to check the child and the deadline.
  const auto drain = [&] {
    char chunk[4096];
    for (ssize_t got; (got = ::read(fds[0], chunk, sizeof chunk)) > 0;) {
      outcome.output.append(chunk, static_cast<size_t>(got));
    }
  };
  int status = 0;
  for (;;) {
    // Emptied in each round, because a child that fills the pipe blocks in write and would never
    // reach its exit.
    drain();
    const pid_t ended = ::waitpid(child, &status, WNOHANG);
    if (ended == child) break;
    // After the kill, the blocking waitpid reaps the child so that no zombie remains. The outcome
    // keeps the output read so far and its initial exit code of -1.
    if (ended < 0 || std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ::close(fds[0]);
      return outcome;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Picks up what the child wrote between the last drain and its exit.
  drain();
  ::close(fds[0]);
  // An exit status carries only eight bits, so step numbers must stay within 1 to 255: a check
  // returning 256 would read as 0. Death by a signal gives -1.
  outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

void WriteChildOutput(std::string_view text) {
  // Outside a child of RunCheckInChild there is no pipe, and the text is dropped.
  if (g_childOutput < 0) return;
  while (!text.empty()) {
    const ssize_t n = ::write(g_childOutput, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace quorvane::test
