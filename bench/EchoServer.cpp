// quorvane-bench-echo: the baseline the bridge is measured against. The plainest framed server
// that does the same wire work: a thread per connection, blocking sockets, TCP_NODELAY, the
// bridge's greeting line, and every frame sent back with one gathered send. Prints
// "ready on port N" and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "BenchCommon.h"

namespace {

using namespace quorvane::bench;

std::atomic<int> gConnections{0};

bool ReceiveExactly(int fd, char* out, size_t size) {
  while (size > 0) {
    const ssize_t got = recv(fd, out, size, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    out += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void Serve(int fd) {
  const std::string greeting = std::string(kGreeting) + "\n";
  // Grown on demand and never shrunk; left untouched until used, so an idle connection costs
  // no resident memory for it.
  size_t capacity = size_t{64} << 10;
  std::unique_ptr<char[]> payload(new char[capacity]);
  bool open = send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(greeting.size());
  while (open) {
    unsigned char header[8];
    if (!ReceiveExactly(fd, reinterpret_cast<char*>(header), sizeof header)) break;
    const uint64_t length = GetBigEndian64(header);
    if (length == 0 || length > kMaxFrameBytes) break;
    if (capacity < length) {
      capacity = static_cast<size_t>(length);
      payload.reset(new char[capacity]);
    }
    if (!ReceiveExactly(fd, payload.get(), static_cast<size_t>(length))) break;
    std::string_view frame(payload.get(), static_cast<size_t>(length));
    std::string answer;
    if (frame == kConnectionsQuery) {
      answer = "{\"connections\":" + std::to_string(gConnections.load()) + "}";
      frame = answer;
    }
    open = SendFrame(fd, frame);
  }
  gConnections.fetch_sub(1);
  close(fd);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    std::fprintf(stderr, "quorvane-bench-echo: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("ready on port %d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      std::fprintf(stderr, "quorvane-bench-echo: accept: %s\n", std::strerror(errno));
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gConnections.fetch_add(1);
    // The process ends by a signal, which takes the connection threads with it.
    std::thread(Serve, fd).detach();
  }
}
