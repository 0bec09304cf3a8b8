// Pausing managed command processing, as the host does around a script reload: commands wait,
// everything else keeps being served.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "status/StatusTestSupport.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

std::string Command(const std::string& name) {
  return R"({"type":"work","params":{"step":")" + name + R"("},"request_id":")" + name + "\"}";
}

// True when nothing can be dequeued right now, with every output left exactly as it was.
::testing::AssertionResult DequeueRefusedUntouched() {
  uint64_t id = 4242;
  char buffer[256];
  std::memset(buffer, 0x5A, sizeof buffer);
  int length = -7;
  const int result = QRV_TryDequeueCommand(&id, buffer, sizeof buffer, &length);
  if (result != 0) {
    return ::testing::AssertionFailure()
           << "handed out " << std::string(buffer, static_cast<size_t>(length));
  }
  const bool untouched =
      id == 4242 && length == -7 &&
      std::all_of(buffer, buffer + sizeof buffer, [](char c) { return c == 0x5A; });
  if (!untouched) return ::testing::AssertionFailure() << "refused, but wrote its outputs";
  return ::testing::AssertionSuccess();
}

// The member "request_id" of a response frame, or "" when there is none.
std::string RequestIdOf(const std::optional<std::string>& frame) {
  if (!frame) return "<no frame>";
  try {
    const auto parsed = nlohmann::json::parse(*frame);
    return parsed.value("request_id", std::string());
  } catch (const std::exception&) {
    return "<not JSON: " + *frame + ">";
  }
}

class PauseBridge : public BridgeTest {
 protected:
  PauseBridge() { dataPath = "/home/u/proj/Assets"; }
  // A pause outlives a stop, so it must not leak into whatever runs next in this process.
  void TearDown() override {
    QRV_ResumeManagedCommandProcessing();
    BridgeTest::TearDown();
  }
};

TEST_F(PauseBridge, HandedOutCommandsGoBackToTheFrontWithTheirIds) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (const char* name : {"A", "B", "C", "D"}) ASSERT_TRUE(client->SendFrame(Command(name)));
  ASSERT_TRUE(client->Sync());
  const auto a = PollCommand();
  const auto b = PollCommand();
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->payload, Command("A"));
  ASSERT_EQ(b->payload, Command("B"));

  QRV_PauseManagedCommandProcessing();
  EXPECT_EQ(QRV_TryBeginCommand(a->id), 0) << "a command put back cannot be begun";
  EXPECT_TRUE(DequeueRefusedUntouched());
  // Commands keep arriving while paused, and queue behind the others.
  ASSERT_TRUE(client->SendFrame(Command("E")));
  ASSERT_TRUE(client->Sync());
  EXPECT_TRUE(DequeueRefusedUntouched());

  QRV_ResumeManagedCommandProcessing();
  EXPECT_EQ(QRV_TryBeginCommand(a->id), 0) << "A is queued again, not handed out";
  std::vector<HostCommand> order;
  for (int i = 0; i < 5; ++i) {
    auto command = BeginNextCommand();
    ASSERT_TRUE(command.has_value()) << "command " << i;
    order.push_back(*command);
  }
  EXPECT_TRUE(DequeueRefusedUntouched()) << "every command was handed out exactly once";
  const char* names[] = {"A", "B", "C", "D", "E"};
  for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i].payload, Command(names[i]));
  EXPECT_EQ(order[0].id, a->id);
  EXPECT_EQ(order[1].id, b->id);
  EXPECT_TRUE(order[1].id < order[2].id && order[2].id < order[3].id && order[3].id < order[4].id);

  // Each answer still finds its way back with the tool's own request id.
  for (const HostCommand& command : order) {
    ASSERT_TRUE(Respond(command.id, R"({"success":true})"));
  }
  std::multiset<std::string> answered;
  for (int i = 0; i < 5; ++i) answered.insert(RequestIdOf(client->ReadFrame()));
  EXPECT_EQ(answered, (std::multiset<std::string>{"A", "B", "C", "D", "E"}));
}

