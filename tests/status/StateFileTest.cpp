// The state file tools read to find the bridge: its exact text, and when and how it is rewritten.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "status/StateFile.h"
#include "status/StatusTestSupport.h"
#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;
constexpr int64_t kNsPerMs = 1000000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// U+FFFD as UTF-8.
const std::string kReplacement = "\xEF\xBF\xBD";

TEST(StateFileTimestamp, IsUtcWithThreeDigitMilliseconds) {
  struct Case {
    int64_t nanoseconds;
    const char* text;
  };
  const int64_t march4 = int64_t{1741064767} * kNsPerSecond;  // 2025-03-04T05:06:07Z
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {march4 + 5 * kNsPerMs, "2025-03-04T05:06:07.005Z"},
      {march4 + 50 * kNsPerMs, "2025-03-04T05:06:07.050Z"},
      {march4 + 123 * kNsPerMs, "2025-03-04T05:06:07.123Z"},
      // Sub-millisecond parts are cut off, never rounded up into the next second.
      {march4 + 999 * kNsPerMs + 999999, "2025-03-04T05:06:07.999Z"},
      {march4 + 1, "2025-03-04T05:06:07.000Z"},
      {int64_t{1709251199} * kNsPerSecond + 7 * kNsPerMs, "2024-02-29T23:59:59.007Z"},
      {int64_t{-2208988800} * kNsPerSecond, "1900-01-01T00:00:00.000Z"},
      // Century rules: 2000 is a leap year, 2100 is not.
      {int64_t{951782400} * kNsPerSecond, "2000-02-29T00:00:00.000Z"},
      {int64_t{4107542400} * kNsPerSecond, "2100-03-01T00:00:00.000Z"},
      // Before 1970 a part of a second still counts forwards from its whole second.
      {-1, "1969-12-31T23:59:59.999Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStateTimestamp(c.nanoseconds), c.text) << "at " << c.nanoseconds << " ns";
  }
}

TEST(StateFileDocument, HasFiveMembersInOrderAndNoFinalLineFeed) {
  EXPECT_EQ(
      BuildStateDocument(5123, "/home/u/proj/Assets", false, "ready", "2025-03-04T05:06:07.005Z"),
      "{\n"
      "  \"unity_port\": 5123,\n"
      "  \"project_path\": \"/home/u/proj/Assets\",\n"
      "  \"reloading\": false,\n"
      "  \"reason\": \"ready\",\n"
      "  \"last_updated\": \"2025-03-04T05:06:07.005Z\"\n"
      "}");
  EXPECT_EQ(BuildStateDocument(-1, "", true, "stopped", "2025-03-04T05:06:07.005Z"),
            StateDocumentHead(-1, "\"\"", true, "\"stopped\"") + "2025-03-04T05:06:07.005Z\"\n}");
}

// The file is the JSON library's pretty print to the byte, whatever the texts hold: here every
// byte and every pair of bytes inside a string, and runs of bad UTF-8 that need a longer look.
TEST(StateFileDocument, IsTheJsonLibrarysPrettyPrintForAnyText) {
  std::vector<std::string> texts = {
      "\xE0\x80\xAF", "\xE0\xA0",         "\xED\xA0\x80",     "\xED\x9F\xBF",
      "\xF0\x8F\xBF", "\xF0\x9F\x98",     "\xF0\x9F\x98\"",   "\xF4\x90\x80\x80",
      "\xF4\x8F\xBF", "\xF5\x80\x80\x80", "\xE2\xC3\xA9\xFF", "\xF0\x9F\x98\x80\xF0\x9F",
  };
  for (int first = 0; first < 256; ++first) {
    for (int second = -1; second < 256; ++second) {
      std::string text = "<" + std::string(1, static_cast<char>(first));
      if (second >= 0) text += static_cast<char>(second);
      texts.push_back(text + ">");
    }
  }
  for (const std::string& text : texts) {
    nlohmann::ordered_json document;
    document["unity_port"] = 5123;
    document["project_path"] = text;
    document["reloading"] = true;
    document["reason"] = text;
    document["last_updated"] = text;
    const std::string expected =
        document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    ASSERT_EQ(BuildStateDocument(5123, text, true, text, text), expected);
  }
}

// A bridge with a state file in a directory of its own.
class StateFileBridge : public BridgeTest {
 protected:
  StateFileBridge() {
    stateFile = scratch.File("bridge-state.json");
    dataPath = "/home/u/proj/Assets";
  }
  void SetUp() override {
    ASSERT_TRUE(scratch.ok());
    BridgeTest::SetUp();
  }
  void TearDown() override {
    QRV_ResumeManagedCommandProcessing();
    BridgeTest::TearDown();
  }
  std::optional<std::string> State() const { return ReadWholeFile(stateFile); }

  const int64_t constructedAtNs = NowNs();
  ScratchDir scratch;
  const std::string dataPathJson = "\"/home/u/proj/Assets\"";
};

