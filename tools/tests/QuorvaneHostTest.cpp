// End-to-end tests of quorvane-host: the real program with the real library, driven over
// loopback the way a tool drives the editor.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostHarness.h"
#include "support/ScratchDir.h"
#include "support/TestClient.h"

namespace quorvane::host::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using quorvane::test::ScratchDir;
using quorvane::test::TestClient;
using std::chrono::milliseconds;

// The start of the line that Run prints once the bridge is listening. It serves both to find that
// line and to locate the port number behind it, so it must match the host's text exactly.
constexpr const char* kReadyPrefix = "quorvane-host: ready on port ";

// The third argument turns exceptions off: text that does not parse comes back as a discarded
// value, which becomes nullopt here. Callers can then retry or fail an assertion instead of
// unwinding.
std::optional<json> ParseJson(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The state file is truncated and rewritten in place, so a read can catch it empty or half
// written: retry until it parses and satisfies `wanted`.
std::optional<json> WaitForState(const fs::path& path,
                                 const std::function<bool(const json&)>& wanted,
                                 milliseconds limit = kPatience) {
  const auto deadline = Clock::now() + limit;
  std::optional<json> state;
  while (Clock::now() < deadline) {
    state = ParseJson(ReadFile(path));
    // The object check comes first because `value()`, which the predicates call, throws on
    // anything but an object.
    if (state && state->is_object() && wanted(*state)) return state;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

// A running host in a fresh project folder, started on a port the system chose.
class HostTest : public ::testing::Test {
 protected:
  // Must be called through ASSERT_NO_FATAL_FAILURE: a failed ASSERT in here leaves only this
  // function, and the test would go on without a host. `extra` follows the default arguments. A
  // test that passes its own --state-file has to watch that path, since `stateFile` still names
  // the default one.
  void StartHost(std::vector<std::string> extra = {}) {
    ASSERT_FALSE(temp.Path().empty()) << "no temporary folder";
    project = temp.Path() / "Project";
    // Only the project folder is made. Library/ is left to the host, which creates it when the
    // state file goes there; Assets/ need not exist.
    fs::create_directory(project);
    stateFile = project / "Library" / "QuorvaneBridge.json";
    std::vector<std::string> arguments{"--project", project.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    host = std::make_unique<ChildProcess>(HostCommandFor(arguments));
    ASSERT_TRUE(host->Started()) << "cannot run " << HostCommandFor({}).executable;
    // The host prints this line after StartBridge has returned a port, so a tool can connect as
    // soon as it is seen.
    const std::optional<std::string> ready = host->WaitForLine(kReadyPrefix);
    ASSERT_TRUE(ready) << "no ready line; stdout:\n"
                       << host->Stdout() << "stderr:\n"
                       << host->Stderr();
    readyLine = *ready;
    // std::stoi stops at the first character that is not a digit: "quorvane-host: ready on port
    // 40123 (state file ...)" gives 40123.
    port = std::stoi(readyLine.substr(readyLine.find(kReadyPrefix) + std::strlen(kReadyPrefix)));
    ASSERT_GT(port, 0);
  }

  // Connects a new tool that has read its greeting; null (with a failure) when it cannot.
  std::unique_ptr<TestClient> Connect() {
    auto client = TestClient::Connect(port, "127.0.0.1", true);
    EXPECT_NE(client, nullptr) << "cannot connect to port " << port;
    return client;
  }

  // Sends one command and returns the next frame on that connection.
  static std::string Ask(TestClient& client, const std::string& payload) {
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value. Without an answer the caller gets an empty string, which its own comparison
    // then rejects.
    EXPECT_TRUE(client.SendFrame(payload));
    std::optional<std::string> answer = client.ReadFrame(kPatience);
    EXPECT_TRUE(answer) << "no answer to " << payload.substr(0, 200);
    return answer.value_or("");
  }

  // The host's output is printed only for a failed test, and before the reset, which destroys the
  // collected text.
  void TearDown() override {
    if (HasFailure() && host) {
      std::fprintf(stderr, "host stdout:\n%s\nhost stderr:\n%s\n", host->Stdout().c_str(),
                   host->Stderr().c_str());
    }
    host.reset();  // kills the host if the test left it running
  }

  ScratchDir temp{"quorvane-host-test"};
  fs::path project;
  fs::path stateFile;
  std::unique_ptr<ChildProcess> host;
  std::string readyLine;
  int port = 0;
};

// ---------------------------------------------------------------------------------------------
// Commands answered from one request, byte for byte.

struct AnswerCase {
  // Also the last part of the test's name, so it must be unique in its suite and made of letters
  // and digits only.
  const char* name;
  std::string request;
  // Compared as text and not as parsed JSON, so member order, spacing and the spelling of numbers
  // all count.
  std::string answer;
};
// GoogleTest finds this by argument-dependent lookup and shows the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

// HostTest derives from plain ::testing::Test, so the parameter comes in through
// WithParamInterface. Each case starts a host of its own, and no state carries over from one to
// the next.
class CommandAnswerTest : public HostTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CommandAnswerTest, AnswersExactly) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(*client, GetParam().request), GetParam().answer);
}

// In a raw string the backslashes are real characters. They are the JSON escapes that the answer
// carries on the wire, where the quotes around type sit inside a string.
const std::string kNotACommand =
    R"({"success":false,"error":"command must be a JSON object with a string \"type\""})";
