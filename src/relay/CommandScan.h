// The few facts the bridge reads from a request before relaying it unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

// What a request's JSON says about itself. Everything stays empty unless the whole text is one
// valid JSON value (strict: nothing but JSON white space around it). For repeated member names the
// last one counts, as it would in a parsed object.
struct CommandFacts {
  bool isObject = false;
  std::optional<std::string> requestId;  // top-level "request_id", when it is a string
  std::optional<std::string> type;       // top-level "type", when it is a string
  bool paramsIsObject = false;           // top-level "params" is an object
  std::optional<std::string> action;     // "params"."action", when it is a string
};

// Reads `text` in one streaming pass without building a document, so a large command costs no
// more memory than its own bytes. Never throws for bad input; deep nesting is handled iteratively.
CommandFacts ScanCommand(std::string_view text);

}  // namespace quorvane
