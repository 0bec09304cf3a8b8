// The facts read from a request in one streaming pass, compared with what a parsed document says.
// Which of these texts are the project-root command is checked over a socket, in
// ProjectRootCommandTest.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "relay/CommandScan.h"

namespace quorvane {
namespace {

// Checks the streaming scan of a request against an independent reading of the same text. Each
// named case is scanned and also parsed by nlohmann::json, and the two must agree on whether the
// text is an object and on which members count as present. Two further tests state their expected
// results directly, for a text containing a NUL byte and for extreme nesting.
struct ScanCase {
  const char* name;
  std::string text;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class ScanCommandTest : public ::testing::TestWithParam<ScanCase> {};

// The streaming scan must agree with a parsed document on every fact it reports.
TEST_P(ScanCommandTest, AgreesWithTheParsedDocument) {
  const CommandFacts facts = ScanCommand(GetParam().text);
  // The false turns exceptions off, so malformed text comes back as a discarded value.
  const nlohmann::json parsed = nlohmann::json::parse(GetParam().text, nullptr, false);
  // A fault anywhere must void facts already read. In LeadingZero the id "r" is complete before
  // the bad 01 is reached, yet no id may be reported.
  if (parsed.is_discarded()) {
    EXPECT_FALSE(facts.isObject);
    EXPECT_FALSE(facts.requestId);
    return;
  }
  EXPECT_EQ(facts.isObject, parsed.is_object());
  if (!parsed.is_object()) return;
  const auto id = parsed.find("request_id");
  // A member of the wrong type counts as absent: a request_id of 7 gives no id.
  EXPECT_EQ(facts.requestId.has_value(), id != parsed.end() && id->is_string());
  if (facts.requestId) {
    // Compares decoded text, so escapes in both key and value must be resolved by the scan as the
    // parser does.
    EXPECT_EQ(*facts.requestId, id->get<std::string>());
  }
  const auto type = parsed.find("type");
  // For type and action only presence is compared, not the text itself.
  EXPECT_EQ(facts.type.has_value(), type != parsed.end() && type->is_string());
  const auto params = parsed.find("params");
  EXPECT_EQ(facts.paramsIsObject, params != parsed.end() && params->is_object());
  if (facts.paramsIsObject) {
    const auto action = params->find("action");
    // Only a direct member of params counts; in ActionNested the action sits one level deeper and
    // must not be found.
    EXPECT_EQ(facts.action.has_value(), action != params->end() && action->is_string());
  }
}

// With duplicate keys the parser keeps the last value, so the Later cases need the scan to drop
// what it read earlier: a string type followed by "type":2 ends as no type. The case names become
// test names, so they must be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Commands, ScanCommandTest,
    ::testing::Values(
        ScanCase{"ProjectRoot",
                 R"({"type":"manage_editor","params":{"action":"get_project_root"}})"},
        ScanCase{"ExtraMembers",
                 R"({"request_id":"r","type":"manage_editor","x":[{"action":1}],)"
                 R"("params":{"a":{"action":"no"},"action":"get_project_root","b":2}})"},
        ScanCase{"TypeCase", R"({"type":"Manage_Editor","params":{"action":"get_project_root"}})"},
        ScanCase{"ActionLeadingBlank",
                 R"({"type":"manage_editor","params":{"action":" get_project_root"}})"},
        ScanCase{"ParamsString", R"({"type":"manage_editor","params":"get_project_root"})"},
        ScanCase{"ParamsMissing", R"({"type":"manage_editor","action":"get_project_root"})"},
        ScanCase{"ParamsArray",
                 R"({"type":"manage_editor","params":[{"action":"get_project_root"}]})"},
        ScanCase{"ActionNested",
                 R"({"type":"manage_editor","params":{"x":{"action":"get_project_root"}}})"},
        ScanCase{"LaterParamsReplaces",
                 R"({"type":"manage_editor","params":{"action":"get_project_root"},"params":1})"},
        ScanCase{"LaterTypeReplaces",
                 R"({"type":"manage_editor","params":{"action":"get_project_root"},"type":2})"},
        ScanCase{"LaterActionReplaces",
                 R"({"type":"manage_editor","params":{"action":"get_project_root","action":{}}})"},
        ScanCase{"TrailingText",
                 R"({"type":"manage_editor","params":{"action":"get_project_root"}} x)"},
        ScanCase{"Truncated", R"({"type":"manage_editor","params":{"action":"get_project_root")"},
        ScanCase{"NotAnObject", R"(["type","manage_editor"])"},
        ScanCase{"Scalar", "\"manage_editor\""}, ScanCase{"NumberRequestId", R"({"request_id":7})"},
        ScanCase{"InvalidUtf8", "{\"request_id\":\"\xFF\"}"}, ScanCase{"Empty", ""},
        ScanCase{"EscapedKeysAndValues",
                 R"({"request\u005fid":"a\"b\\c\/d\n\u0001\u00e9\ud83d\ude00","t\u0079pe":"x"})"},
        ScanCase{"LoneSurrogate", R"({"request_id":"\ud83d"})"},
        ScanCase{"NumberOutOfRange", R"({"request_id":"r","n":1e400})"},
        ScanCase{
            "NumbersAndLiterals",
            " {\"n\":[-0,1.5e-3,12345678901234567890123,true,false,null],\"request_id\":\"r\"}\t"},
        ScanCase{"BadEscape", R"({"request_id":"\x"})"},
        ScanCase{"LeadingZero", R"({"request_id":"r","n":01})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScanCommand, ANulByteMeansTheTextIsNotJson) {
  // The explicit length 2 keeps the NUL and the brace after it. The parser takes a NUL byte for
  // the end of input and would accept this text, so this case would not agree in the table above.
  const std::string text =
      std::string(
          R"({"request_id":"r","type":"manage_editor","params":{"action":"get_project_root"}})") +
      std::string("\0{", 2);
  const CommandFacts facts = ScanCommand(text);
  EXPECT_FALSE(facts.isObject);
  EXPECT_FALSE(facts.requestId);
}

TEST(ScanCommand, DeepNestingNeedsNoDeepStack) {
  // One million nested arrays would exhaust the stack of a scan that recursed once per level.
  const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
  EXPECT_FALSE(ScanCommand(deep).isObject);
  // The first check would also pass if the scan gave up early. This one would not: an id is
  // reported only for a text that is valid to its end, so all levels must have been read.
  EXPECT_TRUE(ScanCommand("{\"request_id\":\"r\",\"d\":" + deep + "}").requestId);
}

}  // namespace
}  // namespace quorvane