// Shared by the sleep and simulate_reload errors below. The cases probe both edges: 0 is accepted,
// while -1 and 600001 lie just outside. ListCommandsDescribesWhatTheHostRuns expects the same
// bounds in the published schema.
const std::string kMsRange = R"(a whole number of milliseconds from 0 to 600000)";

// The echo cases pin down that the value of "params" is passed through as written while the text
// around it is not: the spacing inside [ 1.50 , "}" ] survives, the spacing of the enclosing
// object does not. Of two "params" members the last one counts. In the broadcast case the sole
// connection has not announced version 2, so nothing is queued and the command still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Requests, CommandAnswerTest,
    ::testing::Values(
        AnswerCase{"EchoKeepsMemberOrder",
                   R"({"type":"echo","params":{"b":1,"a":[true,null,"x"]}})",
                   R"({"success":true,"message":"echo","data":{"b":1,"a":[true,null,"x"]}})"},
        AnswerCase{"EchoWithoutParams", R"({"type":"echo"})",
                   R"({"success":true,"message":"echo","data":null})"},
        // The params' own bytes: a parse and dump would turn the integer into
        // 1.2345678901234568e+22, 1e9 into 1000000000.0 and drop the escapes.
        AnswerCase{
            "EchoKeepsNumbersAndEscapesAsWritten",
            R"({"type":"echo","params":{"big":12345678901234567890123,"e":1e9,"s":"\u00e9\/"}})",
            R"({"success":true,"message":"echo","data":{"big":12345678901234567890123,"e":1e9,"s":"\u00e9\/"}})"},
        // A tool's request id makes the bridge print the answer again; the integer survives that.
        AnswerCase{
            "EchoKeepsABigIntegerThroughTheRequestId",
            R"({"type":"echo","params":{"big":[12345678901234567890123]},"request_id":"r"})",
            R"({"success":true,"message":"echo","data":{"big":[12345678901234567890123]},"request_id":"r"})"},
        AnswerCase{"EchoKeepsSpacingAndFindsAnEscapedKey",
                   R"( { "par\u0061ms" : [ 1.50 , "}" ] , "type" : "echo" } )",
                   R"({"success":true,"message":"echo","data":[ 1.50 , "}" ]})"},
        AnswerCase{"EchoOfTheLastOfTwoParams", R"({"type":"echo","params":1,"params":{"n":-0.0}})",
                   R"({"success":true,"message":"echo","data":{"n":-0.0}})"},
        AnswerCase{"UnknownType", R"({"type":"compile","params":{}})",
                   R"({"success":false,"error":"unknown command type: compile"})"},
        AnswerCase{"TypeNotString", R"({"type":5})", kNotACommand},
        AnswerCase{"TypeMissing", R"({"params":{"ms":1}})", kNotACommand},
        AnswerCase{"NotAnObject", R"(["echo"])", kNotACommand},
        AnswerCase{"SleepZero", R"({"type":"sleep","params":{"ms":0}})",
                   R"({"success":true,"message":"slept","data":{"ms":0}})"},
        AnswerCase{
            "SleepWithoutMs", R"({"type":"sleep"})",
            R"({"success":false,"error":"sleep: \"params\" needs \"ms\", )" + kMsRange + R"("})"},
        AnswerCase{
            "SleepNegative", R"({"type":"sleep","params":{"ms":-1}})",
            R"({"success":false,"error":"sleep: \"ms\" must be )" + kMsRange + R"(, not -1"})"},
        AnswerCase{
            "SleepTooLong", R"({"type":"sleep","params":{"ms":600001}})",
            R"({"success":false,"error":"sleep: \"ms\" must be )" + kMsRange + R"(, not 600001"})"},
        AnswerCase{
            "SleepFraction", R"({"type":"sleep","params":{"ms":2.5}})",
            R"({"success":false,"error":"sleep: \"ms\" must be )" + kMsRange + R"(, not 2.5"})"},
        AnswerCase{
            "SleepParamsNotObject", R"({"type":"sleep","params":[5]})",
            R"({"success":false,"error":"sleep: \"params\" must be an object such as {\"ms\": 500}, not [5]"})"},
        AnswerCase{
            "SleepUnknownMember", R"({"type":"sleep","params":{"ms":5,"seconds":1}})",
            R"({"success":false,"error":"sleep: \"params\" takes only \"ms\", not \"seconds\""})"},
        AnswerCase{"ReloadMsNotNumber", R"({"type":"simulate_reload","params":{"ms":"soon"}})",
                   R"({"success":false,"error":"simulate_reload: \"ms\" must be )" + kMsRange +
                       R"(, not \"soon\""})"},
        AnswerCase{"BroadcastWithNobodyListening", R"({"type":"broadcast","params":{"x":1}})",
                   R"({"success":true,"message":"broadcast","data":{"queued":false}})"}),
    [](const auto& test) { return std::string(test.param.name); });

