// The editor's managed side as the host plays it: polls the bridge's command queue on the main
// thread, runs the demo commands and hands back one compact JSON response per command.
//
// Commands are JSON objects {"type": TEXT, "params": VALUE}; responses are
//   {"success":true,"message":TEXT,"data":VALUE}   or   {"success":false,"error":TEXT}.
// The bridge writes the tool's "request_id" into each response; the host never does.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <vector>

#include "BridgeApi.h"

namespace quorvane::host {

class ManagedSide {
 public:
  // `frameLimit` is the maxFrameBytes the bridge was started with. `stopSignal` becomes non-zero
  // when the host must stop; every wait inside a command watches it.
  ManagedSide(const BridgeApi& api, int frameLimit, const volatile std::sig_atomic_t& stopSignal);

  // Takes the oldest command, begins it and answers it. Returns false when the bridge had nothing
  // to hand out (empty queue or paused), true when the caller should poll again at once.
  bool PollOne();

  // Waits `duration` in short slices. Returns false as soon as a stop is requested.
  bool Wait(std::chrono::milliseconds duration) const;

  // True while a simulated reload has paused the bridge and not yet resumed it (only after a
  // stop request cut the reload short).
  bool Paused() const { return paused; }

 private:
  // One command being run: its id, its type, its params (null when absent) and the bytes the
  // bridge will add for the tool's request id. Defined in ManagedSide.cpp.
  struct Command;

  void Execute(uint64_t requestId, const std::string& payload);
  // The command handlers, one per type; each answers its command exactly once.
  void Echo(const Command& command);
  void Sleep(const Command& command);
  void SimulateReload(const Command& command);
  void Broadcast(const Command& command);
  void ListClients(const Command& command);
  void ListCommands(const Command& command);

  void Answer(const Command& command, const std::string& response);
  void Respond(uint64_t requestId, const std::string& response, size_t requestIdBytes);

  const BridgeApi& api;
  const size_t frameLimit;
  const volatile std::sig_atomic_t& stopSignal;
  std::vector<char> commandBuffer;
  bool paused = false;
};

}  // namespace quorvane::host
