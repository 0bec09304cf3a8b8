#include "relay/CommandScan.h"

#include <cstddef>

#include "relay/JsonScan.h"

namespace quorvane {

namespace {

using injection::OutputBuffer;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// The value of a string token as the lexer renders it, quotes included: the text as it stands
// but for the few escapes that rendering keeps (the quote, the backslash, and control characters).
std::string Unquote(const char* token, size_t length) {
  const char* p = token + 1;
  const char* const end = token + length - 1;
  std::string value;
  value.reserve(static_cast<size_t>(end - p));
  while (p != end) {
    if (*p != '\\') {
      value.push_back(*p++);
      continue;
    }
    const char kind = p[1];
    p += 2;
    switch (kind) {
      case 'b':
        value.push_back('\b');
        break;
      case 'f':
        value.push_back('\f');
        break;
      case 'n':
        value.push_back('\n');
        break;
      case 'r':
        value.push_back('\r');
        break;
      case 't':
        value.push_back('\t');
        break;
      case 'u':  // a control character, \u00XX
        value.push_back(static_cast<char>(HexDigit(p[2]) * 16 + HexDigit(p[3])));
        p += 4;
        break;
      default:  // the quote or the backslash
        value.push_back(kind);
        break;
    }
  }
  return value;
}

// Hears the scan's structure and keeps only the members of interest; each key and scalar is
// dropped from the text as soon as it is judged, so the text never holds more than one token.
// `depth` counts the containers that are open: members of the command sit at depth 1, members of
// "params" at depth 2.
class FactsSink {
 public:
  FactsSink(CommandFacts& out, std::string& storage) : facts(out), text(storage) {}
  OutputBuffer& Text() { return text; }

  void BeginObject() {
    if (depth == 0) facts.isObject = true;
    OpenContainer(true);
  }
  void EndObject() { --depth; }
  void BeginArray() { OpenContainer(false); }
  void EndArray() { --depth; }
  void BeforeKey() {}
  void BeforeElement() {}
  void AfterValue() {}

  void OnKey(size_t keyStart) {
    const std::string_view key(text.Data() + keyStart, text.Size() - keyStart);
    if (depth == 1) {
      topKey = Classify(key);
      if (topKey == Member::Params) {
        // A repeated "params" replaces the earlier one entirely.
        facts.paramsIsObject = false;
        facts.action.reset();
      }
    } else if (depth == 2 && inParams) {
      paramsKeyIsAction = key == "\"action\"";
      if (paramsKeyIsAction) facts.action.reset();
    }
    text.Truncate(keyStart);
  }

  void OnScalar(size_t start) {
    const char* token = text.Data() + start;
    const size_t length = text.Size() - start;
    const bool isString = length != 0 && token[0] == '"';
    if (depth == 1) {
      AssignTop(isString ? &token : nullptr, length);
    } else if (depth == 2 && inParams && paramsKeyIsAction && isString) {
      facts.action = Unquote(token, length);
    }
    text.Truncate(start);
  }

 private:
  enum class Member { Other, RequestId, Type, Params };

  static Member Classify(std::string_view quoted) {
    if (quoted == "\"request_id\"") return Member::RequestId;
    if (quoted == "\"type\"") return Member::Type;
    if (quoted == "\"params\"") return Member::Params;
    return Member::Other;
  }

  // A value of a top-level member; `token` is set for strings only.
  void AssignTop(const char* const* token, size_t length) {
    std::optional<std::string>* target = nullptr;
    if (topKey == Member::RequestId) target = &facts.requestId;
    if (topKey == Member::Type) target = &facts.type;
    if (target == nullptr) return;
    if (token != nullptr) {
      *target = Unquote(*token, length);
    } else {
      target->reset();
    }
  }

  void OpenContainer(bool isObject) {
    if (depth == 1) {
      // A container as the value of a member: only "params" as an object matters.
      AssignTop(nullptr, 0);
      if (topKey == Member::Params) facts.paramsIsObject = isObject;
      inParams = topKey == Member::Params && isObject;
    } else if (depth == 2 && inParams && paramsKeyIsAction) {
      facts.action.reset();
    }
    ++depth;
  }

  CommandFacts& facts;
  OutputBuffer text;
  std::size_t depth = 0;
  Member topKey = Member::Other;
  bool inParams = false;
  bool paramsKeyIsAction = false;
};

}  // namespace

CommandFacts ScanCommand(std::string_view text) {
  // The injector's scan checks every token exactly as the JSON library's parser does, without
  // building anything: a command's few top-level members cost a pass over its bytes. Only an
  // object has facts, and only a whole valid one: anything else gives none.
  CommandFacts facts;
  std::string storage;
  FactsSink sink(facts, storage);
  if (!injection::ScanObject(text, sink)) return CommandFacts{};
  return facts;
}

}  // namespace quorvane