// Text that is not JSON gets the parser's own explanation, and the answer stays valid JSON even
// when the parser quotes bytes that are not UTF-8.
TEST_F(HostTest, InvalidJsonIsExplained) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // An object cut off after a comma, a string holding the bytes 0xFF 0xFE, and a bare word.
  // Upper-case PING is treated as broken JSON, unlike the lower-case "ping" that other tests send
  // to get a pong.
  for (const std::string& request :
       {std::string(R"({"type":"echo",)"),
        std::string("{\"type\":\"echo\",\"params\":\"\xff\xfe\"}"), std::string("PING")}) {
    SCOPED_TRACE(request);
    const std::optional<json> answer = ParseJson(Ask(*client, request));
    // This parse is also the UTF-8 check, because the parser rejects a string with malformed
    // bytes.
    ASSERT_TRUE(answer);
    // The default is the wrong value on purpose, so an answer without the member fails too. Other
    // checks in these tests choose their defaults in the same way.
    EXPECT_EQ(answer->value("success", true), false);
    const std::string error = answer->value("error", "");
    // rfind with position 0 can match only at the start, which makes this a "starts with" test.
    EXPECT_EQ(error.rfind("invalid JSON: ", 0), 0u) << error;
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
  }
}

// The host starts with a 64 KiB command buffer; a larger command must still come through whole.
TEST_F(HostTest, CommandLargerThanTheFirstBufferArrivesWhole) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // 307200 bytes, more than four times the 65536 bytes the buffer starts with, so it has to grow
  // before the command can be taken.
  const std::string big(300 * 1024, 'q');
  const std::optional<json> answer =
      ParseJson(Ask(*client, json{{"type", "echo"}, {"params", big}}.dump()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("data", ""), big);
  // A short command straight after the big one: bytes left over from the larger text, or a lost
  // place in the stream, would show up here.
  EXPECT_EQ(Ask(*client, R"({"type":"echo","params":1})"),
            R"({"success":true,"message":"echo","data":1})");
}

// A response too long for a frame is replaced by an error the tool can read. The request id the
// bridge adds counts: a response that fits only without it must be replaced too, or the bridge
// would close the tool's connection instead of answering.
TEST_F(HostTest, OversizedResponseBecomesAnError) {
  // Below the bridge's minimum: the host must reckon with the 1024 bytes the bridge really uses.
  ASSERT_NO_FATAL_FAILURE(StartHost({"--max-frame-bytes", "100"}));
  auto client = Connect();
  ASSERT_NE(client, nullptr);

  // The command list is several kilobytes, so a small command gets a large answer.
  const std::optional<json> refused = ParseJson(Ask(*client, R"({"type":"list_commands"})"));
  // The refusal has to fit the limit itself, or it could not arrive as a frame.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->value("success", true), false);
  const std::string error = refused->value("error", "");
  EXPECT_EQ(error.rfind("response of ", 0), 0u) << error;
  // 1024 and not the 100 from the command line: the error must name the limit that is really in
  // force.
  EXPECT_NE(error.find(" bytes exceeds the frame limit of 1024 bytes"), std::string::npos) << error;

  // {"success":true,"message":"echo","data":"<960 x>"} is 1003 bytes and fits on its own;
  // ,"request_id":"0123456789abcdefghij" adds 36.
  const std::string text(960, 'x');
  // The control for the tagged request below: the same text without an id must come back
  // untouched, so that the later refusal can be put down to the id alone.
  const std::string plain = json{{"type", "echo"}, {"params", text}}.dump();
  const std::optional<json> fits = ParseJson(Ask(*client, plain));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->value("data", ""), text);

  const std::string tagged =
      json{{"type", "echo"}, {"params", text}, {"request_id", "0123456789abcdefghij"}}.dump();
  // The request has to fit into a frame itself, or the test would be about an oversized command
  // instead. It is 1023 bytes: the text with its quotes takes 962, the id member 36 and the rest
  // 25.
  ASSERT_LE(tagged.size(), 1024u);
  // 1003 bytes of response plus 36 for the id make 1039, which is 15 over the limit. The refusal
  // still carries the id, so the tool can match it to its request.
  EXPECT_EQ(Ask(*client, tagged),
            R"({"success":false,"error":"response of 1039 bytes exceeds the frame limit of 1024 )"
            R"(bytes","request_id":"0123456789abcdefghij"})");
}

