// Writing to a tool's socket: whole buffers, gathered, without broken-pipe signals. Any thread;
// the caller holds the socket (see OutgoingQueue), so no two threads write to one at once.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

namespace quorvane {

// Sends all of the iovecs, continuing after partial sends, without broken-pipe signals. False
// when a send made no progress (error, time-out, or the socket was shut down). Modifies `parts`.
bool SendVectors(int fd, iovec* parts, size_t count);
// One send of at most about `maxBytes` of them, continuing after EINTR: the bytes sent, with
// `parts` and `count` moved past them, or 0 or less when the send made no progress (errno says
// why). `mayBlock` false: the send takes only what the socket has room for now.
ssize_t SendSome(int fd, iovec*& parts, size_t& count, size_t maxBytes, bool mayBlock = true);
bool SendAll(int fd, std::string_view bytes);

}  // namespace quorvane
