#include "relay/JsonLexer.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>

namespace quorvane::injection {

namespace {

// The four hex digits at `p` (either case), or false.
bool ReadHex4(const char* p, const char* end, uint32_t& value) {
  if (Distance(p, end) < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    uint32_t digit;
    if (IsDigit(c)) {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  return true;
}

// The code point of the \u escape whose hex digits start at `p`, joined with the low half that
// must follow a high surrogate; advances `p` past what it read. False for a lone surrogate.
bool ReadUnicodeEscape(const char*& p, const char* end, uint32_t& codePoint) {
  if (!ReadHex4(p, end, codePoint)) return false;
  p += 4;
  if (codePoint >= 0xDC00 && codePoint <= 0xDFFF) return false;  // a low surrogate alone
  if (codePoint < 0xD800 || codePoint > 0xDBFF) return true;
  uint32_t low;
  if (Distance(p, end) < 2 || p[0] != '\\' || p[1] != 'u' || !ReadHex4(p + 2, end, low) ||
      low < 0xDC00 || low > 0xDFFF) {
    return false;
  }
  p += 6;
  codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (low - 0xDC00);
  return true;
}

// Whether a number that std::from_chars found out of range lies beyond the largest double (the
// parser refuses it) rather than below the smallest (it becomes a signed zero): by the decimal
// exponent of its first significant digit.
bool Overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t lead = 0;  // decimal exponent of the first significant digit, before the exponent part
  const char* digit = p;
  while (digit != end && IsDigit(*digit)) ++digit;
  if (*p != '0') {
    lead = static_cast<int64_t>(Distance(p, digit)) - 1;
  } else if (digit != end && *digit == '.') {
    const char* fraction = digit + 1;
    const char* q = fraction;
    while (q != end && *q == '0') ++q;
    lead = -static_cast<int64_t>(Distance(fraction, q)) - 1;
  }
  while (digit != end && *digit != 'e' && *digit != 'E') ++digit;
  int64_t exponent = 0;
  if (digit != end) {
    ++digit;
    const bool negative = *digit == '-';
    if (*digit == '+' || *digit == '-') ++digit;
    for (; digit != end && exponent < 1000000; ++digit) exponent = exponent * 10 + (*digit - '0');
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

}  // namespace

const char* ScanEscapedString(const char* open, const char* p, const char* end, OutputBuffer& out) {
  out.Append(open, Distance(open, p));
  for (;;) {
    const char* const run = p;
    p = SkipPlainBytes(p, end);
    if (p == nullptr || p == end) return nullptr;
    out.Append(run, Distance(run, p));
    if (*p == '"') {
      out.Put('"');
      return p + 1;
    }
    if (*p != '\\' || Distance(p, end) < 2) return nullptr;  // a raw control character
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      // The short escapes come out as they went in, but for '/', which the library writes raw.
      case '"':
      case '\\':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        out.Append(p - 2, 2);
        break;
      case '/':
        out.Put('/');
        break;
      case 'u': {
        uint32_t codePoint;
        if (!ReadUnicodeEscape(p, end, codePoint)) return nullptr;
        out.AdvanceTo(WriteJsonCodePoint(codePoint, out.Reserve(6), kStrictJsonStyle));
        break;
      }
      default:
        return nullptr;
    }
  }
}

bool AppendDouble(const char* start, const char* end, OutputBuffer& out) {
  // from_chars reads the same correctly rounded double as the parser's strtod, whatever the
  // process locale, and only refuses what lies outside the range of a double.
  double value = 0;
  const auto parsed = std::from_chars(start, end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    if (parsed.ec != std::errc::result_out_of_range || Overflows(start, end)) return false;
    value = *start == '-' ? -0.0 : 0.0;
  }
  // The digits must be the JSON library's own (tools already depend on them). Its public way to
  // them, dumping a value, builds a std::string for every number; the routine its writer calls
  // writes them straight into the result, at most 64 bytes for a double. Should a release of the
  // library rename it, this stops compiling, and the tests pin the digits it gives.
  char* w = out.Reserve(64);
  out.AdvanceTo(nlohmann::detail::to_chars(w, w + 64, value));
  return true;
}

}  // namespace quorvane::injection
