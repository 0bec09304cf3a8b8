#include <algorithm>
#include <string>

#include "connections/WireProtocol.h"
#include "core/Quorvane.h"
#include "relay/CommandScan.h"
#include "relay/ProjectRootCommand.h"

namespace quorvane {

bool Quorvane::HandleRequest(const std::shared_ptr<ClientSession>& session, RunContext& run,
                             FrameReader& reader, std::string_view payload, std::string& replies,
                             HeldCommands& held) {
  // One streaming pass over the trimmed text serves both questions. The tool's request id comes
  // from the untrimmed payload, which parses the same unless the trimmed ends held white space that
  // JSON does not allow (vertical tab, form feed): then the untrimmed text is not JSON and has
  // none.
  const std::string_view trimmed = TrimWhitespace(payload);
  CommandFacts facts = ScanCommand(trimmed);
  std::string clientRequestId;
  if (facts.requestId) {
    const auto lead = static_cast<size_t>(trimmed.data() - payload.data());
    const bool untrimmedIsJson =
        payload.substr(0, lead).find_first_of("\v\f") == std::string_view::npos &&
        payload.substr(lead + trimmed.size()).find_first_of("\v\f") == std::string_view::npos;
    if (untrimmedIsJson) clientRequestId = std::move(*facts.requestId);
  }

  if (!run.projectRootAnswer.empty() && IsGetProjectRootCommand(facts)) {
    OutgoingFrame answer;
    answer.payload.Append(run.projectRootAnswer);
    answer.clientRequestId = std::move(clientRequestId);
    answer.isResponse = true;
    std::string storage;
    AppendFrame(replies, ResponseBytes(answer, storage));
    return true;
  }

  // The writer exists before the first route does, so a response never waits in a queue that no
  // thread drains.
  if (!StartWriter(session, run)) return false;
  // The frame's bytes move on: a large command is never copied on its way in.
  ByteBuffer bytes = reader.TakeFrame();
  if (held.commands.empty() && session->budget->HasRoom()) {
    QueueCommand(session, std::move(bytes), std::move(clientRequestId));
  } else {
    held.bytes += bytes.Size();
    held.commands.push_back(HeldCommand{std::move(bytes), std::move(clientRequestId)});
  }
  return true;
}

void Quorvane::QueueCommand(const std::shared_ptr<ClientSession>& session, ByteBuffer payload,
                            std::string clientRequestId) {
  const uint64_t requestId = nextRequestId.fetch_add(1);
  InboundCommand command(requestId, std::move(payload), session->budget);
  session->budget->Hold(command.payload.Size());
  // Registered before the command is visible to the host, so no response can beat its route.
  session->routes.fetch_add(1);
  routes.Add(requestId, PendingRequest{session, session->id, std::move(clientRequestId)});
  session->budget->Expect();
  commands.Push(std::move(command));
}

void Quorvane::QueueHeld(const std::shared_ptr<ClientSession>& session, HeldCommands& held) {
  while (!held.commands.empty() && session->budget->HasRoom()) {
    HeldCommand next = std::move(held.commands.front());
    held.commands.pop_front();
    held.bytes -= std::min(held.bytes, next.payload.Size());
    QueueCommand(session, std::move(next.payload), std::move(next.clientRequestId));
  }
}

}  // namespace quorvane
