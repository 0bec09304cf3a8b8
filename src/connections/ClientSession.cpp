/*
 * Keeps the counts of what a tool has sent and is still owed, and writes frames back to its
 * socket. A frame either joins the session's outgoing queue or, when SendOrQueue claims the turn,
 * is sent by the calling thread. A failed send there, or a queue that reports kNotDraining, closes
 * the session. Closing shuts the socket down and wakes waiters, but the descriptor stays open
 * until the destructor.
 */
#include "connections/ClientSession.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "connections/WireProtocol.h"

namespace quorvane {

void InboundBudget::Hold(size_t bytes) {
  MutexLock lock(mutex);
  held += bytes;
  heldNow.store(held, std::memory_order_relaxed);
}

void InboundBudget::Release(size_t bytes) {
  MutexLock lock(mutex);
  // Capped because the count is unsigned: releasing 10 with 6 held gives 0 instead of wrapping
  // round.
  held -= std::min(held, bytes);
  heldNow.store(held, std::memory_order_relaxed);
  if (waiting && held <= limit) cv.notify_all();
}

void InboundBudget::Expect() {
  MutexLock lock(mutex);
  ++unanswered;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
}

void InboundBudget::Answered() {
  MutexLock lock(mutex);
  if (unanswered > 0) --unanswered;
  unansweredNow.store(unanswered, std::memory_order_relaxed);
  ++answers;
  if (waiting) cv.notify_all();
}

void InboundBudget::Wake() {
  MutexLock lock(mutex);
  cv.notify_all();
}

size_t InboundBudget::Unanswered() {
  MutexLock lock(mutex);
  return unanswered;
}

ClientSession::~ClientSession() {
  if (socketFd >= 0) ::close(socketFd);
}

void CloseSession(ClientSession& session) {
  bool expected = true;
  // Only the first caller gets past here, and the flag is already false when the waiters below are
  // woken.
  if (!session.connected.compare_exchange_strong(expected, false)) return;
  if (session.socketFd >= 0) ::shutdown(session.socketFd, SHUT_RDWR);
  session.outgoing.Close();
  session.budget->Wake();
}

bool QueueFrame(ClientSession& session, OutgoingFrame frame, bool* wakeLater) {
  bool wake = false;
  const OutgoingQueue::Push pushed = session.outgoing.Add(std::move(frame), wake);
  if (pushed == OutgoingQueue::Push::kNotDraining) CloseSession(session);
  if (pushed != OutgoingQueue::Push::kQueued) return false;
  // The flag is only ever set, so one flag can gather several frames; the caller then owes the
  // writer its wake-up.
  if (wake && wakeLater != nullptr) {
    *wakeLater = true;
  } else if (wake) {
    session.outgoing.WakeWriter();
  }
  return true;
}

bool SendOrQueue(ClientSession& session, std::string framed) {
  switch (session.outgoing.ClaimOrQueue(framed)) {
    case OutgoingQueue::Claim::kClosed:
      return false;
    case OutgoingQueue::Claim::kNotDraining:
      CloseSession(session);
      return false;
    case OutgoingQueue::Claim::kQueued:
      return true;
    case OutgoingQueue::Claim::kClaimed:
      break;
  }
  const bool sent = SendAll(session.socketFd, framed);
  // The turn is given back after a failed send too, and before the session is closed.
  session.outgoing.Release(0);
  if (!sent) CloseSession(session);
  return sent;
}

void AppendFrame(std::string& out, std::string_view payload) {
  const FrameHeader header = EncodeFrameHeader(payload.size());
  out.append(header.data(), header.size());
  out.append(payload.data(), payload.size());
}

bool SendVectors(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    // Without MSG_NOSIGNAL, a tool that has gone away would raise SIGPIPE in the host's process.
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    auto remaining = static_cast<size_t>(sent);
    // With parts of 4 and 10 bytes and 9 sent, the first is skipped and the second resumes 5 bytes
    // in, with 5 left.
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

// Both count and maxBytes must be above zero, or no part is chosen and parts[used - 1] lies before
// the array.
ssize_t SendSome(int fd, iovec*& parts, size_t& count, size_t maxBytes) {
  // Only the iovecs this call may send; the last one cut short for the call and restored after.
  size_t used = 0;
  size_t total = 0;
  while (used < count && used < IOV_MAX && total < maxBytes) total += parts[used++].iov_len;
  iovec& last = parts[used - 1];
  const size_t lastLength = last.iov_len;
  // With parts of 6 and 10 bytes and maxBytes 10, total is 16, so the last part is cut to 4.
  if (total > maxBytes) last.iov_len -= total - maxBytes;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = used;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  // Restored before the parts are advanced: compared with its cut length, a partly sent part would
  // count as finished and its tail would be lost.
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
