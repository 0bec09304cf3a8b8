// The document-based way of writing a request id into a response: parse into an insertion-ordered
// nlohmann-json document, set the member, dump. It is slow (each member lookup is linear) but
// obviously right, so the streaming injector is tested against it.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvane::testing {

namespace reference_detail {

// The deepest nesting of arrays and objects in `text`, counted outside strings.
inline size_t NestingDepth(std::string_view text) {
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

// Whether the parser keeps the integer token `digits` as a 64-bit integer (as it decides it).
inline bool FitsIn64Bits(const std::string& digits) {
  errno = 0;
  if (digits[0] == '-') {
    static_cast<void>(std::strtoll(digits.c_str(), nullptr, 10));
  } else {
    static_cast<void>(std::strtoull(digits.c_str(), nullptr, 10));
  }
  return errno == 0;
}

inline bool IsNumberByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
         c == '+' || c == '-';
}

// Integers beyond 64 bits must come out as written, which the document cannot hold: each such
// token (outside strings) is replaced by an array holding a tagged string, which the dump writes
// back exactly as it was put in, so the digits can be put back afterwards. Where a number token
// is valid an array is too and vice versa, so what parses does not change. The tag holds a fresh
// random part for each call, so no payload can contain it.
struct BigIntegers {
  std::string tag;  // the dumped text of a placeholder up to its index
  std::vector<std::string> digits;
};

inline std::string MarkBigIntegers(std::string_view payload, BigIntegers& found) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  found.tag = "[\"\\u0000big" + std::to_string(random()) + "-";
  std::string marked;
  bool inString = false;
  for (size_t i = 0; i < payload.size(); ++i) {
    const char c = payload[i];
    if (inString) {
      marked += c;
      if (c == '\\' && i + 1 < payload.size()) {
        marked += payload[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const bool starts =
        (c == '-' || (c >= '0' && c <= '9')) && (i == 0 || !IsNumberByte(payload[i - 1]));
    if (!starts) {
      if (c == '"') inString = true;
      marked += c;
      continue;
    }
    size_t end = i + (c == '-' ? 1 : 0);
    while (end < payload.size() && payload[end] >= '0' && payload[end] <= '9') ++end;
    const std::string token(payload.substr(i, end - i));
    const size_t digitsStart = c == '-' ? 1 : 0;
    const bool integerToken = token.size() > digitsStart &&
                              (token[digitsStart] != '0' || token.size() == digitsStart + 1) &&
                              (end == payload.size() ||
                               (payload[end] != '.' && payload[end] != 'e' && payload[end] != 'E'));
    if (integerToken && !FitsIn64Bits(token)) {
      marked += found.tag + std::to_string(found.digits.size()) + "\"]";
      found.digits.push_back(token);
    } else {
      marked += token;
    }
    i = end - 1;
  }
  return marked;
}

inline std::string RestoreBigIntegers(const std::string& dumped, const BigIntegers& found) {
  if (found.digits.empty()) return dumped;
  std::string restored;
  size_t from = 0;
  for (size_t at; (at = dumped.find(found.tag, from)) != std::string::npos;) {
    const size_t indexStart = at + found.tag.size();
    const size_t close = dumped.find("\"]", indexStart);
    restored.append(dumped, from, at - from);
    restored += found.digits[std::stoul(dumped.substr(indexStart, close - indexStart))];
    from = close + 2;
  }
  restored.append(dumped, from, std::string::npos);
  return restored;
}

inline std::string Inject(std::string_view payload, const std::string& clientRequestId) {
  if (clientRequestId.empty()) return std::string(payload);
  try {
    // The parser skips a byte-order mark that opens the text, and only there.
    const size_t bom = payload.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const size_t start = payload.find_first_not_of(" \t\n\r", bom);
    if (start == std::string_view::npos || payload[start] != '{') return std::string(payload);
    // The parser's input must not hold a NUL byte; no JSON text contains one.
    if (payload.find('\0') != std::string_view::npos) return std::string(payload);
    BigIntegers big;
    const std::string marked = MarkBigIntegers(payload, big);
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(marked, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::string(payload);
    value["request_id"] = clientRequestId;
    return RestoreBigIntegers(value.dump(), big);
  } catch (...) {
    // Invalid UTF-8 (the strict writer throws) or no memory.
    return std::string(payload);
  }
}

struct Call {
  std::string_view payload;
  const std::string* clientRequestId;
  std::string result;
};

inline void* RunCall(void* argument) {
  auto* call = static_cast<Call*>(argument);
  call->result = Inject(call->payload, *call->clientRequestId);
  return nullptr;
}

}  // namespace reference_detail

// The request id written into `payload` by way of a whole document, with integers beyond 64
// bits kept as written. The dump recurses once per level of nesting, so a deep payload is
// handled on a thread with a stack to match.
inline std::string ReferenceInjectRequestId(std::string_view payload,
                                            const std::string& clientRequestId) {
  const size_t depth = reference_detail::NestingDepth(payload);
  if (depth < 256) return reference_detail::Inject(payload, clientRequestId);
  reference_detail::Call call{payload, &clientRequestId, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, (size_t{16} << 20) + (depth + 2) * 4096);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, reference_detail::RunCall, &call);
  pthread_attr_destroy(&attributes);
  if (created != 0) throw std::system_error(created, std::generic_category(), "pthread_create");
  pthread_join(thread, nullptr);
  return call.result;
}

}  // namespace quorvane::testing
