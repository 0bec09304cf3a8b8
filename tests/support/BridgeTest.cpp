/*
 * Lets tests drive the bridge through its QRV_ calls and observe its commands, log lines, clients
 * and threads. Waits go through one polling loop, WaitUntil, so a missing event ends in a false or
 * empty result rather than a hang. Captured log lines sit in one mutex-guarded list shared by all
 * LogCapture objects, and constructing one empties it.
 */
#include "support/BridgeTest.h"

namespace quorvane::test {

// Tests the condition before the clock, so it runs at least once even with a zero limit.
bool WaitUntil(const std::function<bool()>& condition, Millis limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
}

std::optional<HostCommand> PollCommand(Millis limit) {
  std::optional<HostCommand> result;
  std::vector<char> buffer(256);
  WaitUntil(
      [&] {
        uint64_t id = 0;
        int length = 0;
        if (QRV_TryDequeueCommand(&id, buffer.data(), static_cast<int>(buffer.size()), &length)) {
          result = HostCommand{id, std::string(buffer.data(), static_cast<size_t>(length))};
          return true;
        }
        // A failed call that reports a length of 300 grows the 256-byte buffer to 300, and the
        // next poll tries again.
        if (length > static_cast<int>(buffer.size())) buffer.resize(static_cast<size_t>(length));
        return false;
      },
      limit);
  return result;
}

std::optional<HostCommand> BeginNextCommand(Millis limit) {
  auto command = PollCommand(limit);
  // Empty means either that nothing came in time or that the command could not be begun.
  if (command && QRV_TryBeginCommand(command->id) != 1) return std::nullopt;
  return command;
}

bool Respond(uint64_t id, const std::string& response) {
  return QRV_EnqueueResponse(id, response.data(), static_cast<int>(response.size())) == 1;
}

namespace {

std::mutex logMutex;
std::vector<std::pair<int, std::string>> logLines;

}  // namespace

LogCapture::LogCapture() {
  {
    // Released before the callback is registered, because Callback takes the same mutex.
    std::lock_guard<std::mutex> lock(logMutex);
    logLines.clear();
  }
  Log_SetCallback(&LogCapture::Callback);
}

LogCapture::~LogCapture() { Log_SetCallback(nullptr); }

void LogCapture::Callback(int level, const char* message) {
  std::lock_guard<std::mutex> lock(logMutex);
  logLines.emplace_back(level, message);
}

std::vector<std::pair<int, std::string>> LogCapture::Lines() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logLines;
}

size_t LogCapture::Count(const std::string& text) {
  size_t count = 0;
  // Counts whole-message matches, not substrings.
  for (const auto& line : Lines()) count += line.second == text ? 1 : 0;
  return count;
}

bool LogCapture::WaitFor(const std::string& text, Millis limit) {
  return WaitUntil([&] { return Count(text) > 0; }, limit);
}

void ExpectThreadsEndAndANewRunServes(int baseThreads) {
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads; }))
      << ThreadCount() << " threads, " << baseThreads << " before";
  const int port = QRV_StartBridge(0, 0, nullptr, nullptr, 0, 0);
  ASSERT_GT(port, 0);
  auto later = TestClient::Connect(port);
  ASSERT_NE(later, nullptr);
  EXPECT_TRUE(later->Sync());
  QRV_Stop();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= baseThreads; }));
}

std::string ListClients() {
  std::vector<char> buffer(64);
  // The list can grow between calls, so the retries are bounded.
  for (int attempt = 0; attempt < 8; ++attempt) {
    int length = -1;
    if (QRV_GetClientsJson(buffer.data(), static_cast<int>(buffer.size()), &length) == 1) {
      return std::string(buffer.data(), static_cast<size_t>(length));
    }
    // A length below the buffer size means that space was not the problem. A length of 64 in 64
    // bytes still retries, with 65.
    if (length < static_cast<int>(buffer.size())) return {};
    buffer.resize(static_cast<size_t>(length) + 1);
  }
  return {};
}

}  // namespace quorvane::test