// sleep blocks the managed side: the command behind it waits until the sleep is answered.
TEST_F(HostTest, SleepHoldsTheHost) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // Taken before the first send, so the measured time includes the whole sleep and the lower bound
  // below cannot fail through a late start of the clock.
  const auto sent = Clock::now();
  // One connection is read in order, so the sleep is queued before the echo.
  ASSERT_TRUE(client->SendFrame(R"({"type":"sleep","params":{"ms":300}})"));
  ASSERT_TRUE(client->SendFrame(R"({"type":"echo","params":"after"})"));
  const std::optional<std::string> first = client->ReadFrame(kPatience);
  const std::optional<std::string> second = client->ReadFrame(kPatience);
  ASSERT_TRUE(first && second);
  // Only a lower bound: on a busy machine the answers may take longer. That the echo waited is
  // shown by the order of the two frames.
  EXPECT_GE(Clock::now() - sent, milliseconds(300));
  EXPECT_EQ(*first, R"({"success":true,"message":"slept","data":{"ms":300}})");
  EXPECT_EQ(*second, R"({"success":true,"message":"echo","data":"after"})");
}

// A reload answers at once, holds commands that arrive meanwhile (the state file says so), then
// answers them and tells version-2 tools that it finished.
TEST_F(HostTest, ReloadHoldsCommandsAndAnnouncesItsEnd) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Two connections play two roles. The listener announces version 2 and is told when the reload
  // ends. The tool announces nothing, so the next frame it reads after the reload's answer is its
  // held echo and not the notice.
  auto listener = Connect();
  ASSERT_NE(listener, nullptr);
  ASSERT_TRUE(listener->Announce({"CLIENT_VERSION=2"}, kPatience));
  auto tool = Connect();
  ASSERT_NE(tool, nullptr);

  // Started before the request goes out, so the 400 ms checked below cannot come out too short.
  const auto started = Clock::now();
  EXPECT_EQ(Ask(*tool, R"({"type":"simulate_reload","params":{"ms":400}})"),
            R"({"success":true,"message":"reload started","data":{"ms":400}})");
  // The reload is answered before the pause is visible. Without this wait the echo could be sent
  // before the bridge has stopped handing out commands, and nothing would be held.
  ASSERT_TRUE(WaitForState(stateFile, [](const json& s) { return s.value("reloading", false); }))
      << "the state file never said reloading";
  ASSERT_TRUE(tool->SendFrame(R"({"type":"echo","params":"held","request_id":"h1"})"));

  // The notice and the held answer travel on different connections, so reading them in this order
  // does not prove which was sent first.
  const std::optional<std::string> finished = listener->ReadFrame(kPatience);
  ASSERT_TRUE(finished);
  EXPECT_EQ(*finished, R"({"type":"reload_finished","ms":400})");
  const std::optional<std::string> held = tool->ReadFrame(kPatience);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, R"({"success":true,"message":"echo","data":"held","request_id":"h1"})");
  EXPECT_GE(Clock::now() - started, milliseconds(400));
  // Both members are checked, and "reloading" defaults to true, so a file that lacks it does not
  // pass as finished.
  EXPECT_TRUE(WaitForState(stateFile, [](const json& s) {
    return s.value("reason", "") == "ready" && !s.value("reloading", true);
  }));
}

// Checks the duration that the answer announces, not the time that passes. The test ends right
// after the answer, and TearDown kills the host even if the reload is still running.
TEST_F(HostTest, ReloadWithoutParamsLastsASecond) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(*client, R"({"type":"simulate_reload"})"),
            R"({"success":true,"message":"reload started","data":{"ms":1000}})");
}

// Broadcasts reach tools that announced version 2 and nobody else.
TEST_F(HostTest, BroadcastReachesVersionTwoToolsOnly) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto listener = Connect();
  ASSERT_NE(listener, nullptr);
  // Announced before the other tool sends its broadcast, so that somebody is there to receive it
  // and the answer can say "queued":true.
  ASSERT_TRUE(listener->Announce({"CLIENT_VERSION=2"}, kPatience));
  auto plain = Connect();
  ASSERT_NE(plain, nullptr);

  // The second number in "n" does not fit into 64 bits, so the pushed frame checked below also
  // shows that a broadcast keeps numbers as they were written.
  EXPECT_EQ(
      Ask(*plain, R"({"type":"broadcast","params":{"note":"hi","n":[1,123456789012345678901]}})"),
      R"({"success":true,"message":"broadcast","data":{"queued":true}})");
  const std::optional<std::string> pushed = listener->ReadFrame(kPatience);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(*pushed, R"({"type":"broadcast","data":{"note":"hi","n":[1,123456789012345678901]}})");
  // Had the version-1 tool been sent the broadcast, it would come before this pong.
  EXPECT_EQ(Ask(*plain, "ping"), R"({"success":true,"message":"pong"})");
}

