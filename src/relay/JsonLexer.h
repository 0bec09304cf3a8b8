// The tokens of a JSON text, each checked exactly as the JSON library's parser checks it and
// appended to an OutputBuffer exactly as that library's writer writes it: strings with the
// shortest escapes, numbers in their shortest round-trip form, integers as they stand. Each
// scanner takes the position of its token and the end of the text and returns the position after
// the token, or nullptr when the token is not valid. The hot ones are inline, so the scan driver's
// loop keeps them in its body.
//
// Used only by the thread that injects a request id (a tool's writer, or its reader for the
// answers the bridge gives itself); nothing here is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "json/JsonString.h"
#include "relay/OutputBuffer.h"

namespace quorvane::injection {

inline size_t Distance(const char* from, const char* to) { return static_cast<size_t>(to - from); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// The first byte at or after `p` that is not JSON white space (space, \n, \r, \t).
inline const char* SkipWhitespace(const char* p, const char* end) {
  if (p != end && Byte(*p) > ' ') return p;  // compact text has none
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// The high bit of each of the eight bytes of `w` (read little-endian) that is a quote, a
// backslash, a control character or not ASCII: the bytes where a string scan has to look closer.
// Each term is the classic "some byte is zero / below n" test, whose false alarms only ever sit
// above a true one, so the lowest bit set always marks a special byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
inline uint64_t SpecialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t flags = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                         ((w - kOnes * 0x20) & ~w) | w;
  return flags & kHighs;
}

// Skips bytes that a string holds as they are (printable ASCII but the quote and the backslash,
// and well-formed UTF-8). Stops at the first other byte, at `end`, or returns nullptr at a
// malformed UTF-8 sequence.
[[gnu::always_inline]] inline const char* SkipPlainBytes(const char* p, const char* end) {
  for (;;) {
    while (Distance(p, end) >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t special = SpecialBytes(w);
      if (special != 0) {
        p += __builtin_ctzll(special) / 8;
        break;
      }
      p += 8;
    }
    if (p == end) return p;
    const unsigned c = Byte(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const size_t n = WellFormedUtf8Length(p, end);
    if (n == 0) return nullptr;
    p += n;
  }
}

// The rest of a string token from its first backslash at `p` (`open` is its opening quote):
// decodes each escape and writes the code point again in the library's form. Out of line: most
// strings have no escape.
const char* ScanEscapedString(const char* open, const char* p, const char* end, OutputBuffer& out);

// Scans the string token whose opening quote is at p[-1] and appends it as the library writes
// it, quotes included. A token without escapes is already in that form.
[[gnu::always_inline]] inline const char* ScanString(const char* p, const char* end,
                                                     OutputBuffer& out) {
  const char* const open = p - 1;
  p = SkipPlainBytes(p, end);
  if (p == nullptr || p == end) return nullptr;
  if (*p == '"') {
    out.AppendFrom(open, Distance(open, p + 1), end);
    return p + 1;
  }
  if (*p != '\\') return nullptr;
  return ScanEscapedString(open, p, end, out);
}

// Appends the number token [start, end), which has a fraction or an exponent, as the library
// writes it, or returns false when it lies beyond the range of a double. Out of line: the
// conversions are large and most numbers are integers.
[[gnu::noinline]] bool AppendDouble(const char* start, const char* end, OutputBuffer& out);

// Scans the number token at `p` and appends it as the library writes it. Integers are copied as
// they stand: within 64 bits the library writes the same digits ("-0" aside), and beyond 64 bits
// the digits are kept rather than rounded to a double, which would corrupt the tool's data. Also
// fails for a number beyond the range of a double.
[[gnu::always_inline]] inline const char* ScanNumber(const char* p, const char* end,
                                                     OutputBuffer& out) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p != end && IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  bool integer = true;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p != end && IsDigit(*p)) ++p;
    integer = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p != end && IsDigit(*p)) ++p;
    integer = false;
  }
  if (integer) {
    if (Distance(start, p) == 2 && start[0] == '-' && start[1] == '0') {
      out.Put('0');
    } else {
      out.AppendFrom(start, Distance(start, p), end);
    }
    return p;
  }
  return AppendDouble(start, p, out) ? p : nullptr;
}

// Scans `word` (true, false or null) at `p`.
inline const char* ScanLiteral(const char* p, const char* end, std::string_view word,
                               OutputBuffer& out) {
  if (Distance(p, end) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  out.Append(word);
  return p + word.size();
}

}  // namespace quorvane::injection
