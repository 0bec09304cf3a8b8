// One frame on its way to a tool, and the frames of one batch.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/ByteBuffer.h"

namespace quorvane {

// One frame waiting for a connection's writer. Exactly one of the three sources is used: `framed`
// holds whole frames (headers included) the reader could not send itself; `shared` is a
// broadcast's single copy; `payload` a host response, which the writer gives the tool's request id.
struct OutgoingFrame {
  std::string framed;
  std::shared_ptr<const std::string> shared;
  ByteBuffer payload;
  std::string clientRequestId;
  bool isResponse = false;

  size_t Bytes() const { return framed.size() + payload.Size() + (shared ? shared->size() : 0); }
};
// Frames in the order they go out. A vector, not a deque: an idle tool's empty queue and batch then
// hold no memory, and a busy one's two buffers trade places batch after batch.
using OutgoingFrames = std::vector<OutgoingFrame>;

}  // namespace quorvane
