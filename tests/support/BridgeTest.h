// A running bridge on a port the system chose, with helpers that play the host.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quorvane/quorvane.h"
#include "support/ChildProcess.h"
#include "support/ScopedBridge.h"
#include "support/System.h"
#include "support/TestClient.h"

namespace quorvane::test {

// Polls `condition` every few milliseconds until it holds or `limit` passes.
bool WaitUntil(const std::function<bool()>& condition, Millis limit = 5s);

// One command as the host sees it.
struct HostCommand {
  uint64_t id = 0;
  std::string payload;
};

// Dequeues the next command (growing the buffer when asked), polling for at most `limit`.
std::optional<HostCommand> PollCommand(Millis limit = 5s);
// Dequeues and begins the next command.
std::optional<HostCommand> BeginNextCommand(Millis limit = 5s);
// Answers `id` with `response`; true when the bridge accepted it.
bool Respond(uint64_t id, const std::string& response);

// Collects every log line delivered through the callback, from any thread.
class LogCapture {
 public:
  LogCapture();   // installs the callback
  ~LogCapture();  // removes it
  std::vector<std::pair<int, std::string>> Lines();
  bool WaitFor(const std::string& text, Millis limit = 5s);  // a line equal to `text`
  size_t Count(const std::string& text);

 private:
  static void Callback(int level, const char* message);
};

// After a run that has stopped and whose tools are let go: every thread of it ends (down to
// `baseThreads`), and a new run serves a tool with threads of its own, then stops as cleanly.
void ExpectThreadsEndAndANewRunServes(int baseThreads);

// The host's client listing, with the buffer grown as the bridge asks; empty when it refuses.
std::string ListClients();

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = QRV_StartBridge(0, frameLimit, stateFile.empty() ? nullptr : stateFile.c_str(),
                           dataPath.empty() ? nullptr : dataPath.c_str(), 0, 0);
    ASSERT_GT(port, 0) << "start failed with code " << port;
  }
  void TearDown() override { QRV_Stop(); }

  // A connected tool that has read its greeting.
  std::unique_ptr<TestClient> Connect(const char* host = "127.0.0.1") {
    auto client = TestClient::Connect(port, host);
    EXPECT_NE(client, nullptr) << "could not connect to the bridge on port " << port;
    return client;
  }

  // Plays the host for one command: polls for at most `limit`, begins it, answers with
  // reply(payload), and returns the payload it saw.
  std::string AnswerOne(const std::function<std::string(const std::string&)>& reply,
                        Millis limit = 5s) {
    const auto command = BeginNextCommand(limit);
    if (!command) {
      ADD_FAILURE() << "no command reached the host";
      return {};
    }
    EXPECT_TRUE(Respond(command->id, reply(command->payload)));
    return command->payload;
  }

  // Set these in a derived fixture's constructor to start differently.
  int frameLimit = 1 << 20;
  std::string stateFile;
  std::string dataPath;
  int port = 0;
};

}  // namespace quorvane::test