TEST_F(PauseBridge, BegunCommandIsAnsweredDuringThePauseAndNotHandedOutAgain) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(Command("X")));
  ASSERT_TRUE(client->SendFrame(Command("Y")));
  ASSERT_TRUE(client->Sync());
  const auto x = BeginNextCommand();
  ASSERT_TRUE(x.has_value());
  ASSERT_EQ(x->payload, Command("X"));

  QRV_PauseManagedCommandProcessing();
  ASSERT_TRUE(Respond(x->id, R"({"success":true,"step":"X"})"));
  EXPECT_EQ(RequestIdOf(client->ReadFrame()), "X");

  QRV_ResumeManagedCommandProcessing();
  const auto next = PollCommand();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->payload, Command("Y"));
  EXPECT_NE(next->id, x->id);
  EXPECT_EQ(QRV_TryBeginCommand(x->id), 0);
}

TEST_F(PauseBridge, PingsProjectRootAndNewClientsAreServedWhilePaused) {
  QRV_PauseManagedCommandProcessing();
  auto client = Connect();  // a new tool is accepted and greeted
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client->Sync()) << "ping is answered";

  ASSERT_TRUE(client->SendFrame(
      R"({"type":"manage_editor","params":{"action":"get_project_root"},"request_id":"root"})"));
  const auto answer = client->ReadFrame();
  ASSERT_TRUE(answer.has_value());
  try {
    const auto parsed = nlohmann::json::parse(*answer);
    EXPECT_EQ(parsed.at("data").at("data").at("projectRoot"), "/home/u/proj");
    EXPECT_EQ(parsed.at("request_id"), "root");
  } catch (const std::exception& error) {
    ADD_FAILURE() << *answer << ": " << error.what();
  }

  ASSERT_TRUE(client->SendFrame(Command("later")));
  ASSERT_TRUE(client->Sync());
  EXPECT_TRUE(DequeueRefusedUntouched());
  QRV_ResumeManagedCommandProcessing();
  // Only the ordinary command waited for the host; the project-root command never reached it.
  const auto command = PollCommand();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->payload, Command("later"));
  EXPECT_TRUE(DequeueRefusedUntouched());
}

// A tool that has sent more than its budget of commands during a reload still gets its pings and
// the project root answered: it must not take a paused editor for a dead bridge. Its commands
// are all kept, and reach the host in order after the resume.
TEST_F(PauseBridge, PingsAndTheProjectRootAreAnsweredWithTheBudgetFull) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  QRV_PauseManagedCommandProcessing();
  constexpr int kCommands = 7;  // 6.3 MB against a budget of 4 MiB
  const auto command = [](int i) {
    return "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(900000, 'p') + "\"}";
  };
  for (int i = 0; i < kCommands; ++i) ASSERT_TRUE(client->SendFrame(command(i)));
  EXPECT_TRUE(client->Sync(10s)) << "a ping behind a full budget";
  ASSERT_TRUE(client->SendFrame(
      R"({"type":"manage_editor","params":{"action":"get_project_root"},"request_id":"root"})"));
  const auto answer = client->ReadFrame(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_NE(answer->find(R"("projectRoot":"/home/u/proj")"), std::string::npos) << *answer;
  EXPECT_TRUE(DequeueRefusedUntouched());

  QRV_ResumeManagedCommandProcessing();
  for (int i = 0; i < kCommands; ++i) {
    const auto taken = BeginNextCommand(10s);
    ASSERT_TRUE(taken) << "command " << i;
    EXPECT_EQ(taken->payload, command(i));
    ASSERT_TRUE(Respond(taken->id, "done " + std::to_string(i)));
  }
  for (int i = 0; i < kCommands; ++i)
    EXPECT_EQ(client->ReadFrame(10s), "done " + std::to_string(i));
}

class PauseWithStateFile : public PauseBridge {
 protected:
  PauseWithStateFile() { stateFile = scratch.File("state.json"); }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    PauseBridge::SetUp();
  }
  std::optional<std::string> State() const { return ReadWholeFile(stateFile); }
  ::testing::AssertionResult StateIs(bool paused) const {
    return IsStateDocument(State(), port, "\"/home/u/proj/Assets\"", paused,
                           paused ? "\"reloading\"" : "\"ready\"");
  }

  ScratchDir scratch;
};

