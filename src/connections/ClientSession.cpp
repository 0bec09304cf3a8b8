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
  if (!session.connected.compare_exchange_strong(expected, false)) return;
  if (session.socketFd >= 0) ::shutdown(session.socketFd, SHUT_RDWR);
  {
    // Under the waiter's mutex: a writer that has just found the flag still set is already
    // waiting when this notification comes, so it cannot be missed.
    MutexLock lock(session.outgoingMutex);
    session.outgoingCv.notify_all();
  }
  session.budget->Wake();
}

bool AdmitOutgoing(ClientSession& session, size_t bytes, size_t limitBytes) {
  const size_t after = session.outgoingBytes + bytes;
  if (after > limitBytes) {
    const auto now = std::chrono::steady_clock::now();
    if (!session.overBound) {
      session.overBound = true;
      session.overBoundSince = now;
    } else if (now - session.overBoundSince >= session.backlogPatience) {
      return false;
    }
  }
  session.outgoingBytes = after;
  return true;
}

void DrainOutgoing(ClientSession& session, size_t bytes) {
  session.outgoingBytes -= std::min(session.outgoingBytes, bytes);
  // Progress: the tool reads. Still above the bound, it has the patience again from now.
  if (session.overBound && bytes > 0) session.overBoundSince = std::chrono::steady_clock::now();
}

void SettleOutgoing(ClientSession& session, size_t limitBytes) {
  if (session.outgoingBytes <= limitBytes) session.overBound = false;
}

bool QueueFrame(ClientSession& session, OutgoingFrame frame, size_t limitBytes, bool* wakeLater) {
  bool tooFarBehind = false;
  bool wake = false;
  {
    MutexLock lock(session.outgoingMutex);
    if (!session.connected.load()) return false;
    if (!AdmitOutgoing(session, frame.Bytes(), limitBytes)) {
      tooFarBehind = true;
    } else {
      session.outgoingQueue.push_back(std::move(frame));
      session.queuedFrames.store(session.outgoingQueue.size(), std::memory_order_release);
      wake = WriterMustWake(session);
    }
  }
  // After the lock is let go, so the woken writer does not at once wait for it. Nothing is missed:
  // the writer checks the queue under the lock before it waits, and it waits with the lock let go.
  if (wake && wakeLater != nullptr) {
    *wakeLater = true;
  } else if (wake) {
    session.outgoingCv.notify_one();
  }
  if (tooFarBehind) CloseSession(session);
  return !tooFarBehind;
}

bool SendOrQueue(ClientSession& session, std::string framed, size_t limitBytes) {
  bool tooFarBehind = false;
  {
    MutexLock lock(session.outgoingMutex);
    if (!session.connected.load()) return false;
    if (session.sending || !session.outgoingQueue.empty()) {
      // The writer is busy with this socket (the queue is never left non-empty without one): the
      // replies go out behind what it is writing, whole and in order.
      if (!AdmitOutgoing(session, framed.size(), limitBytes)) {
        tooFarBehind = true;
      } else {
        OutgoingFrame frame;
        frame.framed = std::move(framed);
        session.outgoingQueue.push_back(std::move(frame));
        session.queuedFrames.store(session.outgoingQueue.size(), std::memory_order_release);
        if (WriterMustWake(session)) session.outgoingCv.notify_one();
        return true;
      }
    } else {
      session.sending = true;
    }
  }
  if (tooFarBehind) {
    CloseSession(session);
    return false;
  }
  const bool sent = SendAll(session.socketFd, framed);
  {
    MutexLock lock(session.outgoingMutex);
    session.sending = false;
    if (!session.outgoingQueue.empty() && WriterMustWake(session)) session.outgoingCv.notify_one();
  }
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

ssize_t SendSome(int fd, iovec*& parts, size_t& count, size_t maxBytes) {
  // Only the iovecs this call may send; the last one cut short for the call and restored after.
  size_t used = 0;
  size_t total = 0;
  while (used < count && used < IOV_MAX && total < maxBytes) total += parts[used++].iov_len;
  iovec& last = parts[used - 1];
  const size_t lastLength = last.iov_len;
  if (total > maxBytes) last.iov_len -= total - maxBytes;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = used;
  ssize_t sent = 0;
  do {
    sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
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
