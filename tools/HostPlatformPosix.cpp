// The host's system calls on Linux (and other POSIX systems): dlopen, signals, gmtime_r and a
// non-blocking BSD socket.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "HostPlatform.h"

namespace quorvane::host::platform {
namespace {

volatile std::sig_atomic_t* gStopSignal = nullptr;

void OnStopSignal(int signal) {
  if (gStopSignal != nullptr) *gStopSignal = signal;
}

}  // namespace

const char* const kLibraryFileName = "libQuorvane.so";

void* LoadLibraryFile(const std::string& path, std::string& error) {
  // RTLD_NOW: a library with an unresolvable dependency fails here, with the loader's reason,
  // instead of at the first call. RTLD_LOCAL keeps its symbols out of the host's namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // glibc keeps the loader's error for each thread, and this thread's dlopen has just set it.
    const char* reason = dlerror();  // NOLINT(concurrency-mt-unsafe)
    error = reason != nullptr ? reason : "unknown loader error";
  }
  return handle;
}

void* FindExport(void* library, const char* name) { return dlsym(library, name); }

void InstallStopHandlers(volatile std::sig_atomic_t& stopSignal) {
  gStopSignal = &stopSignal;
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A reader of our stdout that goes away must not kill the host before it stops the bridge.
  std::signal(SIGPIPE, SIG_IGN);
}

bool UtcCalendar(std::time_t seconds, std::tm& utc) { return gmtime_r(&seconds, &utc) != nullptr; }

std::optional<std::string> ReadFirstLine(int port, std::chrono::milliseconds connectPatience,
                                         std::chrono::milliseconds greetingPatience,
                                         size_t maxBytes) {
  using Clock = std::chrono::steady_clock;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return std::nullopt;
    pollfd writable{fd, POLLOUT, 0};
    if (poll(&writable, 1, static_cast<int>(connectPatience.count())) != 1) return std::nullopt;
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return std::nullopt;
    }
  }
  const auto deadline = Clock::now() + greetingPatience;
  std::string received;
  while (received.size() < maxBytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd readable{fd, POLLIN, 0};
    if (poll(&readable, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
    char chunk[4096];
    const ssize_t count = recv(fd, chunk, sizeof chunk, 0);
    if (count <= 0) return std::nullopt;
    received.append(chunk, static_cast<size_t>(count));
    if (const size_t end = received.find('\n'); end != std::string::npos) {
      return received.substr(0, end);
    }
  }
  return std::nullopt;
}

}  // namespace quorvane::host::platform

int main(int argc, char** argv) {
  // POSIX file names are bytes; UTF-8 ones pass unchanged.
  return quorvane::host::HostMain(std::vector<std::string>(argv, argv + argc));
}
