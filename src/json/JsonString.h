// Writing text as the inside of a JSON string: one set of rules for every JSON text the bridge
// writes by hand (the client listing, the state file, the request id written into responses),
// with the two points on which those texts differ made explicit. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/Utf8.h"

namespace quorvane {

// What a writer does where its texts differ. Everything else is common: quotation mark, reverse
// solidus, line feed, carriage return and tab as two-character escapes; every other byte below
// 0x20 as \u00xx in lower-case hex; DEL, '/' and well-formed UTF-8 as they are.
struct JsonStringStyle {
  // Backspace and form feed as \b and \f (what the JSON library writes) rather than as \u0008
  // and \u000c.
  bool shortBackspaceAndFormFeed;
  // Each bad UTF-8 run (see BadUtf8RunLength) becomes one U+FFFD; otherwise a text holding one
  // is refused.
  bool replaceInvalidUtf8;
};

// The JSON library's writer in its strict mode, which refuses invalid UTF-8.
inline constexpr JsonStringStyle kStrictJsonStyle{true, false};
// The JSON library's writer with its error handler set to replace invalid UTF-8.
inline constexpr JsonStringStyle kReplacingJsonStyle{true, true};

// Writes code point `codePoint` (at most U+10FFFF, not a surrogate) as a JSON string holds it, at
// `to`, which has room for 6 bytes; returns the end of what was written. Inline: the injector
// calls it for every escape it rewrites.
inline char* WriteJsonCodePoint(uint32_t codePoint, char* to, JsonStringStyle style) {
  const auto shortEscape = [to](char letter) {
    to[0] = '\\';
    to[1] = letter;
    return to + 2;
  };
  switch (codePoint) {
    case '"':
      return shortEscape('"');
    case '\\':
      return shortEscape('\\');
    case '\n':
      return shortEscape('n');
    case '\r':
      return shortEscape('r');
    case '\t':
      return shortEscape('t');
    case '\b':
      if (style.shortBackspaceAndFormFeed) return shortEscape('b');
      break;
    case '\f':
      if (style.shortBackspaceAndFormFeed) return shortEscape('f');
      break;
    default:
      break;
  }
  if (codePoint < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    to[0] = '\\';
    to[1] = 'u';
    to[2] = '0';
    to[3] = '0';
    to[4] = kHex[codePoint >> 4];
    to[5] = kHex[codePoint & 0xF];
    return to + 6;
  }
  return WriteUtf8(codePoint, to);
}

// Appends `text`, escaped, to `out` (no quotation marks around it). Returns false when `text`
// holds bytes that are not UTF-8 and `style` refuses them; `out` then holds part of the text.
// Throws std::bad_alloc when `out` cannot grow.
bool AppendJsonStringContent(std::string& out, std::string_view text, JsonStringStyle style);

// `text` inside quotation marks, for a whole string value; same rules as above.
bool AppendJsonString(std::string& out, std::string_view text, JsonStringStyle style);

}  // namespace quorvane