TEST_F(StateFileBridge, StartPublishesReadyWithThePortAndTheDataPath) {
  const int64_t readAtNs = NowNs();
  const auto text = State();
  // The data path itself, not the project folder above it.
  ASSERT_TRUE(IsStateDocument(text, port, dataPathJson, false, "\"ready\""));

  // The time of the write, give or take a clock step on a busy machine.
  const std::string stamp = StateTimestamp(*text);
  EXPECT_GE(stamp, FormatStateTimestamp(constructedAtNs - 2 * kNsPerSecond));
  EXPECT_LE(stamp, FormatStateTimestamp(readAtNs + 2 * kNsPerSecond));

  const auto parsed = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (const auto& member : parsed.items()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unity_port", "project_path", "reloading", "reason",
                                            "last_updated"}));
  EXPECT_EQ(parsed["unity_port"].get<int>(), port);
}

TEST_F(StateFileBridge, EveryStartStopPauseAndResumeRewritesIt) {
  struct Step {
    const char* what;
    std::function<void()> action;
    bool running;
    bool reloading;
    const char* reasonJson;
  };
  const auto start = [this] {
    port = QRV_StartBridge(0, frameLimit, stateFile.c_str(), dataPath.c_str(), 0, 0);
  };
  const Step steps[] = {
      {"pause", [] { QRV_PauseManagedCommandProcessing(); }, true, true, "\"reloading\""},
      {"resume", [] { QRV_ResumeManagedCommandProcessing(); }, true, false, "\"ready\""},
      {"pause again", [] { QRV_PauseManagedCommandProcessing(); }, true, true, "\"reloading\""},
      {"stop while paused", [] { QRV_StopWithReason("domain reload"); }, false, true,
       "\"domain reload\""},
      {"start while paused", start, true, true, "\"reloading\""},
      {"resume after the restart", [] { QRV_ResumeManagedCommandProcessing(); }, true, false,
       "\"ready\""},
      {"plain stop", [] { QRV_Stop(); }, false, false, "\"stopped\""},
      {"resume while stopped", [] { QRV_ResumeManagedCommandProcessing(); }, false, false,
       "\"stopped\""},
  };
  std::string previousStamp = StateTimestamp(State().value_or(std::string(27, ' ')));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    ASSERT_GT(port, 0);
    const auto text = State();
    ASSERT_TRUE(IsStateDocument(text, step.running ? port : -1, dataPathJson, step.reloading,
                                step.reasonJson));
    EXPECT_GE(StateTimestamp(*text), previousStamp);
    previousStamp = StateTimestamp(*text);
  }
}

TEST_F(StateFileBridge, OverlappingWritesNeverMixTwoDocuments) {
  std::atomic<int> mixed{0};
  std::atomic<int> complete{0};
  std::string badExample;
  const auto check = [&](const std::optional<std::string>& text) {
    if (!text || text->empty()) return;  // between the truncation and the write
    if (IsStateDocument(text, port, dataPathJson, true, "\"reloading\"") ||
        IsStateDocument(text, port, dataPathJson, false, "\"ready\"")) {
      complete.fetch_add(1);
    } else if (mixed.fetch_add(1) == 0) {
      badExample = *text;
    }
  };
  BackgroundThread reader([&](const std::atomic<bool>& togglersDone) {
    // Bounded: the togglers finish long before, unless the bridge hangs. The last read comes
    // after the togglers are done, so at least one complete document is always seen.
    for (int round = 0; round < 200000; ++round) {
      const bool last = togglersDone.load();
      check(ReadWholeFileLocked(stateFile));
      if (last) break;
    }
  });
  const auto toggle = [](int rounds) {
    for (int i = 0; i < rounds; ++i) {
      QRV_PauseManagedCommandProcessing();
      QRV_ResumeManagedCommandProcessing();
    }
  };
  std::thread first(toggle, 40);
  std::thread second(toggle, 40);
  first.join();
  second.join();
  reader.Join();
  EXPECT_EQ(mixed.load(), 0) << "a reader saw\n" << badExample;
  EXPECT_GT(complete.load(), 0);

  // A pause and a resume racing each other: whichever wins, the file must report the outcome,
  // checked against the queue (a queued command is handed out only when not paused).
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::thread pauser([] { QRV_PauseManagedCommandProcessing(); });
    std::thread resumer([] { QRV_ResumeManagedCommandProcessing(); });
    pauser.join();
    resumer.join();
    ASSERT_TRUE(client->SendFrame(R"({"type":"probe"})"));
    ASSERT_TRUE(client->Sync());
    uint64_t id = 0;
    char buffer[64];
    int length = 0;
    const bool paused = QRV_TryDequeueCommand(&id, buffer, sizeof buffer, &length) == 0;
    if (!paused) {
      EXPECT_EQ(QRV_TryBeginCommand(id), 1);
    }
    ASSERT_TRUE(IsStateDocument(State(), port, dataPathJson, paused,
                                paused ? "\"reloading\"" : "\"ready\""));
  }
}

