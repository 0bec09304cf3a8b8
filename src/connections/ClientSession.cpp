#include "connections/ClientSession.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "connections/WireProtocol.h"

namespace quorvane {

ClientSession::~ClientSession() {
  if (socketFd >= 0) ::close(socketFd);
}

void CloseSession(ClientSession& session) {
  bool expected = true;
  if (!session.connected.compare_exchange_strong(expected, false)) return;
  if (session.socketFd >= 0) ::shutdown(session.socketFd, SHUT_RDWR);
  session.outgoingCv.notify_all();
}

namespace {

// Sends the iovecs completely with as few system calls as the kernel allows.
bool SendVectors(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto remaining = static_cast<size_t>(sent);
    while (count > 0 && remaining >= parts->iov_len) {
      remaining -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + remaining;
      parts->iov_len -= remaining;
    }
  }
  return true;
}

}  // namespace

bool SendAll(int fd, std::string_view bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return SendVectors(fd, &part, bytes.empty() ? 0 : 1);
}

bool WriteFrameOrClose(ClientSession& session, std::string_view payload, uint64_t maxFrameBytes) {
  MutexLock lock(session.sendMutex);
  bool written = false;
  if (!payload.empty() && payload.size() <= maxFrameBytes) {
    // Header and payload leave in one call, so a small frame is one TCP segment with no-delay on.
    FrameHeader header = EncodeFrameHeader(payload.size());
    iovec parts[2] = {{header.data(), header.size()},
                      {const_cast<char*>(payload.data()), payload.size()}};
    written = SendVectors(session.socketFd, parts, 2);
  }
  if (!written) CloseSession(session);
  return written;
}

}  // namespace quorvane
