// Writing the tool's request id into responses.
#include <gtest/gtest.h>

#include <string>

#include "relay/RequestId.h"

namespace quorvane {
namespace {

struct InjectCase {
  const char* name;
  std::string payload;
  std::string clientRequestId;
  std::string result;
};
void PrintTo(const InjectCase& c, std::ostream* os) { *os << c.name; }

class InjectRequestIdTest : public ::testing::TestWithParam<InjectCase> {};

TEST_P(InjectRequestIdTest, RewritesOnlyJsonObjects) {
  EXPECT_EQ(InjectRequestId(GetParam().payload, GetParam().clientRequestId), GetParam().result);
}

const std::string kDeep = std::string(kMaxInjectDepth, '[') + std::string(kMaxInjectDepth, ']');

INSTANTIATE_TEST_SUITE_P(
    Payloads, InjectRequestIdTest,
    ::testing::Values(
        InjectCase{"Appended", R"({"success":true,"message":"ok"})", "abc",
                   R"({"success":true,"message":"ok","request_id":"abc"})"},
        InjectCase{"ReplacedInPlaceWhateverItsType", R"({ "request_id" : 7, "a" : [ 1, 2 ] })",
                   "abc", R"({"request_id":"abc","a":[1,2]})"},
        InjectCase{"Array", "[1,2]", "abc", "[1,2]"},
        InjectCase{"TwoValues", R"({"a":1} {"b":2})", "abc", R"({"a":1} {"b":2})"},
        InjectCase{"NotJson", "plain text", "abc", "plain text"},
        InjectCase{"EmptyIdLeavesObjectsAlone", R"({ "a" : 1.50 })", "", R"({ "a" : 1.50 })"},
        InjectCase{"NumbersInLibraryForm", R"({"f":1.50,"e":1E2})", "i",
                   R"({"f":1.5,"e":100.0,"request_id":"i"})"},
        InjectCase{"EscapedId", R"({})", "q\"b\\c\n\x01", R"({"request_id":"q\"b\\c\n\u0001"})"},
        InjectCase{"NonAsciiKeptAsUtf8", "{\"s\":\"\xC3\xBC\"}", "\xE2\x82\xAC",
                   "{\"s\":\"\xC3\xBC\",\"request_id\":\"\xE2\x82\xAC\"}"},
        InjectCase{"InvalidUtf8Unchanged", "{\"s\":\"\\ud800\"}", "x", "{\"s\":\"\\ud800\"}"},
        InjectCase{"CaseSensitiveName", R"({"Request_Id":"k"})", "x",
                   R"({"Request_Id":"k","request_id":"x"})"},
        InjectCase{"CommentsAreNotJson", R"({"a":1} // no)", "x", R"({"a":1} // no)"},
        InjectCase{"AtTheDepthLimit", "{\"d\":" + kDeep.substr(1, kDeep.size() - 2) + "}", "x",
                   "{\"d\":" + kDeep.substr(1, kDeep.size() - 2) + ",\"request_id\":\"x\"}"},
        InjectCase{"BeyondTheDepthLimit", "{\"d\":" + kDeep + "}", "x", "{\"d\":" + kDeep + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InjectRequestId, ANulByteMeansTheResponseIsNotJson) {
  const std::string response("{\"a\":1}\0binary tail", 20);
  EXPECT_EQ(InjectRequestId(response, "x"), response);
}

TEST(InjectRequestId, BracketsInsideStringsDoNotCountAsNesting) {
  const std::string text = "{\"s\":\"" + std::string(2000, '[') + "\\\"\"}";
  EXPECT_EQ(InjectRequestId(text, "x"),
            "{\"s\":\"" + std::string(2000, '[') + "\\\"\",\"request_id\":\"x\"}");
}

}  // namespace
}  // namespace quorvane
