// The scan driver of the request-id injector: walks a JSON text that must be exactly one object,
// with the tokens read by the lexer and the structure reported to a sink, which decides what the
// result looks like. Iterative, so any depth takes the same stack. Used only by the thread that
// injects (a tool's writer, or its reader for the answers the bridge gives itself).
#pragma once

#include <string_view>
#include <vector>

#include "relay/JsonLexer.h"
#include "relay/OutputBuffer.h"

namespace quorvane::injection {

// What a sink gives the driver and hears from it (DirectWriter and TreeBuilder are the two):
//   OutputBuffer& Text();       where the lexer renders every key and scalar
//   BeginObject(), EndObject(), BeginArray(), EndArray();
//   BeforeKey();                at a member, before its key is rendered
//   OnKey(size_t keyStart);     the member's key is the text from keyStart to the end
//   BeforeElement();            at an array element, before it is rendered
//   OnScalar(size_t start);     a scalar is the text from start to the end
//   AfterValue();               any value has ended
// Returns false for anything that is not exactly one JSON object (the sink's output is then of
// no use).
template <typename Sink>
bool ScanObject(std::string_view payload, Sink& sink) {
  const char* p = payload.data();
  const char* const end = p + payload.size();
  OutputBuffer& text = sink.Text();
  std::vector<char> open;  // '{' or '[' for each container around the current value
  p = SkipWhitespace(p, end);
  if (p == end || *p != '{') return false;

  // The member name at `p` and its colon, leaving `p` at the member's value.
  const auto scanKey = [&]() __attribute__((always_inline)) {
    sink.BeforeKey();
    if (p == end || *p != '"') return false;
    const size_t keyStart = text.Size();
    p = ScanString(p + 1, end, text);
    if (p == nullptr) return false;
    sink.OnKey(keyStart);
    p = SkipWhitespace(p, end);
    if (p == end || *p != ':') return false;
    p = SkipWhitespace(p + 1, end);
    return true;
  };

  // Two states, one loop: at a value (`p` at its first byte), then after a value, where
  // containers close until one goes on with a comma and the next value begins.
  for (;;) {
    // State: at a value.
    if (p == end) return false;
    const size_t scalarStart = text.Size();
    bool scalar = true;
    switch (*p) {
      case '{':
        sink.BeginObject();
        open.push_back('{');
        p = SkipWhitespace(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
          open.pop_back();
          sink.EndObject();
          scalar = false;
          break;
        }
        if (!scanKey()) return false;
        continue;  // at the member's value
      case '[':
        sink.BeginArray();
        open.push_back('[');
        p = SkipWhitespace(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
          open.pop_back();
          sink.EndArray();
          scalar = false;
          break;
        }
        sink.BeforeElement();
        continue;  // at the first element
      case '"':
        p = ScanString(p + 1, end, text);
        break;
      case 't':
        p = ScanLiteral(p, end, "true", text);
        break;
      case 'f':
        p = ScanLiteral(p, end, "false", text);
        break;
      case 'n':
        p = ScanLiteral(p, end, "null", text);
        break;
      default:
        p = ScanNumber(p, end, text);
        break;
    }
    if (p == nullptr) return false;
    if (scalar) sink.OnScalar(scalarStart);

    // State: after a value.
    for (;;) {
      sink.AfterValue();
      p = SkipWhitespace(p, end);
      if (open.empty()) return p == end;
      if (p == end) return false;
      const bool inObject = open.back() == '{';
      if (*p == ',') {
        p = SkipWhitespace(p + 1, end);
        if (inObject) {
          if (!scanKey()) return false;
        } else {
          sink.BeforeElement();
        }
        break;  // at the next value
      }
      if (*p != (inObject ? '}' : ']')) return false;
      ++p;
      open.pop_back();
      if (inObject) {
        sink.EndObject();
      } else {
        sink.EndArray();
      }
    }
  }
}

}  // namespace quorvane::injection