TEST_F(HostTest, ListClientsShowsEachTool) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto described = Connect();
  ASSERT_NE(described, nullptr);
  // The second tool announces nothing, so the list has to show one entry with announced values and
  // one with the defaults "unknown" and 1.
  ASSERT_TRUE(described->Announce({"PLATFORM=host-test", "CLIENT_VERSION=3"}, kPatience));
  auto asking = Connect();
  ASSERT_NE(asking, nullptr);

  const std::optional<json> answer = ParseJson(Ask(*asking, R"({"type":"list_clients"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("message", ""), "clients");
  // The defaults make a missing "data" or "clients" an empty list, which the size check then
  // reports instead of an exception. That check is fatal because the ids of both entries are read
  // by index further down.
  const json clients = answer->value("data", json::object()).value("clients", json::array());
  ASSERT_EQ(clients.size(), 2u) << *answer;
  std::vector<std::pair<std::string, int>> seen;
  for (const json& client : clients) {
    EXPECT_NE(client.value("endpoint", "").find("127.0.0.1"), std::string::npos) << client;
    seen.emplace_back(client.value("platform", ""), client.value("version", 0));
  }
  // Sorted so that the test does not depend on the order in which the host lists its tools.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"host-test", 3}, {"unknown", 1}}));
  // Both tools come from the same address, so the id is what tells their entries apart.
  EXPECT_NE(clients[0].value("id", 0), clients[1].value("id", 0));
}

// The command list names every command the host runs, with a params schema a validator can use,
// and each result schema has the members that the command's answer really has.
TEST_F(HostTest, ListCommandsDescribesWhatTheHostRuns) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::optional<json> answer = ParseJson(Ask(*client, R"({"type":"list_commands"})"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("message", ""), "commands");
  // Should the list be missing, the loop runs zero times and the comparison of `names` after it
  // still fails.
  const json commands = answer->value("data", json::object()).value("commands", json::array());

  std::vector<std::string> names;
  for (const json& command : commands) {
    const std::string name = command.value("name", "");
    SCOPED_TRACE(name);
    names.push_back(name);
    EXPECT_FALSE(command.value("description", "").empty());
    const json params = command.value("params", json());
    EXPECT_EQ(params.value("$schema", ""), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(params.value("type", ""), "object");
    ASSERT_TRUE(params.contains("additionalProperties"));

    // A call with the smallest params the schema allows is run, not refused as unknown.
    json call{{"type", name}, {"params", json::object()}};
    // 0 fits the one required member there is, the "ms" of sleep, and makes it return at once. A
    // new command with a required member of another type needs a different filler here.
    for (const std::string& required : params.value("required", std::vector<std::string>{})) {
      call["params"][required] = 0;
    }
    // The commands really run, in list order. simulate_reload has no required member and gets
    // empty params, so it uses its default of 1000 ms, and the command after it is held for about
    // that long. This stays far below kPatience.
    const std::optional<json> ran = ParseJson(Ask(*client, call.dump()));
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->value("success", false), true) << *ran;
    // A command whose answer has no fixed shape has no "result". That is so for echo, as the end
    // of this test checks.
    if (command.contains("result")) {
      const json& result = command["result"];
      EXPECT_EQ(result.value("type", ""), "object");
      // Collects the top-level names only. nlohmann::json keeps object members sorted by key, so
      // two lists are equal whenever the names are, whatever order they were written in. Anything
      // but an object gives an empty list.
      const auto keys = [](const json& object) {
        std::vector<std::string> found;
        if (object.is_object()) {
          for (auto member = object.begin(); member != object.end(); ++member) {
            found.push_back(member.key());
          }
        }
        return found;
      };
      const std::vector<std::string> described = keys(result["properties"]);
      const std::vector<std::string> answered = keys((*ran)["data"]);
      EXPECT_EQ(answered, described) << *ran;
    }
  }
  // Compares the order as well as the set. A new command has to be added here at its place in the
  // list.
  EXPECT_EQ(names, (std::vector<std::string>{"echo", "sleep", "simulate_reload", "broadcast",
                                             "list_clients", "list_commands"}));

  // The schemas carry the limits and the default that the handlers apply.
  const auto find = [&](const std::string& name) {
    for (const json& command : commands) {
      if (command.value("name", "") == name) return command;
    }
    return json::object();
  };
  const json sleepMs = find("sleep")["params"]["properties"]["ms"];
  // The whole schema is compared, so an added or missing member fails as well as a changed limit.
  EXPECT_EQ(sleepMs, (json{{"type", "integer"},
                           {"minimum", 0},
                           {"maximum", 600000},
                           {"description", "How long to block, in milliseconds."}}));
  EXPECT_EQ(find("sleep")["params"]["required"], json::array({"ms"}));
  // The same 1000 that ReloadWithoutParamsLastsASecond gets when it sends no params.
  EXPECT_EQ(find("simulate_reload")["params"]["properties"]["ms"].value("default", 0), 1000);
  EXPECT_FALSE(find("simulate_reload")["params"].contains("required"));
  // list_clients takes no members, and its schema says so. echo returns whatever it is given, so
  // its schema has to leave the members open.
  EXPECT_EQ(find("list_clients")["params"]["additionalProperties"], false);
  EXPECT_EQ(find("echo")["params"]["additionalProperties"], true);
  EXPECT_FALSE(find("echo").contains("result"));
}

// With --busy the serving loop yields between polls instead of waiting out the poll interval; the
// answers must not change.
TEST_F(HostTest, BusyPollingAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartHost({"--busy"}));
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(*client, R"({"type":"echo","params":"busy"})"),
            R"({"success":true,"message":"echo","data":"busy"})");
}

