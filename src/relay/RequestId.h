// Writing the tool's own "request_id" into a response before it goes out.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Responses nested deeper than this pass through unchanged: writing them out again recurses once
// per level, and a tool could otherwise have the host echo a nesting deep enough to exhaust the
// stack of the thread that sends it.
inline constexpr size_t kMaxInjectDepth = 512;

// With an empty `clientRequestId`, or when `payload` is not one JSON object (or is nested deeper
// than kMaxInjectDepth, or holds invalid UTF-8), returns `payload` byte for byte. Otherwise sets
// its "request_id" member to the string `clientRequestId` (in place when present, else appended)
// and returns the object in compact form with its members in their original order. Never throws
// for bad input.
std::string InjectRequestId(std::string_view payload, const std::string& clientRequestId);

}  // namespace quorvane
