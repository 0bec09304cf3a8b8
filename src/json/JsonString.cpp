/*
 * Makes one pass over the text, copying plain ASCII in runs, escaping single bytes and keeping
 * well-formed multi-byte characters whole; the quoting function wraps that pass.
 */
#include "json/JsonString.h"

namespace quorvane {

bool AppendJsonStringContent(std::string& out, std::string_view text, JsonStringStyle style) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    // Most text needs no escape: copy it in runs.
    const char* const run = p;
    while (p != end && static_cast<unsigned char>(*p) >= 0x20 &&
           static_cast<unsigned char>(*p) < 0x80 && *p != '"' && *p != '\\') {
      ++p;
    }
    out.append(run, static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned byte = static_cast<unsigned char>(*p);
    if (byte < 0x80) {
      char escaped[6];
      out.append(escaped, static_cast<size_t>(WriteJsonCodePoint(byte, escaped, style) - escaped));
      ++p;
      continue;
    }
    const size_t length = WellFormedUtf8Length(p, end);
    if (length != 0) {
      out.append(p, length);
      p += length;
      continue;
    }
    if (!style.replaceInvalidUtf8) return false;
    out.append(kReplacementCharacter);
    // At least 1, so the loop always advances: E2 82 before 'A' skips two bytes, and 'A' starts
    // the next run.
    p += BadUtf8RunLength(p, end);
  }
  return true;
}

bool AppendJsonString(std::string& out, std::string_view text, JsonStringStyle style) {
  out += '"';
  // On refusal `out` keeps the opening quotation mark too.
  if (!AppendJsonStringContent(out, text, style)) return false;
  out += '"';
  return true;
}

}  // namespace quorvane