// The project given on the command line is what tools see: the greeting's project root, the
// state file's data path and the state file's place.
TEST_F(HostTest, ProjectFolderReachesTheBridge) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The whole line is compared, including the state file's path as the host writes it, which is
  // the text a script would wait for.
  EXPECT_EQ(readyLine, std::string(kReadyPrefix) + std::to_string(port) + " (state file " +
                           EditorPath(stateFile) + ")");
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The leading space keeps the search from matching the end of a longer name. The value is taken
  // up to the end of the greeting, so this also relies on PROJECT_ROOT being the last item.
  const std::string token = " PROJECT_ROOT=";
  const size_t at = client->greeting().find(token);
  ASSERT_NE(at, std::string::npos) << client->greeting();
  EXPECT_EQ(PercentDecode(client->greeting().substr(at + token.size())), EditorPath(project));
  // Any complete object will do: the wait is there only to get past a half-written file.
  const std::optional<json> state = WaitForState(stateFile, [](const json&) { return true; });
  ASSERT_TRUE(state);
  // The file records the data path, which is Assets inside the project, while the greeting
  // announces the folder above it.
  EXPECT_EQ(state->value("project_path", ""), EditorPath(project / "Assets"));
  EXPECT_EQ(state->value("unity_port", 0), port);
}

TEST_F(HostTest, DataPathAndStateFileCanBeChosen) {
  // Placed directly in the scratch folder, because the host refuses a state file whose folder does
  // not exist.
  const fs::path elsewhere = temp.Path() / "state.json";
  ASSERT_NO_FATAL_FAILURE(
      StartHost({"--data-path", "/srv/Other Game/Assets", "--state-file", elsewhere.string()}));
  EXPECT_NE(readyLine.find("(state file " + EditorPath(elsewhere) + ")"), std::string::npos);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The root is the given data path without its last part, percent-encoded: '/' becomes %2F and
  // the space %20.
  EXPECT_NE(client->greeting().find(" PROJECT_ROOT=%2Fsrv%2FOther%20Game"), std::string::npos)
      << client->greeting();
  const std::optional<json> state = WaitForState(elsewhere, [](const json&) { return true; });
  ASSERT_TRUE(state);
  // Compared without EditorPath, because the host hands a given data path to the bridge unchanged;
  // the folder need not exist.
  EXPECT_EQ(state->value("project_path", ""), "/srv/Other Game/Assets");
  // The host creates Library/ only when the state file is to live in it.
  EXPECT_FALSE(fs::exists(project / "Library"));
}

TEST_F(HostTest, LogsBridgeLinesWithUtcMillisecondTimestamps) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // The bridge logs from its own threads, so this line may come before or after the ready line.
  // WaitForLine looks through everything printed so far and finds it either way.
  const std::optional<std::string> started = host->WaitForLine("Quorvane started on port ");
  ASSERT_TRUE(started);
  const std::string shape = "9999-99-99T99:99:99.999Z";  // 9: any digit
  // Fatal, because the loop below indexes the line by the 24 positions of the pattern.
  ASSERT_GT(started->size(), shape.size());
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = (*started)[i];
    EXPECT_TRUE(shape[i] == '9' ? c >= '0' && c <= '9' : c == shape[i]) << *started;
  }
  EXPECT_EQ(started->substr(shape.size()),
            " info Quorvane started on port " + std::to_string(port));
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  // The search text begins with the Z that closes the timestamp, so the level has to follow it
  // directly.
  EXPECT_TRUE(host->WaitForLine("Z info Quorvane: Client connected: "));
}

// ---------------------------------------------------------------------------------------------
// Stopping.

struct StopCase {
  const char* name;
  int signal;
  // The text that ServeUntilStopped passes to StopWithReason for this signal, expected unchanged
  // in the state file.
  std::string reason;
  bool duringReload;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StopTest : public HostTest, public ::testing::WithParamInterface<StopCase> {};

// The signal stops the bridge with its reason in the state file, also in the middle of a long
// reload (whose unfinished pause must not leave the file saying "reloading").
TEST_P(StopTest, SignalStopsWithReason) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  if (GetParam().duringReload) {
    // 600000 ms is ten minutes, while WaitForExit gives up after 20 seconds. An exit in time
    // therefore shows that the stop request cut the wait short.
    EXPECT_NE(
        Ask(*client, R"({"type":"simulate_reload","params":{"ms":600000}})").find("reload started"),
        std::string::npos);
    // Makes sure the signal arrives during the pause and not just before it.
    ASSERT_TRUE(WaitForState(stateFile, [](const json& s) { return s.value("reloading", false); }));
  }
  host->Signal(GetParam().signal);
  const std::optional<int> code = host->WaitForExit();
  ASSERT_TRUE(code) << "the host did not stop";
  // 0 means that the host handled the signal and returned normally. Had the signal killed it, the
  // code would be 143 for SIGTERM (128 + 15) or 130 for SIGINT.
  EXPECT_EQ(*code, 0) << host->Stderr();
  // The newline in front requires the text to be a line of its own.
  EXPECT_NE(host->Stdout().find("\nquorvane-host: stopped\n"), std::string::npos) << host->Stdout();
  // The bridge logs this while it stops, so it is seen only if the log callback is still set at
  // that moment. The host clears it afterwards.
  EXPECT_NE(host->Stdout().find("Z info Quorvane stopped.\n"), std::string::npos);
  // One read is enough here: the host has exited, so nobody is rewriting the file.
  const std::optional<json> state = ParseJson(ReadFile(stateFile));
  ASSERT_TRUE(state) << ReadFile(stateFile);
  // A stopped bridge leaves -1 where the port was, so a tool that reads the file has no old port
  // to try.
  EXPECT_EQ(state->value("unity_port", 0), -1);
  EXPECT_EQ(state->value("reason", ""), GetParam().reason);
  EXPECT_EQ(state->value("reloading", true), false);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, StopTest,
    ::testing::Values(StopCase{"Sigterm", SIGTERM, "host terminated (SIGTERM)", false},
                      StopCase{"Sigint", SIGINT, "host interrupted (SIGINT)", false},
                      StopCase{"SigtermDuringReload", SIGTERM, "host terminated (SIGTERM)", true}),
    [](const auto& test) { return std::string(test.param.name); });

