// The relay: serves the tools' commands. It answers what the bridge can answer itself (the
// project root), queues everything else for the host with a route back to the tool that asked,
// and writes each tool's own request id into the host's answer. Every connection is built with it
// as its handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ByteBuffer.h"
#include "connections/Connection.h"
#include "relay/CommandQueue.h"

namespace quorvane {

class Relay final : public ConnectionHandler {
 public:
  // Before any thread uses the relay: where answers for tools whose readers sleep go, to be
  // routed off the host's thread. It outlives the relay's use. Without one, the host's thread
  // queues every such answer itself.
  void CarryAnswersBy(AnswerCarrier* answerCarrier) { carrier = answerCarrier; }
  // The lifecycle thread, before any tool of the run connects: the frame limit of the run, and
  // the bridge's own answer to the project-root command (empty: the host answers it).
  void BeginRun(int maxFrameBytes, std::string projectRootAnswer);
  // The teardown, once every reader and writer has ended: forgets every command and route.
  void Clear();
  int MaxFrameBytes() const { return maxFrameBytes.load(); }

  // ConnectionHandler. Reader thread, but RenderResponse: writer thread, or an awake reader.
  bool OnRequest(Connection& from, FrameReader& reader, std::string_view payload,
                 std::string& replies, HeldCommands& held) override;
  void QueueHeld(Connection& from, HeldCommands& held) override;
  // The host's bytes with the tool's request id written in. Always a frame within the limit: an
  // answer the id makes too long becomes an error that says so, with the id when that fits, else
  // without it.
  std::string_view RenderResponse(const OutgoingFrame& frame, std::string& storage) override;
  void OnClosed(Connection& connection) override;

  // Host thread. Copies `data` and queues it for its tool's writer in constant time; false when it
  // is longer than the frame limit. An answer for a tool that is gone is dropped, and true.
  bool EnqueueResponse(uint64_t requestId, const char* data, int length);
  // Host thread: the oldest waiting command into `buffer`; see CommandQueue::TryHandOut. A buffer
  // too small gets nothing but the length it needs.
  bool TryDequeueCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity, int& outLength) {
    // An empty poll, what a host does most often, costs a look at two lines and no call.
    if (commands.NothingWaiting()) return false;
    return HandOutCommand(outRequestId, buffer, bufferCapacity, outLength);
  }
  bool TryBeginCommand(uint64_t requestId) { return commands.TryBegin(requestId); }
  // True when this call paused the handing out.
  bool Pause() { return commands.Pause(); }
  void Resume() { commands.Resume(); }
  bool IsPaused() const { return commands.IsPaused(); }

 private:
  bool HandOutCommand(uint64_t& outRequestId, char* buffer, int bufferCapacity, int& outLength);

  std::atomic<int> maxFrameBytes{0};
  // Written by BeginRun only, while no reader of the bridge runs.
  std::string projectRootAnswer;
  AnswerCarrier* carrier = nullptr;
  // Taken by a reader for every command it queues: on a line of its own, since the host's thread
  // and every tool's threads read the fields above for every answer, and would otherwise fetch
  // them again from that reader's core each time.
  alignas(64) std::atomic<uint64_t> nextRequestId{1};
  // Every relayed command with its route, from the reader's hand-over to the host's answer.
  CommandQueue commands;
};

}  // namespace quorvane
