// Writing the tool's request id into responses: exact bytes for the rules that matter most, and
// agreement with the document-based reference on tricky and on generated texts.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "relay/RequestId.h"
#include "support/ReferenceInjection.h"

namespace quorvane {
namespace {

// Reserving the full length first keeps the 100000-fold texts below from being reallocated as they
// grow. A count of zero gives an empty string.
std::string Repeat(std::string_view piece, size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// The id `payload` gets, checked against what the reference makes of it. `TryInjectRequestId`
// may only report false where the reference leaves the payload as it is.
void ExpectAgreesWithReference(const std::string& payload, const std::string& id) {
  const std::string expected = testing::ReferenceInjectRequestId(payload, id);
  // Starts out non-empty, so a `TryInjectRequestId` that appended to the output instead of
  // replacing its content would fail the comparison.
  std::string out = "left over";
  // Both answers are checked. On true the output must equal the reference byte for byte; on false
  // the reference must have returned the payload itself. Returning true with an output equal to
  // the payload is allowed too, as long as the reference agrees.
  if (TryInjectRequestId(payload, id, out)) {
    EXPECT_EQ(out, expected) << "payload: " << payload << "\nid: " << id;
  } else {
    EXPECT_EQ(expected, payload) << "left unchanged: " << payload << "\nid: " << id;
  }
  // Runs whichever way the first call went, so the result of the plain function is also compared
  // where `TryInjectRequestId` reports false.
  EXPECT_EQ(InjectRequestId(payload, id), expected);
}

// {"k0":0,"k1":1,...}, the keys counting modulo `distinctKeys`.
std::string WideObject(size_t members, size_t distinctKeys) {
  // `WideObject(3, 2)` gives {"k0":0,"k1":1,"k0":2}: keys wrap round while the values keep
  // counting, so the value shows which occurrence of a key survived. No members give {}.
  // `distinctKeys` must not be zero when there are members, as it is the divisor.
  std::string text = "{";
  for (size_t i = 0; i < members; ++i) {
    text += (i ? ",\"k" : "\"k") + std::to_string(i % distinctKeys) + "\":" + std::to_string(i);
  }
  return text + "}";
}

// One payload and id with the exact bytes expected back. `name` becomes part of the test's name,
// so it must be unique within the suite and hold only letters, digits and underscores.
struct ExactCase {
  const char* name;
  std::string payload;
  std::string clientRequestId;
  std::string result;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// output would carry a dump of the case, and some payloads here run to hundreds of thousands of
// bytes.
void PrintTo(const ExactCase& c, std::ostream* os) { *os << c.name; }

// A fixture takes one parameter type, which is why the comparisons with the reference further down
// have a fixture of their own.
class InjectRequestIdTest : public ::testing::TestWithParam<ExactCase> {};

TEST_P(InjectRequestIdTest, WritesExactBytes) {
  EXPECT_EQ(InjectRequestId(GetParam().payload, GetParam().clientRequestId), GetParam().result);
}

// Large enough that the check for repeated keys goes by buckets; the last member repeats the
// first key.
const std::string kLarge = WideObject(20000, 20000);
// Member 20000 gets the key 20000 % 20000 = 0, so the text ends with "k0":20000 while it starts
// with "k0":0.
const std::string kLargeRepeating = WideObject(20001, 20000);
// A 401-digit integer, far above the largest double (about 1.8e308), so its digits survive only if
// it is never turned into floating point.
const std::string kBig = "1" + std::string(400, '7');
// Nested 100000 levels deep. Code that called itself once for each level could run out of stack on
// this text and on the two below.
const std::string kDeepArrays = std::string(100000, '[') + std::string(100000, ']');
// Opens 100000 objects, puts 1 as the innermost value and closes them all again. The cases that
// use it cut off the final brace to write the id into the outermost object.
const std::string kDeepObjects = Repeat(R"({"a":)", 100000) + "1" + std::string(100000, '}');
// Each level repeats its key, the second time with the next level as the value.
const std::string kDeepRepeats = Repeat(R"({"a":1,"a":)", 100000) + "1" + std::string(100000, '}');

// Some results are cut out of the big inputs. `kLarge` begins with {"k0":0, which is seven bytes
// before the comma, so `substr(7, size - 8)` is everything from that comma up to, but without, the
// closing brace. Putting {"k0":20000 in front gives the repeated key its first place and its last
// value. `kDeepRepeats` collapses to one member per level, and 99999 braces close the inner levels
// before the id goes into the outermost. Texts with a NUL byte are given with their length, since
// a plain literal would end at it.
INSTANTIATE_TEST_SUITE_P(
    Payloads, InjectRequestIdTest,
    ::testing::Values(
        ExactCase{"Appended", R"({"success":true,"message":"ok"})", "abc",
                  R"({"success":true,"message":"ok","request_id":"abc"})"},
        ExactCase{"ReplacedInPlaceWhateverItsType", R"({ "request_id" : 7, "a" : [ 1, 2 ] })",
                  "abc", R"({"request_id":"abc","a":[1,2]})"},
        ExactCase{"Array", "[1,2]", "abc", "[1,2]"},
        ExactCase{"TwoValues", R"({"a":1} {"b":2})", "abc", R"({"a":1} {"b":2})"},
        ExactCase{"NotJson", "plain text", "abc", "plain text"},
        ExactCase{"EmptyIdLeavesObjectsAlone", R"({ "a" : 1.50 })", "", R"({ "a" : 1.50 })"},
        ExactCase{"NumbersInLibraryForm", R"({"f":1.50,"e":1E2,"z":-0,"m":-0.0})", "i",
                  R"({"f":1.5,"e":100.0,"z":0,"m":-0.0,"request_id":"i"})"},
        ExactCase{"EscapedId", R"({})", "q\"b\\c\n\x01", R"({"request_id":"q\"b\\c\n\u0001"})"},
        ExactCase{"IdWithEveryKindOfCharacter", R"({})",
                  "\b\f\r\t\x1f\x7f/\xC3\xA9\xF0\x9F\x98\x80",
                  "{\"request_id\":\"\\b\\f\\r\\t\\u001f\x7f/\xC3\xA9\xF0\x9F\x98\x80\"}"},
        ExactCase{"IdWithCutOffUtf8Unchanged", R"({"a":1})", "ok\xE2\x82", R"({"a":1})"},
        ExactCase{"NonAsciiKeptAsUtf8", "{\"s\":\"\xC3\xBC\\u00e9\"}", "\xE2\x82\xAC",
                  "{\"s\":\"\xC3\xBC\xC3\xA9\",\"request_id\":\"\xE2\x82\xAC\"}"},
        ExactCase{"LoneSurrogateUnchanged", "{\"s\":\"\\ud800\"}", "x", "{\"s\":\"\\ud800\"}"},
        ExactCase{"IdNotUtf8Unchanged", R"({"a":1})", "\xFF", R"({"a":1})"},
        ExactCase{"CaseSensitiveName", R"({"Request_Id":"k"})", "x",
                  R"({"Request_Id":"k","request_id":"x"})"},
        ExactCase{"ByteOrderMarkDropped", "\xEF\xBB\xBF{\"a\":1}", "x",
                  R"({"a":1,"request_id":"x"})"},
        ExactCase{"CommentsAreNotJson", R"({"a":1} // no)", "x", R"({"a":1} // no)"},
        ExactCase{"NulByteUnchanged", std::string("{\"a\":1}\0binary tail", 20), "x",
                  std::string("{\"a\":1}\0binary tail", 20)},
        ExactCase{"BracketsInsideStrings", "{\"s\":\"" + std::string(2000, '[') + "\\\"\"}", "x",
                  "{\"s\":\"" + std::string(2000, '[') + "\\\"\",\"request_id\":\"x\"}"},
        ExactCase{"LargeObject", kLarge, "x",
                  kLarge.substr(0, kLarge.size() - 1) + ",\"request_id\":\"x\"}"},
        ExactCase{"LargeObjectRepeatingItsFirstKeyLast", kLargeRepeating, "x",
                  "{\"k0\":20000" + kLarge.substr(7, kLarge.size() - 8) + ",\"request_id\":\"x\"}"},
        ExactCase{"RepeatedKeyFirstPlaceLastValue", R"({"a":1,"b":{"c":1,"c":[2]},"a":3})", "x",
                  R"({"a":3,"b":{"c":[2]},"request_id":"x"})"},
        // Integers beyond 64 bits keep their digits; the ones inside are written as they stand.
        ExactCase{"TwoToThe64", R"({"a":18446744073709551616})", "x",
                  R"({"a":18446744073709551616,"request_id":"x"})"},
        ExactCase{"TwoToThe70", R"({"a":[1180591620717411303424, -1180591620717411303424]})", "x",
                  R"({"a":[1180591620717411303424,-1180591620717411303424],"request_id":"x"})"},
        ExactCase{
            "64BitEdges",
            R"({"u":18446744073709551615,"i":-9223372036854775808,"o":-9223372036854775809})", "x",
            R"({"u":18446744073709551615,"i":-9223372036854775808,"o":-9223372036854775809,"request_id":"x"})"},
        ExactCase{"BeyondADouble", "{\"a\":" + kBig + "}", "x",
                  "{\"a\":" + kBig + ",\"request_id\":\"x\"}"},
        ExactCase{"FloatBeyondADoubleUnchanged", R"({"a":1e400})", "x", R"({"a":1e400})"},
        ExactCase{"DeepArrays", "{\"d\":" + kDeepArrays + "}", "x",
                  "{\"d\":" + kDeepArrays + ",\"request_id\":\"x\"}"},
        ExactCase{"DeepObjects", kDeepObjects, "x",
                  kDeepObjects.substr(0, kDeepObjects.size() - 1) + ",\"request_id\":\"x\"}"},
        ExactCase{
            "DeepRepeatedKeys", kDeepRepeats, "x",
            Repeat(R"({"a":)", 100000) + "1" + std::string(99999, '}') + ",\"request_id\":\"x\"}"},
        ExactCase{"DeepButUnclosed", "{\"d\":" + std::string(100000, '['), "x",
                  "{\"d\":" + std::string(100000, '[')}),
    [](const auto& info) { return std::string(info.param.name); });

struct DifferentialCase {
  const char* name;
  std::string payload;
};
// Keeps the payload out of the test output here too; a failing comparison prints payload and id
// itself.
void PrintTo(const DifferentialCase& c, std::ostream* os) { *os << c.name; }

class InjectRequestIdMatchesReference : public ::testing::TestWithParam<DifferentialCase> {};

// Each payload runs against ids that need no escaping, need escaping, are multi-byte UTF-8, equal
// the member's own name, are invalid UTF-8 (an overlong NUL), contain a NUL byte, and are empty.
// The NUL one is built with an explicit length of 3, or it would shrink to "n".
TEST_P(InjectRequestIdMatchesReference, ForEveryId) {
  for (const std::string& id :
       std::vector<std::string>{"abc", "q\"b\\c\n\x01\x1f\x7f/", "\xE2\x82\xAC\xF0\x9F\x98\x80",
                                "request_id", "\xC0\x80", std::string("n\0l", 3), ""}) {
    ExpectAgreesWithReference(GetParam().payload, id);
  }
}

// No expected text is written down here; the reference supplies it, so a new case needs only a
// name and a payload. Several sit right at a boundary. `WideObject(5000, 3001)` repeats k0 to
// k1998 and leaves k1999 to k3000 single. 2e-324 rounds to zero, while 3e-324 rounds up to the
// smallest subnormal double. 1.7976931348623157e308 is the largest double, and the same number
// ending in 9 overflows. In `LongFraction` the digits alone, 5e-331, would vanish, but with the
// exponent e10 the value is 5e-321, which a double can still hold.
INSTANTIATE_TEST_SUITE_P(
    Tricky, InjectRequestIdMatchesReference,
    ::testing::Values(
        DifferentialCase{"Empty", "{}"},
        DifferentialCase{"WhiteSpaceEverywhere",
                         " \t\n\r{ \"a\" :\n[ 1 ,\t2 ] , \"b\" : { } ,\"c\":[ ]}\r\n "},
        DifferentialCase{"WideObject", WideObject(5000, 5000)},
        DifferentialCase{"WideObjectRepeatingKeys", WideObject(5000, 3001)},
        DifferentialCase{
            "RepeatsAtSeveralDepths",
            R"({"o":{"x":1,"y":2,"x":{"z":[1,{"q":1,"q":2}]}},"l":[{"k":1,"k":2},{"k":3}],"o":{"x":0,"x":1}})"},
        DifferentialCase{"RepeatedRequestId", R"({"request_id":1,"a":2,"request_id":{"b":3}})"},
        DifferentialCase{"RepeatedRequestIdAndOthers",
                         R"({"a":0,"request_id":1,"a":2,"a":{"a":4,"a":5},"request_id":3})"},
        DifferentialCase{"RequestIdSpelledWithEscapes", R"({"request\u005fid":5,"a":1})"},
        DifferentialCase{"RequestIdOnlyAtTheTop", R"({"o":{"request_id":1,"request_id":2}})"},
        DifferentialCase{"SameKeySpelledTwoWays", R"({"\u0061":1,"a":2,"\/":3,"/":4})"},
        DifferentialCase{
            "EveryEscape",
            R"({"s\n":"\"\\\/\b\f\n\r\t\u0000\u0001\u001f\u0020\u007f\u0080\u00e9\u20AC\uffff\u0041\u005C\u0022\u002F\u0008"})"},
        DifferentialCase{"SurrogatePairs", R"({"s":"\ud83d\ude00\uD834\uDD1E","\udbff\udfff":1})"},
        DifferentialCase{"LoneHighSurrogate", R"({"s":"\ud83d"})"},
        DifferentialCase{"HighSurrogateThenOther", R"({"s":"\ud83d\u0041"})"},
        DifferentialCase{"HighSurrogateThenText", R"({"s":"\ud83dxxxxxx"})"},
        DifferentialCase{"LoneLowSurrogate", R"({"s":"\ude00"})"},
        DifferentialCase{"RawUtf8",
                         "{\"\xC3\xA9\":\"\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\x7F\"}"},
        DifferentialCase{"OverlongUtf8", "{\"s\":\"\xC0\x80\"}"},
        DifferentialCase{"EncodedSurrogate", "{\"s\":\"\xED\xA0\x80\"}"},
        DifferentialCase{"BeyondUnicode", "{\"s\":\"\xF4\x90\x80\x80\"}"},
        DifferentialCase{"TruncatedUtf8", "{\"s\":\"\xE2\x82\"}"},
        DifferentialCase{"LoneContinuationByte", "{\"s\":\"\x80\"}"},
        DifferentialCase{"InvalidUtf8InKey", "{\"\xFF\":1}"},
        DifferentialCase{"InvalidUtf8OutsideStrings", "{\"a\":1\xC3\xA9}"},
        DifferentialCase{"RawControlCharacter", "{\"s\":\"a\tb\"}"},
        DifferentialCase{"BadEscapes", R"({"s":"\x"})"},
        DifferentialCase{"ShortUnicodeEscape", R"({"s":"\u12"})"},
        DifferentialCase{"UpperCaseU", R"({"s":"\U0041"})"},
        DifferentialCase{
            "NumberForms",
            R"({"n":[0,-0,-0.0,0.0,1.0,1e5,1E-7,1e+5,1.5E+300,1e308,1.7976931348623157e308,1e-400,-1e-400,4.9e-324,2e-324,3e-324,123.456e-789,0.1,100,1e22,1e21,1e-5,1.23456789012345678901234567890,0.30000000000000004,-5e-324,9007199254740993,1.5e0005,0e0,-0e-0]})"},
        DifferentialCase{"LongMantissa", "{\"n\":1." + std::string(800, '0') + "1}"},
        DifferentialCase{"LongFraction", "{\"n\":0." + std::string(330, '0') + "5e10}"},
        DifferentialCase{"HugeExponent", R"({"n":1e99999999999999999999})"},
        DifferentialCase{"HugeNegativeExponent", R"({"n":1e-99999999999999999999})"},
        DifferentialCase{"DoubleOverflow", R"({"n":1.7976931348623159e308})"},
        DifferentialCase{"NegativeOverflow", R"({"n":-1e400})"},
        DifferentialCase{
            "IntegerEdges",
            R"({"n":[18446744073709551615,18446744073709551616,9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,-18446744073709551616]})"},
        DifferentialCase{"IntegersBeyondADouble", "{\"n\":[" + kBig + ",-" + kBig + "]}"},
        DifferentialCase{"LeadingZero", R"({"n":01})"},
        DifferentialCase{"NegativeLeadingZero", R"({"n":-01})"},
        DifferentialCase{"DotWithoutDigits", R"({"n":1.})"},
        DifferentialCase{"DotFirst", R"({"n":.5})"}, DifferentialCase{"PlusSign", R"({"n":+1})"},
        DifferentialCase{"MinusAlone", R"({"n":-})"},
        DifferentialCase{"ExponentWithoutDigits", R"({"n":1e+})"},
        DifferentialCase{"Hex", R"({"n":0x10})"}, DifferentialCase{"NotANumber", R"({"n":NaN})"},
        DifferentialCase{"Literals", R"({"t":true,"f":false,"n":null})"},
        DifferentialCase{"BrokenLiteral", R"({"t":tru})"},
        DifferentialCase{"CapitalLiteral", R"({"t":True})"},
        DifferentialCase{"TrailingGarbage", R"({"a":1}x)"},
        DifferentialCase{"TrailingComma", R"({"a":1},)"},
        DifferentialCase{"ExtraClose", R"({"a":1}})"},
        DifferentialCase{"TrailingNul", std::string("{\"a\":1}\0", 8)},
        DifferentialCase{"NulInString", std::string("{\"a\":\"\0\"}", 9)},
        DifferentialCase{"ByteOrderMark", "\xEF\xBB\xBF{\"a\":1}"},
        DifferentialCase{"ByteOrderMarkThenWhiteSpace", "\xEF\xBB\xBF \r\n{\"a\":1,\"a\":2} "},
        DifferentialCase{"ByteOrderMarkAfterWhiteSpace", " \xEF\xBB\xBF{\"a\":1}"},
        DifferentialCase{"TwoByteOrderMarks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}"},
        DifferentialCase{"CutByteOrderMark", "\xEF\xBB{\"a\":1}"},
        DifferentialCase{"ByteOrderMarkAlone", "\xEF\xBB\xBF"},
        DifferentialCase{"ByteOrderMarkBeforeAnArray", "\xEF\xBB\xBF[1]"},
        DifferentialCase{"MemberWithoutValue", R"({"a":})"},
        DifferentialCase{"CommaBeforeClose", R"({"a":1,})"},
        DifferentialCase{"ArrayCommaBeforeClose", R"({"a":[1,]})"},
        DifferentialCase{"OnlyComma", R"({,})"}, DifferentialCase{"NumberAsKey", R"({1:2})"},
        DifferentialCase{"BigIntegerAsKey", R"({123456789012345678901234567890:2})"},
        DifferentialCase{"Unterminated", R"({"a":[1,{"b")"},
        DifferentialCase{"UnterminatedString", R"({"a":"abc)"},
        DifferentialCase{"TopLevelArray", R"([{"a":1}])"},
        DifferentialCase{"TopLevelString", R"("{}")"}, DifferentialCase{"OnlyWhiteSpace", " \n"},
        DifferentialCase{"Nothing", ""},
        DifferentialCase{"VerticalTabIsNotWhiteSpace", "\v{\"a\":1}"},
        DifferentialCase{"DeeperThanTheOldLimit", "{\"d\":" + std::string(3000, '[') +
                                                      "{\"a\":1,\"a\":2}" + std::string(3000, ']') +
                                                      "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Random JSON texts: keys from a small set (so they repeat), strings with every kind of escape
// and character, numbers of every form, white space anywhere.
class RandomJson {
 public:
  // A given seed yields the same texts on each run, so a failure can be repeated. `std::mt19937`
  // has a sequence fixed by the standard, but `std::uniform_int_distribution` does not, so another
  // standard library may produce other texts from the same seed.
  explicit RandomJson(uint32_t seed) : random(seed) {}

  // Builds the text in the shared `text` member, which the private writers append to, and returns
  // a copy. It must be cleared first, or the previous document would stay in front. The random
  // engine carries on from call to call, so successive documents differ.
  std::string Document() {
    text.clear();
    if (Chance(3)) text += "\xEF\xBB\xBF";  // a byte-order mark, which a parser skips
    // About one text in seven may have any kind of value at the top, such as an array or a number,
    // to cover payloads that cannot take an id. The rest are objects.
    if (Chance(15)) {
      Value(0);
    } else {
      Object(0);
    }
    Space();
    return text;
  }

  // A few bytes deleted, changed, inserted or repeated, to reach the invalid texts.
  std::string Mutate(std::string mutated) {
    // The NUL is added as a separate character because the constructor would stop reading the
    // literal at an embedded one. The other bytes are JSON punctuation, pieces of numbers and
    // escapes, and bytes that break UTF-8.
    static const std::string kBytes = std::string("{}[],:\"\\0-e.+ x\xC3\xFF\x80u") + '\0';
    const int edits = 1 + Pick(3);
    // An earlier edit can leave nothing, and then the loop has to stop: `Pick(0)` would ask for a
    // number between 0 and -1, which the distribution does not allow.
    for (int i = 0; i < edits && !mutated.empty(); ++i) {
      const size_t at = static_cast<size_t>(Pick(static_cast<int>(mutated.size())));
      const char byte = kBytes[static_cast<size_t>(Pick(static_cast<int>(kBytes.size())))];
      switch (Pick(5)) {
        case 0:
          mutated.erase(at, 1);
          break;
        case 1:
          mutated[at] = byte;
          break;
        case 2:
          mutated.insert(at, 1, byte);
          break;
        case 3:
          // Cuts the text off at `at`, as if its end had been lost. Position 0 empties it, which
          // ends the loop.
          mutated.resize(at);
          break;
        default:
          // Doubles up to 11 bytes in place. `substr` stops at the end of the text and returns a
          // copy, so the string is not inserted into itself. A length of 0 changes nothing, so a
          // mutated text can come out as it went in.
          mutated.insert(at, mutated.substr(at, static_cast<size_t>(Pick(12))));
          break;
      }
    }
    return mutated;
  }

 private:
  // Gives 0 to n - 1, both included; `n` must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  // `Chance(3)` holds for the picks 0, 1 and 2 out of 100.
  bool Chance(int percent) { return Pick(100) < percent; }
  // Taking the array by reference lets the compiler deduce its length, and also accepts a braced
  // list such as the one for the literals. That temporary array is gone after the statement, but
  // the returned pointer refers to a string literal and stays valid.
  template <size_t N>
  const char* OneOf(const char* const (&choices)[N]) {
    return choices[Pick(static_cast<int>(N))];
  }

  // Usually adds nothing: each further piece comes with a chance of 12 in 100, so long runs are
  // possible but rare.
  void Space() {
    static const char* const kSpace[] = {" ", "\t", "\n", "\r", "  \r\n"};
    while (Chance(12)) text += OneOf(kSpace);
  }

  void Value(int depth) {
    Space();
    // Kinds 0 and 1 are the containers. Beyond depth 5 the pick starts at 2, so only strings,
    // numbers and literals are left and the recursion ends. An object at depth 5 can still hold
    // values, at depth 6, which makes six nested containers the most.
    const int kind = depth > 5 ? 2 + Pick(4) : Pick(6);
    switch (kind) {
      case 0:
        Object(depth);
        break;
      case 1:
        Array(depth);
        break;
      case 2:
        String();
        break;
      // Two of the six kinds lead here, so numbers come up twice as often as any other kind.
      case 3:
      case 4:
        Number();
        break;
      default:
        text += OneOf({"true", "false", "null"});
        break;
    }
    Space();
  }

  void Object(int depth) {
    text += '{';
    // Mostly 0 to 4 members, but one object in twenty gets 20 to 59, where the small key set is
    // sure to repeat often.
    const int members = Chance(5) ? 20 + Pick(40) : Pick(5);
    for (int i = 0; i < members; ++i) {
      if (i) text += ',';
      Space();
      if (Chance(70)) {
        static const char* const kKeys[] = {
            "\"a\"",       "\"b\"", "\"request_id\"", "\"request\\u005fid\"",
            "\"\\u0061\"", "\"\"",  "\"Request_Id\"", "\"\\/\""};
        text += OneOf(kKeys);
      } else {
        // Keys made this way can contain the invalid pieces too, so bad text also turns up outside
        // values.
        String();
      }
      Space();
      text += ':';
      Value(depth + 1);
    }
    Space();
    text += '}';
  }

  void Array(int depth) {
    text += '[';
    const int elements = Pick(6);
    for (int i = 0; i < elements; ++i) {
      if (i) text += ',';
      Value(depth + 1);
    }
    Space();
    text += ']';
  }

  void String() {
    static const char* const kPieces[] = {"a",
                                          "Zz9",
                                          " ",
                                          "\\\"",
                                          "\\\\",
                                          "\\/",
                                          "\\b",
                                          "\\f",
                                          "\\n",
                                          "\\r",
                                          "\\t",
                                          "\\u0000",
                                          "\\u001F",
                                          "\\u0020",
                                          "\\u007f",
                                          "\\u00E9",
                                          "\\u20ac",
                                          "\\uffff",
                                          "\\u005c",
                                          "\\u0022",
                                          "\\u002f",
                                          "\\ud83d\\ude00",
                                          "\xC3\xA9",
                                          "\xE2\x82\xAC",
                                          "\xF0\x9F\x98\x80",
                                          "\x7F",
                                          "/",
                                          "[{",
                                          "\\ud800",
                                          "\xC0\xAF",
                                          "\xED\xA0\x80",
                                          "\xF4\x90\x80\x80"};
    text += '"';
    const int pieces = Pick(6);
    for (int i = 0; i < pieces; ++i) {
      // The last four are invalid; keep them rare.
      const int n = static_cast<int>(std::size(kPieces)) - (Chance(97) ? 4 : 0);
      text += kPieces[Pick(n)];
    }
    text += '"';
  }

  void Digits(int count) {
    for (int i = 0; i < count; ++i) text += static_cast<char>('0' + Pick(10));
  }

  void Number() {
    // Values at the edges of 64-bit integers and doubles, which random digits would hardly ever
    // hit. 1e400 is well-formed JSON that no double can hold.
    static const char* const kSpecial[] = {"0",
                                           "-0",
                                           "-0.0",
                                           "0.0",
                                           "1.0",
                                           "1e5",
                                           "1E-7",
                                           "1e+5",
                                           "1.5E+300",
                                           "1e-400",
                                           "4.9e-324",
                                           "1e22",
                                           "1e21",
                                           "0.1",
                                           "18446744073709551615",
                                           "18446744073709551616",
                                           "-9223372036854775808",
                                           "-9223372036854775809",
                                           "1180591620717411303424",
                                           "1e400"};
    if (Chance(30)) {
      text += OneOf(kSpecial);
      return;
    }
    if (Chance(30)) text += '-';
    // JSON forbids a leading zero before other digits, so the integer part is either a lone 0 or
    // starts with 1 to 9.
    if (Chance(20)) {
      text += '0';
    } else {
      text += static_cast<char>('1' + Pick(9));
      // Adds 0 to 7 digits, or in one case out of ten up to 29, which takes the integer past 64
      // bits.
      Digits(Pick(Chance(10) ? 30 : 8));
    }
    const bool fraction = Chance(40);
    if (fraction) {
      text += '.';
      // The 1 + guarantees a digit after the dot, as the grammar demands; the exponent below does
      // the same.
      Digits(1 + Pick(Chance(10) ? 25 : 6));
    }
    if (Chance(25)) {
      text += OneOf({"e", "E", "e+", "e-", "E-"});
      // One to three digits reach exponents up to 999, so a generated number may overflow a double
      // or shrink to zero.
      Digits(1 + Pick(3));
    }
  }

  // Every choice draws from this one engine, so adding or reordering a `Pick` or `Chance` changes
  // all texts that follow it.
  std::mt19937 random;
  std::string text;
};

TEST(InjectRequestId, MatchesTheReferenceOnGeneratedTexts) {
  RandomJson generator(20261222);
  static const char* const kIds[] = {"abc", "t\"1\\\n", "\xE2\x82\xAC", "request_id"};
  // Each round checks one generated text and three mutations of it, up to 16000 texts in all, with
  // the four ids taking turns.
  for (int i = 0; i < 4000; ++i) {
    // Valid in grammar for the most part only: rare bad string pieces and numbers too large for a
    // double are in here as well, and the reference decides what becomes of them.
    const std::string valid = generator.Document();
    const std::string id = kIds[i % 4];
    ExpectAgreesWithReference(valid, id);
    // Each mutation starts again from the generated text, so the edits do not pile up and the
    // results stay close to valid JSON.
    for (int j = 0; j < 3; ++j) ExpectAgreesWithReference(generator.Mutate(valid), id);
    if (::testing::Test::HasFailure()) break;  // one bad text explains the rest
  }
}

}  // namespace
}  // namespace quorvane
