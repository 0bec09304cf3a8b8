#include <nlohmann/json.hpp>
#include <string>

#include "core/Quorvane.h"
#include "relay/RequestId.h"

namespace quorvane {

namespace {

// What a tool receives instead of an answer that its own request id made too long for a frame:
// it learns why, and keeps its connection and its other pending answers. When even the error
// cannot carry the id, the error goes without it and says so: a cut id could match another
// request of the tool, and a tool that waits for this one learns of it from its own time-out.
std::string FrameLimitError(size_t length, size_t limit, const std::string& clientRequestId) {
  const std::string reason = "response of " + std::to_string(length) +
                             " bytes exceeds the frame limit of " + std::to_string(limit) +
                             " bytes";
  std::string withId = "{\"success\":false,\"error\":\"" + reason + "\",\"request_id\":" +
                       nlohmann::json(clientRequestId)
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       "}";
  if (withId.size() <= limit) return withId;
  // The shortest form: well within the smallest frame limit there is.
  return "{\"success\":false,\"error\":\"" + reason + "; its request_id of " +
         std::to_string(clientRequestId.size()) + " bytes is left out\"}";
}

}  // namespace

bool Quorvane::EnqueueResponse(uint64_t requestId, const char* data, int length) {
  if (length > maxFrameBytes.load()) return false;
  // Copied before anything changes, so running out of memory leaves the command where it was.
  OutgoingFrame frame;
  frame.payload.Reserve(static_cast<size_t>(length));
  frame.payload.Append({data, static_cast<size_t>(length)});
  frame.isResponse = true;
  commands.Withdraw(requestId);
  std::optional<PendingRequest> route = routes.Take(requestId);
  if (!route) return true;  // never issued, answered twice, or the tool is gone
  const std::shared_ptr<ClientSession> session = route->session.lock();
  if (!session) return true;
  frame.clientRequestId = std::move(route->clientRequestId);
  // The tool's writer writes the id in and sends it: this host thread never waits for a tool.
  bool wakeWriter = false;
  if (!QueueFrame(*session, std::move(frame), &wakeWriter)) {
    session->budget->Answered();
  } else if (wakeWriter) {
    WakeWriterSoon(session);
  }
  return true;
}

std::string_view Quorvane::ResponseBytes(const OutgoingFrame& frame, std::string& storage) const {
  const auto limit = static_cast<size_t>(maxFrameBytes.load());
  std::string_view text = frame.payload.View();
  // Unchanged responses (no id, or not a JSON object) go out as the host's own bytes, uncopied.
  if (!frame.clientRequestId.empty() &&
      TryInjectRequestId(frame.payload.View(), frame.clientRequestId, storage)) {
    text = storage;
  }
  if (text.size() <= limit) return text;
  storage = FrameLimitError(text.size(), limit, frame.clientRequestId);
  return storage;
}

}  // namespace quorvane
