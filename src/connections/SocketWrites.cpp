/*
 * Gathered sends over sendmsg: SendVectors loops until every byte is gone, SendAll wraps one
 * buffer for it, and SendSome makes a single capped send. SendVectors and SendSome both advance
 * the iovecs past what the kernel took, so a partial send leaves the array describing just the
 * unsent bytes.
 */
#include "connections/SocketWrites.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace quorvane {

bool SendVectors(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto remaining = static_cast<size_t>(sent);
    // With parts of 10 and 20 bytes and 15 sent, the first is dropped and the second starts 5
    // bytes in with 15 left.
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

ssize_t SendSome(int fd, iovec*& parts, size_t& count, size_t maxBytes, bool mayBlock) {
  // Only the iovecs this call may send; the last one cut short for the call and restored after.
  size_t used = 0;
  size_t total = 0;
  while (used < count && used < IOV_MAX && total < maxBytes) total += parts[used++].iov_len;
  iovec& last = parts[used - 1];
  const size_t lastLength = last.iov_len;
  // Parts of 100 and 100 bytes under a cap of 150 total 200, so the last is cut to 50.
  if (total > maxBytes) last.iov_len -= total - maxBytes;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = used;
  const int flags = MSG_NOSIGNAL | (mayBlock ? 0 : MSG_DONTWAIT);
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(fd, &message, flags);
  } while (sent < 0 && errno == EINTR);
  // Restored before the skip below, which would otherwise take a cut part for finished and lose
  // its tail.
  last.iov_len = lastLength;
  if (sent <= 0) return sent;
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
  return sent;
}

bool SendAll(int fd, std::string_view bytes) {
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  return SendVectors(fd, &part, bytes.empty() ? 0 : 1);
}

}  // namespace quorvane
