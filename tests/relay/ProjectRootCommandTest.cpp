// The project root a tool learns from the bridge: named in the greeting and answered by the bridge
// itself, both from the data path of the start.
#include <string>

#include "support/BridgeTest.h"

namespace quorvane::test {
namespace {

// The smallest text the bridge answers itself. It has no request id, so the expected answer has
// none either, and several cases below are built from it by adding or cutting bytes.
const std::string kCommand = R"({"type":"manage_editor","params":{"action":"get_project_root"}})";

// Splices rootJson in as it stands, so the caller passes a finished JSON string with its quotes
// and escapes, such as "\"/home/u/proj\"". The result has to end in the outer closing brace,
// because the request id test cuts off that last character to add a member.
std::string AnswerFor(const std::string& rootJson) {
  return R"({"data":{"data":{"projectRoot":)" + rootJson +
         R"(},"message":"Project root resolved.","success":true},)"
         R"("message":"Command executed successfully","success":true})";
}

// The root a data path names, as a tool sees it: in the greeting and in the bridge's own answer.
struct DataPathCase {
  // Becomes the last part of the GoogleTest test name, so it must be unique within the suite and
  // made of letters and digits, without blanks.
  const char* name;
  std::string dataPath;
  std::string encodedRoot;  // in the greeting; empty: the greeting names no root
  std::string rootJson;     // in the answer; empty: the host answers
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// DataPathCase. Without it a failure would show the struct as raw bytes.
void PrintTo(const DataPathCase& c, std::ostream* os) { *os << c.name; }

class ProjectRootAnswerTest : public BridgeTest,
                              public ::testing::WithParamInterface<DataPathCase> {
 protected:
  // GoogleTest sets the parameter before it constructs the fixture and calls SetUp only
  // afterwards, so the path is in place before SetUp and the test body run.
  ProjectRootAnswerTest() { dataPath = GetParam().dataPath; }
};

// The two expectations are chosen independently, since a root can be fit for the greeting but not
// for the answer: "/bad\xFF/Assets" is greeted as %2Fbad%FF, yet its command goes to the host.
TEST_P(ProjectRootAnswerTest, IsGreetedAndAnsweredNativelyWhenTheRootIsKnown) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  const std::string greeting = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
  if (GetParam().encodedRoot.empty()) {
    // Compared whole, so a PROJECT_ROOT field with an empty value would fail too.
    EXPECT_EQ(client->greeting(), greeting);
  } else {
    EXPECT_EQ(client->greeting(), greeting + " PROJECT_ROOT=" + GetParam().encodedRoot);
  }
  ASSERT_TRUE(client->SendFrame(kCommand));
  if (GetParam().rootJson.empty()) {
    // What AnswerOne returns is compared with the sent text, which shows that the host was given
    // the command unaltered.
    EXPECT_EQ(AnswerOne([](const std::string&) { return "host"; }), kCommand);
    EXPECT_EQ(client->ReadFrame(), "host");
  } else {
    EXPECT_EQ(client->ReadFrame(), AnswerFor(GetParam().rootJson));
    // Looked for only once the answer has been read, so the bridge has already dealt with the
    // command; an answer from the bridge must not leave a copy for the host.
    EXPECT_FALSE(PollCommand(50ms));
  }
}

// The root is the data path without its last folder, with backslashes turned into slashes and
// trailing ones ignored. "C:\Work\My Game\Assets" gives C:/Work/My Game, which the greeting
// percent-encodes as C%3A%2FWork%2FMy%20Game and the answer writes as a JSON string. A root that
// is a bare "/" or a drive keeps its slash: "C:/Assets" gives "C:/". A path with no folder above
// the last one, such as "Assets" or "/", names no root.
INSTANTIATE_TEST_SUITE_P(
    DataPaths, ProjectRootAnswerTest,
    ::testing::Values(
        DataPathCase{"Plain", "/home/user/Game/Assets", "%2Fhome%2Fuser%2FGame",
                     "\"/home/user/Game\""},
        DataPathCase{"TrailingSlashes", "/home/user/Game/Assets///", "%2Fhome%2Fuser%2FGame",
                     "\"/home/user/Game\""},
        DataPathCase{"Backslashes", "C:\\Work\\My Game\\Assets", "C%3A%2FWork%2FMy%20Game",
                     "\"C:/Work/My Game\""},
        DataPathCase{"RootFolder", "/Assets", "%2F", "\"/\""},
        DataPathCase{"EditorForm", "C:/Users/me/Game/Assets", "C%3A%2FUsers%2Fme%2FGame",
                     "\"C:/Users/me/Game\""},
        DataPathCase{"DriveRoot", "C:/Assets", "C%3A%2F", "\"C:/\""},
        DataPathCase{"DriveRootBackslash", "D:\\Assets\\", "D%3A%2F", "\"D:/\""},
        DataPathCase{"Quotes", "/a\"b/Assets", "%2Fa%22b", "\"/a\\\"b\""},
        DataPathCase{"Utf8", "/data/B\xC3\xBChne/Assets", "%2Fdata%2FB%C3%BChne",
                     "\"/data/B\xC3\xBChne\""},
        // Not valid UTF-8, so not writable as JSON: greeted with, but answered by the host.
        DataPathCase{"InvalidUtf8", "/bad\xFF/Assets", "%2Fbad%FF", ""},
        DataPathCase{"NoSlash", "Assets", "", ""}, DataPathCase{"OnlySlash", "/", "", ""},
        DataPathCase{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

class ProjectRootTest : public BridgeTest {
 protected:
  ProjectRootTest() { dataPath = "/home/u/proj/Assets"; }
};

// Sends the root command between two ordinary ones on the same connection, so that the ids of its
// neighbours show whether it used one up.
TEST_F(ProjectRootTest, CarriesTheRequestIdAndUsesNoInternalId) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame("before"));
  ASSERT_TRUE(client->SendFrame(R"({"request_id":"root-1","type":"manage_editor","extra":1,)"
                                R"("params":{"action":"get_project_root","more":true}})"));
  // The request id goes in as the last member: the closing brace is cut off, then the id and a new
  // brace are appended. The command's "extra" and "more" members leave no trace in the answer.
  const std::string expected = AnswerFor("\"/home/u/proj\"");
  EXPECT_EQ(client->ReadFrame(),
            expected.substr(0, expected.size() - 1) + R"(,"request_id":"root-1"})");
  ASSERT_TRUE(client->SendFrame("after"));
  const auto before = PollCommand();
  const auto after = PollCommand();
  ASSERT_TRUE(before && after);
  EXPECT_EQ(after->payload, "after");
  // Had the root command taken an id, the difference would be 2.
  EXPECT_EQ(after->id, before->id + 1) << "the native answer took no request id";
}

// Which texts are the project-root command: exactly its type and action, whatever else the
// object holds; anything that only looks like it goes to the host unchanged.
struct CommandCase {
  const char* name;
  std::string text;
  // True when the bridge must answer, false when the host must receive the text byte for byte.
  bool native;
};
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Takes the fixed data path from ProjectRootTest, so a root is known in each case and only the
// command's text decides who answers. WithParamInterface adds GetParam without bringing in a
// second test base class.
class ProjectRootCommandTextTest : public ProjectRootTest,
                                   public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ProjectRootCommandTextTest, IsAnsweredByTheBridgeOnlyWhenItIsTheCommand) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(client->SendFrame(GetParam().text));
  if (GetParam().native) {
    const auto answer = client->ReadFrame();
    ASSERT_TRUE(answer);
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    // The full answer is compared in the other tests.
    EXPECT_EQ(answer->rfind(R"({"data":{"data":{"projectRoot":"/home/u/proj"},)", 0), 0u)
        << *answer;
    EXPECT_FALSE(PollCommand(50ms));
  } else {
    EXPECT_EQ(AnswerOne([](const std::string&) { return "host"; }), GetParam().text);
    EXPECT_EQ(client->ReadFrame(), "host");
  }
}

// The near misses each break one condition: letter case, a blank inside the action, params of the
// wrong kind, or the action one level too high or too deep. ExtraMembers holds decoy "action"
// members in other objects, which must not count. NulByteAfter gives its length of 2 explicitly,
// as a string made from the bare literal would end at the NUL and equal the exact command.
INSTANTIATE_TEST_SUITE_P(
    Commands, ProjectRootCommandTextTest,
    ::testing::Values(
        CommandCase{"Exact", kCommand, true},
        CommandCase{"ExtraMembers",
                    R"({"type":"manage_editor","x":[{"action":1}],)"
                    R"("params":{"a":{"action":"no"},"action":"get_project_root","b":2}})",
                    true},
        CommandCase{"TypeCase",
                    R"({"type":"Manage_editor","params":{"action":"get_project_root"}})", false},
        CommandCase{"ActionLeadingBlank",
                    R"({"type":"manage_editor","params":{"action":" get_project_root"}})", false},
        CommandCase{"ParamsString", R"({"type":"manage_editor","params":"get_project_root"})",
                    false},
        CommandCase{"ParamsMissing", R"({"type":"manage_editor","action":"get_project_root"})",
                    false},
        CommandCase{"ParamsArray",
                    R"({"type":"manage_editor","params":[{"action":"get_project_root"}]})", false},
        CommandCase{"ActionNested",
                    R"({"type":"manage_editor","params":{"x":{"action":"get_project_root"}}})",
                    false},
        CommandCase{"TypeOnly", R"({"type":"manage_editor"})", false},
        // A later duplicate member replaces the earlier one, as in a parsed document.
        CommandCase{"LaterParamsReplaces",
                    R"({"type":"manage_editor","params":{"action":"get_project_root"},"params":1})",
                    false},
        CommandCase{"LaterTypeReplaces",
                    R"({"type":"manage_editor","params":{"action":"get_project_root"},"type":2})",
                    false},
        CommandCase{
            "LaterActionReplaces",
            R"({"type":"manage_editor","params":{"action":"get_project_root","action":{}}})",
            false},
        CommandCase{"TrailingText", kCommand + " x", false},
        CommandCase{"Truncated", kCommand.substr(0, kCommand.size() - 1), false},
        CommandCase{"NulByteAfter", kCommand + std::string("\0{", 2), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProjectRootTest, IsAnsweredWhilePaused) {
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  QRV_PauseManagedCommandProcessing();
  // Blanks before the object and a newline after it still leave it the command, unlike the " x" of
  // TrailingText.
  ASSERT_TRUE(client->SendFrame("  " + kCommand + "\n"));
  EXPECT_EQ(client->ReadFrame(), AnswerFor("\"/home/u/proj\""));
  QRV_ResumeManagedCommandProcessing();
  // Polled after the resume, so that finding nothing cannot be put down to the pause.
  EXPECT_FALSE(PollCommand(50ms));
}

}  // namespace
}  // namespace quorvane::test
