#include "relay/Relay.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "connections/WireProtocol.h"
#include "relay/CommandScan.h"
#include "relay/ProjectRootCommand.h"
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

// The tool's request id of a command, as the scan of its trimmed text found it. It comes from the
// untrimmed payload, which parses the same unless the trimmed ends held white space that JSON does
// not allow (vertical tab, form feed): then the untrimmed text is not JSON and has none.
std::string ClientRequestId(std::string_view payload, std::string_view trimmed,
                            CommandFacts& facts) {
  if (!facts.requestId) return {};
  const auto lead = static_cast<size_t>(trimmed.data() - payload.data());
  const bool untrimmedIsJson =
      payload.substr(0, lead).find_first_of("\v\f") == std::string_view::npos &&
      payload.substr(lead + trimmed.size()).find_first_of("\v\f") == std::string_view::npos;
  return untrimmedIsJson ? std::move(*facts.requestId) : std::string();
}

}  // namespace

void Relay::BeginRun(int frameLimit, std::string rootAnswer) {
  maxFrameBytes.store(frameLimit);
  projectRootAnswer = std::move(rootAnswer);
}

void Relay::Clear() { commands.Clear(); }

bool Relay::OnRequest(Connection& from, FrameReader& reader, std::string_view payload,
                      std::string& replies, HeldCommands& held) {
  // One streaming pass over the trimmed text serves both questions.
  const std::string_view trimmed = TrimWhitespace(payload);
  CommandFacts facts = ScanCommand(trimmed);
  std::string clientRequestId = ClientRequestId(payload, trimmed, facts);

  if (!projectRootAnswer.empty() && IsGetProjectRootCommand(facts)) {
    OutgoingFrame answer;
    answer.payload.Append(projectRootAnswer);
    answer.clientRequestId = std::move(clientRequestId);
    answer.isResponse = true;
    std::string storage;
    AppendFrame(replies, RenderResponse(answer, storage));
    return true;
  }

  // The writer exists before the first route does, so a response never waits in a queue that no
  // thread drains.
  if (!from.StartWriter()) return false;
  // The frame's bytes move on: a large command is never copied on its way in. Every command of
  // a receive waits here, in order, until the receive is handled; then they are queued together
  // (QueueHeld), as far as the tool's budget has room.
  ByteBuffer bytes = reader.TakeFrame();
  held.bytes += bytes.Size();
  held.commands.push_back(HeldCommand{std::move(bytes), std::move(clientRequestId)});
  return true;
}

void Relay::QueueHeld(Connection& from, HeldCommands& held) {
  if (held.commands.empty() || !from.budget->HasRoom()) return;
  // One hand-over for all of them; the route travels with each command, so the host's answer
  // finds its tool without a table the readers share.
  CommandBatch batch(commands, from.budget.get());
  size_t queued = 0;
  try {
    while (!held.commands.empty() && from.budget->HasRoom()) {
      HeldCommand& next = held.commands.front();
      InboundCommand& command = batch.Add();
      const size_t size = next.payload.Size();
      command.requestId = nextRequestId.fetch_add(1, std::memory_order_relaxed);
      command.SetBytes(std::move(next.payload));
      // A command back from the queue mostly served this very tool before.
      if (command.budget != from.budget) command.budget = from.budget;
      if (command.route.sessionId != from.id) {
        command.route.session = from.weak_from_this();
        command.route.sessionId = from.id;
      }
      command.route.clientRequestId = std::move(next.clientRequestId);
      held.commands.pop_front();
      held.bytes -= std::min(held.bytes, size);
      from.budget->Hold(size);
      from.routes.fetch_add(1, std::memory_order_relaxed);
      ++queued;
    }
  } catch (...) {
    // Out of memory for a command: those before it still go.
    from.budget->Expect(queued);
    throw;
  }
  // Counted before the host can see them, so no answer comes before its command is expected.
  from.budget->Expect(queued);
}

void Relay::OnClosed(Connection& connection) {
  if (connection.routes.load() != 0) commands.DropSession(connection.id);
}

bool Relay::EnqueueResponse(uint64_t requestId, const char* data, int length) {
  if (length > maxFrameBytes.load()) return false;
  const std::string_view bytes(data, static_cast<size_t>(length));
  OutgoingFrame frame;
  frame.isResponse = true;
  CommandQueue::Route route;
  // Mostly the answer fits in the command's own buffer. When it does not, it is copied into one
  // of its own first, so running out of memory leaves the command where it was.
  CommandQueue::Answered answered =
      commands.Answer(requestId, route, frame.payload, bytes, carrier);
  if (answered == CommandQueue::Answered::NeedsBuffer) {
    frame.payload.Reserve(bytes.size());
    frame.payload.Append(bytes);
    answered = commands.Answer(requestId, route, frame.payload, {}, carrier);
  }
  const std::shared_ptr<Connection>& connection = route.session;
  if (answered == CommandQueue::Answered::Lost) {
    // Out of memory with no carrier: the tool is told by the end of its connection.
    if (connection) {
      connection->Close();
      connection->budget->Answered();
    }
    return true;
  }
  // Posted to the tool's awake reader or carried; or never issued, answered twice, or begun by a
  // tool that is gone.
  if (answered != CommandQueue::Answered::Done) return true;
  if (!connection) return true;
  frame.clientRequestId = std::move(route.clientRequestId);
  // The tool's writer writes the id in and sends it: this host thread never waits for a tool.
  if (!connection->QueueResponse(std::move(frame))) connection->budget->Answered();
  return true;
}

std::string_view Relay::RenderResponse(const OutgoingFrame& frame, std::string& storage) {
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

bool Relay::HandOutCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity,
                           int& outLength) {
  size_t length = 0;
  const CommandQueue::HandOut result =
      commands.TryHandOut(buffer, static_cast<size_t>(bufferCapacity), outRequestId, length);
  // Payloads never exceed the frame limit, which is an int, so the length fits.
  if (result != CommandQueue::HandOut::Empty) outLength = static_cast<int>(length);
  return result == CommandQueue::HandOut::Done;
}

}  // namespace quorvane