// A text the host gives, as the data path of a start and as the reason of the stop after it.
struct TextCase {
  const char* name;
  std::string text;
  std::string pathJson;    // how the file shows it as "project_path"
  std::string reasonJson;  // and as "reason"
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class StateFileTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(StateFileTextTest, IsWrittenAsGivenInJson) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  ScopedBridge bridge(0, path, GetParam().text);
  ASSERT_TRUE(bridge.started());
  EXPECT_TRUE(
      IsStateDocument(ReadWholeFile(path), bridge.port(), GetParam().pathJson, false, "\"ready\""));
  QRV_StopWithReason(GetParam().text.c_str());
  EXPECT_TRUE(
      IsStateDocument(ReadWholeFile(path), -1, GetParam().pathJson, false, GetParam().reasonJson));
}

TextCase Same(const char* name, std::string text, std::string json) {
  return TextCase{name, std::move(text), json, json};
}

INSTANTIATE_TEST_SUITE_P(
    Texts, StateFileTextTest,
    ::testing::Values(
        Same("BackslashesAndQuotes", R"(C:\Users\a "b"\Proj\Assets)",
             R"("C:\\Users\\a \"b\"\\Proj\\Assets")"),
        Same("ControlCharacters", "line\nfeed\ttab\x01", R"("line\nfeed\ttab\u0001")"),
        Same("BackspaceFormFeedAndDelete", "\b\f\x1f\x7f\r", "\"\\b\\f\\u001f\x7f\\r\""),
        // Valid UTF-8 stays raw.
        Same("Utf8", "/home/u/Proj\xC3\xA9t \xE2\x9C\x93/Assets/",
             "\"/home/u/Proj\xC3\xA9t \xE2\x9C\x93/Assets/\""),
        Same("InvalidByte", "/home/u/bad\xFF/Assets", "\"/home/u/bad" + kReplacement + "/Assets\""),
        Same("CutOffSequence",
             "\xE2\x82"
             "a",
             "\"" + kReplacement + "a\""),
        Same("LoneContinuationBytes", "\x80\x80", "\"" + kReplacement + kReplacement + "\""),
        Same("SequenceCutAtTheEnd", "end\xC3", "\"end" + kReplacement + "\""),
        // A reason has a default and a limit of 64 bytes; a data path has neither.
        TextCase{"Empty", "", "\"\"", "\"stopped\""},
        TextCase{"Long", std::string(70, 'r'), "\"" + std::string(70, 'r') + "\"",
                 "\"" + std::string(64, 'r') + "\""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StateFile, PathInAMissingDirectoryIsSkippedSilently) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string missingDir = scratch.File("missing");
  const std::string path = missingDir + "/state.json";
  ScopedBridge bridge(0, path, "/p/Assets");
  ASSERT_TRUE(bridge.started());
  EXPECT_EQ(QRV_IsRunning(), 1);
  QRV_PauseManagedCommandProcessing();
  QRV_ResumeManagedCommandProcessing();
  QRV_Stop();
  EXPECT_FALSE(std::filesystem::exists(missingDir));
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
}

TEST(StateFile, EmptyPathLeavesAnEarlierFileAsItWas) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  ScopedBridge first(0, path, "/p/Assets");  // and stops the later runs on the way out
  ASSERT_TRUE(first.started());
  QRV_StopWithReason("first run over");
  const auto earlier = ReadWholeFile(path);
  ASSERT_TRUE(IsStateDocument(earlier, -1, "\"/p/Assets\"", false, "\"first run over\""));

  for (const char* emptyPath : {"", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(emptyPath == nullptr ? "null path" : "empty path");
    ASSERT_GT(QRV_StartBridge(0, 0, emptyPath, "/q/Assets", 0, 0), 0);
    QRV_PauseManagedCommandProcessing();
    QRV_ResumeManagedCommandProcessing();
    QRV_StopWithReason("second run over");
    EXPECT_EQ(ReadWholeFile(path), earlier);
  }
  size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no other file may appear";
}

TEST(StateFile, ExistingLongerFileIsReplacedWholly) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  ASSERT_TRUE(WriteWholeFile(path, "{\n" + std::string(10000, 'x') + "\n}"));
  ScopedBridge bridge(0, path, "/p/Assets");
  ASSERT_TRUE(bridge.started());
  EXPECT_TRUE(
      IsStateDocument(ReadWholeFile(path), bridge.port(), "\"/p/Assets\"", false, "\"ready\""));
}

TEST(StateFile, PauseBeforeTheFirstStartIsPublishedByTheStart) {
  ScratchDir scratch;
  ASSERT_TRUE(scratch.ok());
  const std::string path = scratch.File("state.json");
  // No path is known yet, so this pause writes nothing anywhere.
  QRV_PauseManagedCommandProcessing();
  EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  ScopedBridge bridge(0, path, "/p/Assets");
  ASSERT_TRUE(bridge.started());
  EXPECT_TRUE(
      IsStateDocument(ReadWholeFile(path), bridge.port(), "\"/p/Assets\"", true, "\"reloading\""));
}

}  // namespace
}  // namespace quorvane::test
