// One connected tool, and the two operations every thread that writes to it or ends it shares.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/Mutex.h"

namespace quorvane {

// Held strongly by the session table, the tool's reader and writer threads and short snapshots;
// pending requests hold it weakly, so a response for a vanished tool is simply dropped.
struct ClientSession {
  ClientSession(uint64_t sessionId, int fd, std::string peer)
      : id(sessionId), socketFd(fd), endpoint(std::move(peer)) {}
  // The descriptor is closed here, when no thread can use it any more: CloseSession only shuts the
  // socket down, so a late send or recv fails instead of reaching a connection that reused the
  // number.
  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  const uint64_t id;
  const int socketFd;
  const std::string endpoint;  // numeric host ":" port, or "unknown"
  // Written and read only while the bridge's sessionsMutex is held; never empty.
  std::string platform = "unknown";
  std::atomic<int> clientVersion{1};       // never below 1
  std::atomic<bool> connected{true};       // cleared exactly once, by CloseSession
  std::atomic<bool> writerStarted{false};  // set at most once, by the reader
  Mutex sendMutex;                         // held for one whole frame, never across two
  Mutex outgoingMutex;
  std::condition_variable_any outgoingCv;
  std::deque<std::string> outgoingQueue QRV_GUARDED_BY(outgoingMutex);  // broadcasts only
};

// Ends the connection exactly once, whoever asks first: shuts the socket down in both directions
// (the peer sees the end at once, a blocked recv returns, every later send fails) and wakes the
// writer. Takes no lock; may be called while holding sendMutex. Any thread, any number of times.
void CloseSession(ClientSession& session);

// Writes one frame (8-byte big-endian length, then the payload) under sendMutex. A payload that is
// empty or longer than `maxFrameBytes` is refused before any byte is sent. On any failure the
// session is closed before sendMutex is released, so no partial frame is ever followed by another.
// Returns true when the whole frame was handed to the socket.
bool WriteFrameOrClose(ClientSession& session, std::string_view payload, uint64_t maxFrameBytes);

// Sends all of `bytes`, continuing after partial sends, without broken-pipe signals. Returns false
// when a send made no progress (error, time-out, or the socket was shut down).
bool SendAll(int fd, std::string_view bytes);

}  // namespace quorvane