TEST_F(PauseWithStateFile, SecondPauseChangesNothingButEveryResumeRewritesTheFile) {
  // A marker put into the file shows whether a call wrote it.
  const std::string marker = "written by the test";
  QRV_PauseManagedCommandProcessing();
  ASSERT_TRUE(StateIs(true));
  ASSERT_TRUE(WriteWholeFile(stateFile, marker));
  QRV_PauseManagedCommandProcessing();
  EXPECT_EQ(State(), marker) << "an extra pause wrote the state file";

  QRV_ResumeManagedCommandProcessing();
  EXPECT_TRUE(StateIs(false));
  ASSERT_TRUE(WriteWholeFile(stateFile, marker));
  QRV_ResumeManagedCommandProcessing();
  EXPECT_TRUE(StateIs(false)) << "a resume while not paused rewrites the file too";
}

TEST(PauseLifecycle, PauseBeforeTheFirstStartAndAcrossARestartStaysInForce) {
  QRV_PauseManagedCommandProcessing();
  for (const char* run : {"first start", "restart"}) {
    SCOPED_TRACE(run);
    ScopedBridge bridge;
    ASSERT_TRUE(bridge.started());
    auto client = TestClient::Connect(bridge.port());
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->SendFrame(Command(run)));
    ASSERT_TRUE(client->Sync());
    EXPECT_TRUE(DequeueRefusedUntouched());
  }
  ScopedBridge bridge;
  ASSERT_TRUE(bridge.started());
  auto client = TestClient::Connect(bridge.port());
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(Command("after resume")));
  ASSERT_TRUE(client->Sync());
  QRV_ResumeManagedCommandProcessing();
  // The stops dropped the earlier commands; only the new one is left.
  const auto command = BeginNextCommand();
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->payload, Command("after resume"));
}

TEST_F(PauseBridge, TogglingWhileHostsPollNeverLosesOrRepeatsACommand) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const int count = 200;
  for (int i = 0; i < count; ++i) ASSERT_TRUE(client->SendFrame(Command("c" + std::to_string(i))));
  ASSERT_TRUE(client->Sync());

  std::mutex beganMutex;
  std::multiset<uint64_t> began;
  std::atomic<int> answered{0};
  std::atomic<int> refusedResponses{0};
  std::atomic<int> putBack{0};
  // Two host threads poll and begin; a command put back by a pause is simply dequeued again.
  const auto host = [&](const std::atomic<bool>& stop) {
    std::vector<char> buffer(256);
    for (int round = 0; round < 2000000 && !stop.load() && answered.load() < count; ++round) {
      uint64_t id = 0;
      int length = 0;
      if (QRV_TryDequeueCommand(&id, buffer.data(), static_cast<int>(buffer.size()), &length) !=
          1) {
        std::this_thread::yield();
        continue;
      }
      std::this_thread::yield();  // leaves a pause room to put the command back first
      if (QRV_TryBeginCommand(id) != 1) {
        putBack.fetch_add(1);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(beganMutex);
        began.insert(id);
      }
      if (!Respond(id, R"({"success":true})")) refusedResponses.fetch_add(1);
      answered.fetch_add(1);
    }
  };
  BackgroundThread firstHost(host);
  BackgroundThread secondHost(host);
  BackgroundThread toggler([&](const std::atomic<bool>& stop) {
    for (int i = 0; i < 300 && !stop.load() && answered.load() < count; ++i) {
      QRV_PauseManagedCommandProcessing();
      std::this_thread::yield();
      QRV_ResumeManagedCommandProcessing();
    }
  });

  std::multiset<std::string> ids;
  for (int i = 0; i < count; ++i) {
    const auto frame = client->ReadFrame(20s);
    ASSERT_TRUE(frame.has_value()) << "only " << i << " of " << count << " answers arrived";
    ids.insert(RequestIdOf(frame));
  }
  toggler.Join();
  firstHost.Join();
  secondHost.Join();
  std::multiset<std::string> expected;
  for (int i = 0; i < count; ++i) expected.insert("c" + std::to_string(i));
  EXPECT_EQ(ids, expected);
  EXPECT_EQ(began.size(), static_cast<size_t>(count));
  EXPECT_EQ(std::set<uint64_t>(began.begin(), began.end()).size(), began.size())
      << "a command was begun twice";
  EXPECT_EQ(refusedResponses.load(), 0);
  EXPECT_TRUE(DequeueRefusedUntouched());
  RecordProperty("commands_put_back", putBack.load());
}

}  // namespace
}  // namespace quorvane::test
