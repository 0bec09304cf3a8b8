#include "relay/RequestId.h"

#include <nlohmann/json.hpp>

namespace quorvane {

namespace {

// The deepest nesting of arrays and objects in `text`, counted outside strings. Only a guard: the
// parser still decides whether the text is JSON at all.
size_t NestingDepth(std::string_view text) {
  size_t depth = 0;
  size_t deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string InjectRequestId(std::string_view payload, const std::string& clientRequestId) {
  if (clientRequestId.empty()) return std::string(payload);
  try {
    // Cheapest refusal first: anything but an object cannot take a member.
    const size_t start = payload.find_first_not_of(" \t\n\r");
    if (start == std::string_view::npos || payload[start] != '{') return std::string(payload);
    // The parser takes a NUL byte for the end of its input, which would silently cut off
    // whatever the host sent after it; no JSON text contains one.
    if (payload.find('\0') != std::string_view::npos) return std::string(payload);
    if (NestingDepth(payload) > kMaxInjectDepth) return std::string(payload);
    nlohmann::ordered_json value =
        nlohmann::ordered_json::parse(payload.begin(), payload.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::string(payload);
    value["request_id"] = clientRequestId;
    return value.dump();
  } catch (...) {
    // Invalid UTF-8 (the strict writer throws) or no memory: the response goes out as the host
    // wrote it.
    return std::string(payload);
  }
}

}  // namespace quorvane
