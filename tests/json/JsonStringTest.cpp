// The one set of rules for JSON strings written by hand: what is common to every style, the two
// points on which the styles differ, and where a strict style refuses the text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/JsonString.h"

namespace quorvane {
namespace {

constexpr JsonStringStyle kLongControlEscapes{false, true};

struct StyleCase {
  const char* name;
  std::string text;
  JsonStringStyle style;
  std::optional<std::string> written;  // empty: refused
};
void PrintTo(const StyleCase& c, std::ostream* os) { *os << c.name; }

class JsonStringStyleTest : public ::testing::TestWithParam<StyleCase> {};

TEST_P(JsonStringStyleTest, WritesTheseBytes) {
  std::string out = "prefix:";
  const bool written = AppendJsonString(out, GetParam().text, GetParam().style);
  ASSERT_EQ(written, GetParam().written.has_value());
  if (written) {
    EXPECT_EQ(out, "prefix:" + *GetParam().written);
  }
}

const std::string kCommon = "a\"b\\c/\n\r\t\x01\x1f\x7f \xC3\xA9\xF0\x9F\x98\x80";
const std::string kCommonWritten =
    "\"a\\\"b\\\\c/\\n\\r\\t\\u0001\\u001f\x7f \xC3\xA9\xF0\x9F\x98\x80\"";

INSTANTIATE_TEST_SUITE_P(
    Styles, JsonStringStyleTest,
    ::testing::Values(
        StyleCase{"CommonStrict", kCommon, kStrictJsonStyle, kCommonWritten},
        StyleCase{"CommonReplacing", kCommon, kReplacingJsonStyle, kCommonWritten},
        StyleCase{"CommonLongControlEscapes", kCommon, kLongControlEscapes, kCommonWritten},
        StyleCase{"NulByte", std::string("<\0>", 3), kStrictJsonStyle, R"("<\u0000>")"},
        StyleCase{"ShortBackspaceAndFormFeed", "\b\f", kStrictJsonStyle, R"("\b\f")"},
        StyleCase{"LongBackspaceAndFormFeed", "\b\f", kLongControlEscapes, R"("\u0008\u000c")"},
        StyleCase{"StrictRefusesBadUtf8", "ok\xFF", kStrictJsonStyle, std::nullopt},
        StyleCase{"StrictRefusesCutOffUtf8", "ok\xE2\x82", kStrictJsonStyle, std::nullopt},
        StyleCase{"StrictRefusesEncodedSurrogate", "\xED\xA0\x80", kStrictJsonStyle, std::nullopt},
        // One U+FFFD for the longest start of a character, one for each byte that starts none.
        StyleCase{"ReplacesBadRuns", "<\xE2\x82z\xC0\xAF\xF0\x9F\x98>", kReplacingJsonStyle,
                  "\"<\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD>\""},
        StyleCase{"Empty", "", kStrictJsonStyle, "\"\""}),
    [](const auto& info) { return std::string(info.param.name); });

// The styles named after the JSON library's writer write what it writes, for every byte value.
TEST(JsonString, LibraryStylesMatchTheLibrarysWriter) {
  for (int byte = 0; byte < 256; ++byte) {
    const std::string text = "<" + std::string(1, static_cast<char>(byte)) + ">";
    std::string replacing;
    ASSERT_TRUE(AppendJsonString(replacing, text, kReplacingJsonStyle));
    EXPECT_EQ(replacing,
              nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
        << "byte " << byte;
    std::string strict;
    if (AppendJsonString(strict, text, kStrictJsonStyle)) {
      EXPECT_EQ(strict, nlohmann::json(text).dump()) << "byte " << byte;
    } else {
      EXPECT_THROW(static_cast<void>(nlohmann::json(text).dump()), nlohmann::json::exception)
          << "byte " << byte;
    }
  }
}

}  // namespace
}  // namespace quorvane
