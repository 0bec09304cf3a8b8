// UTF-8 as the JSON texts of the bridge need it: which bytes make one well-formed character, how
// many bytes of a bad run one replacement character stands for, and the encoding of a code point.
// Pure functions over the caller's bytes; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quorvane {

// U+FFFD, written in place of bytes that are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed character that starts at `p` with a byte of 0x80 or above, or 0
// when there is none: no overlong forms, no surrogates, nothing past U+10FFFF (what JSON parsers
// and writers insist on). Reads no byte at or past `end`. Inline: the injector calls it for every
// non-ASCII character of a response.
inline size_t WellFormedUtf8Length(const char* p, const char* end) {
  const auto available = static_cast<size_t>(end - p);
  const auto follows = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return i < available && static_cast<unsigned char>(p[i]) >= low &&
           static_cast<unsigned char>(p[i]) <= high;
  };
  const unsigned lead = static_cast<unsigned char>(p[0]);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
  if (lead == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
  if (lead == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
  if (lead == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

// For bytes at `p` (before `end`) that are not a well-formed character: how many of them one
// U+FFFD replaces. That is the longest start of a character that could still have been completed
// (a lead byte and the continuation bytes that fit it), or the single byte when it starts none (a
// continuation byte, C0, C1, F5 to FF). Cutting bad input this way is what careful decoders do,
// the JSON library's writer among them, so every text the bridge writes replaces alike.
size_t BadUtf8RunLength(const char* p, const char* end);

// Writes `codePoint` (at most U+10FFFF, not a surrogate) as UTF-8 at `to`, which has room for 4
// bytes, and returns the end of what was written.
inline char* WriteUtf8(uint32_t codePoint, char* to) {
  if (codePoint < 0x80) {
    *to++ = static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    *to++ = static_cast<char>(0xC0 | (codePoint >> 6));
    *to++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    *to++ = static_cast<char>(0xE0 | (codePoint >> 12));
    *to++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    *to++ = static_cast<char>(0xF0 | (codePoint >> 18));
    *to++ = static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    *to++ = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    *to++ = static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return to;
}

}  // namespace quorvane