// ---------------------------------------------------------------------------------------------
// Refusing to run.

struct RefusalCase {
  const char* name;
  // Added after the fixed --project of the test. MissingProject relies on this: its own --project
  // comes second and wins.
  std::vector<std::string> arguments;
  // 2 for a problem with the command line or the folders it names, 1 when the library cannot be
  // loaded or used. The host checks in that order.
  int code;
  std::string mention;  // must appear in the one stderr line
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusalTest, ExplainsInOneLine) {
  ScratchDir temp{"quorvane-host-test"};
  std::vector<std::string> arguments{"--project", temp.Path().string()};
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  ChildProcess host(HostCommandFor(arguments));
  ASSERT_TRUE(host.Started());
  const std::optional<int> code = host.WaitForExit();
  ASSERT_TRUE(code) << "the host did not exit";
  EXPECT_EQ(*code, GetParam().code);
  const std::string err = host.Stderr();
  EXPECT_EQ(err.rfind("quorvane-host: ", 0), 0u) << err;
  // Exactly one newline: a usage text or a second message behind the first would fail.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(GetParam().mention), std::string::npos) << err;
  EXPECT_EQ(host.Stdout().find("ready"), std::string::npos);
  // The host resolves its paths and loads the library before it creates any folder, so none of
  // these refusals may leave one behind.
  EXPECT_FALSE(fs::exists(temp.Path() / "Library")) << "created the state folder and failed";
}

INSTANTIATE_TEST_SUITE_P(
    CommandLines, RefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownOption", {"--bogus"}, 2, "--bogus"},
        RefusalCase{"MissingValue", {"--port"}, 2, "--port"},
        RefusalCase{"PortTooLarge", {"--port", "65536"}, 2, "65536"},
        RefusalCase{"PortNotANumber", {"--port=12abc"}, 2, "12abc"},
        RefusalCase{"ZeroFrameLimit", {"--max-frame-bytes", "0"}, 2, "--max-frame-bytes"},
        RefusalCase{"NegativePollInterval", {"--poll-interval-ms", "-5"}, 2, "-5"},
        RefusalCase{"FlagWithValue", {"--busy=yes"}, 2, "--busy"},
        RefusalCase{
            "MissingProject", {"--project", "/nonexistent/quorvane"}, 2, "/nonexistent/quorvane"},
        RefusalCase{"StateFileFolderMissing",
                    {"--state-file", "/nonexistent/q/state.json"},
                    2,
                    "/nonexistent/q"},
        RefusalCase{"LibraryMissing",
                    {"--library", "/nonexistent/libQuorvane.so"},
                    1,
                    "/nonexistent/libQuorvane.so"},
        RefusalCase{"LibraryLacksAnExport",
                    {"--library", StubLibrary("QUORVANE_HOST_STUB_WITHOUT_NOTIFY",
                                              QRV_TEST_STUB_WITHOUT_NOTIFY)},
                    1,
                    "QRV_NotifyAll"},
        RefusalCase{
            "LibraryOfAnotherVersion",
            {"--library", StubLibrary("QUORVANE_HOST_STUB_VERSION_1", QRV_TEST_STUB_VERSION_1)},
            1,
            "interface version 1"}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(HostTest, PortInUseIsExplained) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // A project folder of its own gives the second host a separate state file. With a shared one it
  // would be refused for that reason and never get as far as binding the port.
  ScratchDir other{"quorvane-host-test"};
  ChildProcess second(
      HostCommandFor({"--project", other.Path().string(), "--port", std::to_string(port)}));
  const std::optional<int> code = second.WaitForExit();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second.Stderr().find("bind"), std::string::npos) << second.Stderr();
  EXPECT_NE(second.Stderr().find(std::to_string(port)), std::string::npos) << second.Stderr();
}

// ---------------------------------------------------------------------------------------------
// A second host on the same state file.

