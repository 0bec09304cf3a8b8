// quorvane-bench-echo: the baseline the bridge is measured against. The plainest framed server
// that does the same wire work well: a thread per connection, blocking sockets, TCP_NODELAY, the
// bridge's greeting line, one receive for whatever has arrived and every whole frame of it sent
// back at once in one gathered send. Prints "ready on port N" and serves until killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"

namespace {

using namespace quorvane::bench;

std::atomic<int> gConnections{0};

// The receive buffer of one connection: starts on a cache line (the kernel copies into such a
// buffer fastest), grows to hold the largest frame seen and never shrinks. Nothing is touched
// until a frame arrives, so an idle connection costs no resident memory for it.
class Buffer {
 public:
  Buffer() { Grow(size_t{64} << 10, 0); }
  ~Buffer() { std::free(data_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  char* Data() { return data_; }
  size_t Capacity() const { return capacity_; }
  // Keeps the first `keep` bytes.
  void Grow(size_t capacity, size_t keep) {
    void* grown = nullptr;
    if (posix_memalign(&grown, 64, capacity) != 0) throw std::bad_alloc();
    if (keep > 0) std::memcpy(grown, data_, keep);
    std::free(data_);
    data_ = static_cast<char*>(grown);
    capacity_ = capacity;
  }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

// Every whole frame of one receive goes back in one gathered send: runs of frames straight from
// the receive buffer (an echoed frame is its own bytes, header included), the connection query's
// answer in between.
void Serve(int fd) {
  const std::string greeting = std::string(kGreeting) + "\n";
  Buffer buffer;
  size_t begin = 0;
  size_t end = 0;
  std::vector<iovec> parts;
  std::vector<std::string> answers;
  bool open = send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(greeting.size());
  while (open) {
    // Room for at least the whole frame being cut, and for more than a few bytes.
    size_t need = 8;
    if (end - begin >= 8) {
      const uint64_t length =
          GetBigEndian64(reinterpret_cast<unsigned char*>(buffer.Data() + begin));
      if (length == 0 || length > kMaxFrameBytes) break;
      need += static_cast<size_t>(length);
    }
    if (begin > 0) {
      std::memmove(buffer.Data(), buffer.Data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    if (buffer.Capacity() < need) buffer.Grow(need, end);
    const ssize_t got = recv(fd, buffer.Data() + end, buffer.Capacity() - end, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    end += static_cast<size_t>(got);

    parts.clear();
    answers.clear();
    size_t run = begin;  // start of the frames echoed as they are
    while (end - begin >= 8) {
      const uint64_t length =
          GetBigEndian64(reinterpret_cast<unsigned char*>(buffer.Data() + begin));
      if (length == 0 || length > kMaxFrameBytes) {
        open = false;
        break;
      }
      if (end - begin - 8 < length) break;
      const std::string_view frame(buffer.Data() + begin + 8, static_cast<size_t>(length));
      if (frame == kConnectionsQuery) {
        if (begin > run) parts.push_back({buffer.Data() + run, begin - run});
        std::string answer;
        AppendFrame(answer, "{\"connections\":" + std::to_string(gConnections.load()) + "}");
        answers.push_back(std::move(answer));
        parts.push_back({nullptr, 0});
        begin += 8 + static_cast<size_t>(length);
        run = begin;
        continue;
      }
      begin += 8 + static_cast<size_t>(length);
    }
    if (begin > run) parts.push_back({buffer.Data() + run, begin - run});
    // The answers' strings are complete now, so their iovecs can point into them.
    size_t answer = 0;
    for (iovec& part : parts) {
      if (part.iov_base == nullptr) part = {answers[answer].data(), answers[answer++].size()};
    }
    if (!parts.empty() && !SendVectors(fd, parts.data(), parts.size())) open = false;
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
    std::fprintf(stderr, "quorvane-bench-echo: cannot listen: %s\n", ErrorText(errno).c_str());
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
      std::fprintf(stderr, "quorvane-bench-echo: accept: %s\n", ErrorText(errno).c_str());
      return 1;
    }
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gConnections.fetch_add(1);
    // The process ends by a signal, which takes the connection threads with it.
    std::thread(Serve, fd).detach();
  }
}