enum class FirstHost { Running, Killed, Stopped };

struct SecondHostCase {
  const char* name;
  // What has become of the first host by the time the second one starts.
  FirstHost first;
};
void PrintTo(const SecondHostCase& c, std::ostream* os) { *os << c.name; }

class SecondHostTest : public HostTest, public ::testing::WithParamInterface<SecondHostCase> {};

// The editor never opens one project twice, so a state file whose bridge still answers is
// refused; one left behind by a crash or a stop is taken over.
TEST_P(SecondHostTest, TakesOverOnlyAStateFileNobodyServes) {
  ASSERT_NO_FATAL_FAILURE(StartHost());
  // Kept for the refusal message and for the check that the state file was left alone.
  const int firstPort = port;
  // SIGKILL leaves the state file as it was, still naming a port that nobody serves. SIGTERM lets
  // the host write the stopped form first.
  if (GetParam().first == FirstHost::Killed) host->Signal(SIGKILL);
  if (GetParam().first == FirstHost::Stopped) host->Signal(SIGTERM);
  if (GetParam().first != FirstHost::Running) {
    // Without this wait the first host might still answer on its port and the second would rightly
    // be refused.
    ASSERT_TRUE(host->WaitForExit());
  }

  // The same project means the same state file. No port is given, so the two hosts cannot clash
  // over one.
  ChildProcess second(HostCommandFor({"--project", project.string()}));
  ASSERT_TRUE(second.Started());
  if (GetParam().first != FirstHost::Running) {
    const std::optional<std::string> ready = second.WaitForLine(kReadyPrefix);
    ASSERT_TRUE(ready) << second.Stderr();
    // WaitForLine returns the line without its newline, and the prefix stands at its start, so the
    // digits begin right behind it.
    const int secondPort = std::stoi(ready->substr(std::strlen(kReadyPrefix)));
    // Taking over means that the file names the new port. It may still show the old contents for a
    // moment, hence the wait. Returning afterwards destroys `second`, which kills the running
    // host.
    EXPECT_TRUE(WaitForState(
        stateFile, [&](const json& s) { return s.value("unity_port", 0) == secondPort; }));
    return;
  }
  const std::optional<int> code = second.WaitForExit();
  ASSERT_TRUE(code) << "the second host did not refuse";
  EXPECT_EQ(*code, 1);
  const std::string err = second.Stderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find(EditorPath(stateFile)), std::string::npos) << err;
  // The first half, "ready", is the reason found in the state file; the port shows which bridge
  // has to be stopped.
  EXPECT_NE(err.find("ready on port " + std::to_string(firstPort)), std::string::npos) << err;
  EXPECT_EQ(second.Stdout().find(kReadyPrefix), std::string::npos);
  // The first host keeps its file and its tools.
  const std::optional<json> state = ParseJson(ReadFile(stateFile));
  ASSERT_TRUE(state);
  // The refusal comes before the second host starts its bridge, so the file still belongs to the
  // first.
  EXPECT_EQ(state->value("unity_port", 0), firstPort);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(Ask(*client, "ping"), R"({"success":true,"message":"pong"})");
}

INSTANTIATE_TEST_SUITE_P(FirstHosts, SecondHostTest,
                         ::testing::Values(SecondHostCase{"FirstStillRunning", FirstHost::Running},
                                           SecondHostCase{"FirstKilled", FirstHost::Killed},
                                           SecondHostCase{"FirstStopped", FirstHost::Stopped}),
                         [](const auto& test) { return std::string(test.param.name); });

// A port that accepts connections but never greets (a frozen program, or not a bridge at all)
// does not make the state file live.
TEST_F(HostTest, StateFileNamingASilentPortIsTakenOver) {
  ASSERT_FALSE(temp.Path().empty());
  const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  // Closes the socket also when one of the assertions below leaves the test early. It stays open
  // until the end of the test, so the port keeps accepting connections while the host probes it.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{silent};
  // The port stays 0, which lets the system pick a free one; getsockname below reports which.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(silent, 8), 0);  // the kernel completes connections nobody accepts
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The same folder that StartHost uses. It finds the project already there, with a state file in
  // Library/.
  const fs::path folder = temp.Path() / "Project";
  fs::create_directories(folder / "Library");
  {
    // The enclosing block closes the file, and so writes it out, before the host starts and reads
    // it.
    std::ofstream file(folder / "Library" / "QuorvaneBridge.json");
    // The contents look like those of a running bridge: a real port, "ready" and no reload. The
    // missing greeting is then the one sign that nobody serves it.
    file << json{{"unity_port", ntohs(address.sin_port)},
                 {"project_path", (folder / "Assets").string()},
                 {"reloading", false},
                 {"reason", "ready"},
                 {"last_updated", "2025-03-04T05:06:07.005Z"}}
                .dump(2);
  }
  ASSERT_NO_FATAL_FAILURE(StartHost());
  EXPECT_TRUE(
      WaitForState(stateFile, [&](const json& s) { return s.value("unity_port", 0) == port; }));
}

}  // namespace
}  // namespace quorvane::host::testing
