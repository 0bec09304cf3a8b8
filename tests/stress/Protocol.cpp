/*
 * Builds the traffic of the stress run as pure functions of an order, so equal orders give equal
 * bytes. Every command carries its order as a token in the text, and FindToken rebuilds the order
 * from received bytes, from which ResponseFor can produce the reply with no shared table. The
 * reference functions work out request ids and injected replies with nlohmann::json, as an
 * independent answer to compare against. Broadcasts describe themselves instead: their header
 * holds the sequence number and size from which CheckBroadcast regenerates the payload.
 */
#include "Protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace quorvane::stress {

// Spreads results evenly over orders of magnitude: with low 1 and high 10000, u = 0.5 gives about
// 100. low must be above zero when high is larger, since it is a divisor.
uint64_t Rng::LogUniform(uint64_t low, uint64_t high) {
  if (high <= low) return low;
  // The top 53 bits fill a double's mantissa exactly, so u stays in [0, 1).
  const double u = static_cast<double>(Next() >> 11) * 0x1.0p-53;
  const double value =
      static_cast<double>(low) * std::pow(static_cast<double>(high) / static_cast<double>(low), u);
  const auto result = static_cast<uint64_t>(value);
  // Rounding in pow or in the conversion to double may step just outside the range.
  return result < low ? low : (result > high ? high : result);
}

namespace {

// Letters only, so a filler never needs escaping and never forms a token.
void AppendFill(std::string& text, size_t count, uint32_t salt) {
  const size_t start = text.size();
  text.resize(start + count);
  // 7 and 26 share no factor, so all 26 letters appear before the run repeats; salt 0 starts a, h,
  // o, v, c.
  for (size_t i = 0; i < count; ++i) {
    text[start + i] = static_cast<char>('a' + (salt + i * 7) % 26);
  }
}

// Arbitrary bytes, NUL and invalid UTF-8 included.
void AppendBytes(std::string& text, size_t count, uint32_t salt) {
  const size_t start = text.size();
  text.resize(start + count);
  for (size_t i = 0; i < count; ++i) {
    // The i >> 3 term shifts the pattern as it goes: without it the bytes would repeat every 256,
    // with it every 2048. Only the low byte of salt matters.
    text[start + i] = static_cast<char>((salt * 131u + i * 17u + (i >> 3)) & 0xFF);
  }
}

// prefix + filler + suffix, with the filler making the whole `target` bytes when it can.
std::string Fit(const std::string& prefix, const std::string& suffix, size_t target,
                uint32_t salt) {
  std::string text;
  // Prefix and suffix are never cut, so a target below their sum gives a longer text: 40 fixed
  // bytes with target 30 give 40 bytes, with target 100 they get 60 of filler.
  const size_t fixed = prefix.size() + suffix.size();
  text.reserve(target > fixed ? target : fixed);
  text += prefix;
  AppendFill(text, target > fixed ? target - fixed : 0, salt);
  text += suffix;
  return text;
}

std::string N(uint64_t value) { return std::to_string(value); }

std::string PlainCommand(const Order& order, size_t target) {
  return Fit(R"({"type":"stress","request_id":")" + RequestIdSource(order) +
                 R"(","params":{"token":")" + TokenText(order) + R"(","pad":")",
             R"("}})", target, order.salt);
}

}  // namespace

// Field order is a contract with FindToken, which reads the nine numbers by position. The text has
// no quotes or backslashes, so it can be spliced into JSON strings unescaped.
std::string TokenText(const Order& s) {
  return "TOK<" + N(s.tool) + "." + N(s.conn) + "." + N(s.seq) + "." +
         N(static_cast<unsigned>(s.shape)) + "." + N(s.rid) + "." +
         N(static_cast<unsigned>(s.reply)) + "." + N(s.size) + "." + N(s.replySize) + "." +
         N(s.salt) + ">";
}

// Looks at the first "TOK<" only; if that one is malformed or cut short, later ones are not tried.
std::optional<Order> FindToken(std::string_view bytes) {
  const size_t at = bytes.find("TOK<");
  if (at == std::string_view::npos) return std::nullopt;
  uint64_t fields[9] = {};
  size_t i = at + 4;
  for (int f = 0; f < 9; ++f) {
    const size_t begin = i;
    uint64_t value = 0;
    // Eleven digits cannot overflow 64 bits, so the 32-bit check below sees the true value:
    // 4294967296 is refused there. A twelfth digit fails as a wrong separator.
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9' && i - begin < 11) {
      value = value * 10 + static_cast<uint64_t>(bytes[i] - '0');
      ++i;
    }
    if (i == begin || i >= bytes.size() || value > 0xFFFFFFFFu) return std::nullopt;
    const char expected = f == 8 ? '>' : '.';
    if (bytes[i] != expected) return std::nullopt;
    ++i;
    fields[f] = value;
  }
  // Ranges are checked before the casts, so no Order leaves here with a shape or reply outside its
  // enum.
  if (fields[3] >= static_cast<uint64_t>(Shape::kCount) ||
      fields[5] >= static_cast<uint64_t>(Reply::kCount) || fields[4] >= kRidKinds) {
    return std::nullopt;
  }
  Order order;
  order.tool = static_cast<uint32_t>(fields[0]);
  order.conn = static_cast<uint32_t>(fields[1]);
  order.seq = static_cast<uint32_t>(fields[2]);
  order.shape = static_cast<Shape>(fields[3]);
  order.rid = static_cast<uint8_t>(fields[4]);
  order.reply = static_cast<Reply>(fields[5]);
  order.size = static_cast<uint32_t>(fields[6]);
  order.replySize = static_cast<uint32_t>(fields[7]);
  order.salt = static_cast<uint32_t>(fields[8]);
  return order;
}

// Returns the id as JSON source, escapes included, to be placed between quotes as it is. The
// receiver sees the decoded value: case 2 decodes to q"b\s plus the tail. The tail tells apart
// orders that differ in tool, connection or sequence number.
std::string RequestIdSource(const Order& order) {
  const std::string tail = "-" + N(order.tool) + "-" + N(order.conn) + "-" + N(order.seq);
  switch (order.rid) {
    case 1:
      return "";
    case 2:
      return R"(q\"b\\s)" + tail;
    case 3:
      // The same id mixes escaped characters with raw UTF-8 bytes, which must compare equal once
      // decoded.
      return R"(\u00e9t\u00e9)"
             "\xC3\xBC" +
             tail;
    case 4:
      return R"(c\n\t\u0001\/)" + tail;
    case 5: {
      std::string text = "L";
      AppendFill(text, 300, order.salt);
      return text + tail;
    }
    case 6:
      return R"(\ud83d\ude00)" + tail;
    default:
      return "r" + tail;
  }
}

// The size is a goal, not a promise: fixed parts may exceed it, Invalid edits the finished text,
// and the deep shapes round and cap it.
std::string CommandFor(const Order& order) {
  const std::string tok = TokenText(order);
  const std::string rid = RequestIdSource(order);
  const size_t target = order.size;
  const uint32_t variant = order.salt % 4;
  switch (order.shape) {
    case Shape::Plain:
      return PlainCommand(order, target);
    case Shape::NoId:
      return Fit(R"({"type":"stress","params":{"token":")" + tok + R"(","pad":")", R"("}})", target,
                 order.salt);
    case Shape::NumericId:
      return Fit(
          R"({"request_id":)" + N(order.seq) + R"(,"params":{"token":")" + tok + R"(","pad":")",
          R"("}})", target, order.salt);
    // nlohmann::json keeps the last of two equal keys, so the reference id is the second one, not
    // "first-".
    case Shape::DuplicateId:
      return Fit(R"({"request_id":"first-)" + N(order.seq) + R"(","params":{"token":")" + tok +
                     R"(","pad":")",
                 R"("},"request_id":")" + rid + R"("})", target, order.salt);
    // Left and right padding use different digits of salt, so all 16 pairs occur: salt 6 picks
    // "\v" and " \t\r\n". Vertical tab and form feed are not JSON whitespace, so a text padded
    // with them parses only after trimming.
    case Shape::Padded: {
      static const char* const kLeft[] = {" \r\n\t", "\n", "\v", "\t\f "};
      static const char* const kRight[] = {"\n", " \t\r\n", " ", "\v"};
      const std::string left = kLeft[variant];
      const std::string right = kRight[(order.salt / 4) % 4];
      const size_t inner =
          target > left.size() + right.size() ? target - left.size() - right.size() : 0;
      return left + PlainCommand(order, inner) + right;
    }
    case Shape::Invalid: {
      std::string text = PlainCommand(order, target);
      if (variant == 0) {
        // Removes both closing braces, leaving the text to end after the pad string's quote.
        text.resize(text.size() - 2);  // cut inside the object
      } else if (variant == 1) {
        text += " x";
      } else if (variant == 2) {
        // Comments are not JSON, and nlohmann::json refuses them by default.
        text.insert(1, "/*c*/");
      } else {
        text += "{}";
      }
      return text;
    }
    case Shape::Deep:
    case Shape::DeepInvalid: {
      const std::string prefix =
          R"({"request_id":")" + rid + R"(","token":")" + tok + R"(","deep":)";
      // One byte is kept for the closing brace and the rest is split between opening and closing
      // brackets: a 100-byte prefix and target 1101 leave 1000, hence depth 500. The cap keeps
      // larger targets at 200000 levels.
      const size_t room = target > prefix.size() + 3 ? target - prefix.size() - 1 : 2;
      size_t depth = room / 2;
      if (depth < 1) depth = 1;
      if (depth > 200000) depth = 200000;
      std::string text = prefix;
      text.append(depth, '[');
      // DeepInvalid lacks one closing bracket, so the error shows only at the very end of the
      // text.
      text.append(order.shape == Shape::Deep ? depth : depth - 1, ']');
      text += '}';
      return text;
    }
    case Shape::Garbage: {
      // The token goes first, so nothing in the arbitrary bytes can be found ahead of it.
      std::string text = tok;
      AppendBytes(text, target > tok.size() ? target - tok.size() : 1, order.salt);
      return text;
    }
    case Shape::NearHello: {
      static const char* const kLeads[] = {"client_version=2 ", "PLATFORM ", "Ping ",
                                           "CLIENT_VERSION "};
      return Fit(kLeads[variant] + tok + " ", "", target, order.salt);
    }
    case Shape::NotObject:
      // The array holds an object with a request_id, yet the reference id is empty because the top
      // level is not an object.
      if (variant % 2 == 0) {
        return Fit(R"([")" + tok + R"(",{"request_id":")" + rid + R"("},")", R"("])", target,
                   order.salt);
      }
      return Fit(R"(")" + tok + " ", R"(")", target, order.salt);
    // The id sits inside params only; ReferenceRequestId looks at the top level and returns empty.
    case Shape::NestedId:
      return Fit(R"({"type":"stress","params":{"request_id":")" + rid + R"(","token":")" + tok +
                     R"(","pad":")",
                 R"("}})", target, order.salt);
    case Shape::NearNative: {
      // Each head misses NativeCommand's form by one detail: a capital letter, a leading space in
      // the action, params as a string, or no params.
      static const char* const kHeads[] = {
          R"({"type":"Manage_editor","params":{"action":"get_project_root"},)",
          R"({"type":"manage_editor","params":{"action":" get_project_root"},)",
          R"({"type":"manage_editor","params":"get_project_root",)", R"({"type":"manage_editor",)"};
      return Fit(std::string(kHeads[variant]) + R"("request_id":")" + rid + R"(","token":")" + tok +
                     R"(","pad":")",
                 R"("})", target, order.salt);
    }
    case Shape::kCount:
      break;
  }
  return PlainCommand(order, target);
}

std::string ResponseFor(const Order& order) {
  const std::string tok = TokenText(order);
  const size_t target = order.replySize;
  switch (order.reply) {
    case Reply::Object:
      return Fit(R"({"token":")" + tok + R"(","ok":true,"pad":")", R"("})", target, order.salt);
    case Reply::Spaced:
      // Spacing, 1.50 and the numeric request_id survive only if the reply is passed through
      // untouched; ReferenceInject rewrites them as compact text, 1.5 and the given id.
      return Fit(R"({ "request_id" : 7 , "token" : ")" + tok + R"(" , "n" : 1.50 , "pad" : ")",
                 R"(" })", target, order.salt);
    case Reply::Array:
      return Fit(R"([")" + tok + R"(",")", R"("])", target, order.salt);
    case Reply::Raw: {
      std::string text = tok + " ";
      AppendBytes(text, target > text.size() ? target - text.size() : 1, order.salt);
      return text;
    }
    case Reply::BadUtf8:
      // 0xC3 opens a two-byte sequence that 0x28 cannot continue, so the parser refuses the text
      // and ReferenceInject returns it unchanged.
      return Fit(R"({"token":")" + tok + "\",\"bad\":\"\xC3\x28\",\"pad\":\"", R"("})", target,
                 order.salt);
    case Reply::Unicode:
      return Fit(R"({"token":")" + tok +
                     R"(","u":"\u00e9\ud83d\ude00 )"
                     "\xC3\xBC"
                     R"(","pad":")",
                 R"("})", target, order.salt);
    case Reply::kCount:
      break;
  }
  return tok;
}

// Returns the decoded id. Invalid JSON, a non-object, a missing id, a non-string id and an empty
// string all give the same empty result.
std::string ReferenceRequestId(const std::string& payload) {
  try {
    const nlohmann::json value = nlohmann::json::parse(payload, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return {};
    const auto it = value.find("request_id");
    if (it == value.end() || !it->is_string()) return {};
    return it->get<std::string>();
  } catch (...) {
    return {};
  }
}

// Takes the decoded id, not its source form, since dump escapes it again. Without an id the
// response must stay byte for byte the same.
std::string ReferenceInject(const std::string& response, const std::string& rid) {
  if (rid.empty()) return response;
  try {
    // The ordered type keeps the keys in place: an existing request_id is overwritten where it
    // stands, a new one goes last. Plain json would sort them.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(response, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return response;
    value["request_id"] = rid;
    return value.dump();
  } catch (...) {
    return response;
  }
}

// rid is JSON source, as RequestIdSource returns it; a decoded id with a quote in it would break
// the text.
std::string NativeCommand(const std::string& rid) {
  std::string text = R"({"type":"manage_editor","params":{"action":"get_project_root"})";
  if (!rid.empty()) text += R"(,"request_id":")" + rid + "\"";
  return text + "}";
}

// Plain json sorts its keys, so data comes before message and success in both levels. root must be
// valid UTF-8, or dump throws.
std::string NativeAnswer(const std::string& root) {
  nlohmann::json inner = {
      {"success", true}, {"message", "Project root resolved."}, {"data", {{"projectRoot", root}}}};
  nlohmann::json outer = {
      {"success", true}, {"message", "Command executed successfully"}, {"data", inner}};
  return outer.dump();
}

namespace {

std::string BroadcastHeader(uint64_t seq, size_t size) {
  return "BC<" + N(seq) + "." + N(size) + ">";
}

}  // namespace

// For sequence 42 this is the length of "BC<42.1000000>", 14 bytes. A broadcast below its header's
// length would overrun its stated size and fail CheckBroadcast.
size_t BroadcastMinSize(uint64_t seq) {
  // The header holds its own size; take the size a header with a 7-digit size field would need.
  return BroadcastHeader(seq, 1000000).size();
}

std::string BroadcastFor(uint64_t seq, size_t size) {
  std::string text = BroadcastHeader(seq, size);
  if (text.size() < size) AppendBytes(text, size - text.size(), static_cast<uint32_t>(seq));
  return text;
}

std::optional<uint64_t> CheckBroadcast(std::string_view payload) {
  if (payload.substr(0, 3) != "BC<") return std::nullopt;
  const size_t close = payload.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string header(payload.substr(3, close - 3));
  const size_t dot = header.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const uint64_t seq = std::strtoull(header.c_str(), nullptr, 10);
  const uint64_t size = std::strtoull(header.c_str() + dot + 1, nullptr, 10);
  // Comparing sizes first means a damaged header cannot make the rebuild below allocate a huge
  // text.
  if (size != payload.size()) return std::nullopt;
  // Rebuilding also catches what strtoull lets through, such as leading zeros or trailing letters
  // in the header.
  if (BroadcastFor(seq, size) != payload) return std::nullopt;
  return seq;
}

std::string GreetingFor(const std::string& projectRoot) {
  std::string line = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
  if (!projectRoot.empty()) {
    line += " PROJECT_ROOT=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Encodes everything outside the unreserved URL characters, slashes too: "/a b" becomes
    // "%2Fa%20b". A space or newline in the path thus cannot split the line. The unsigned byte
    // keeps the kHex index from going negative.
    for (const char c : projectRoot) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
          (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
          byte == '~') {
        line += c;
      } else {
        line += '%';
        line += kHex[byte >> 4];
        line += kHex[byte & 0x0F];
      }
    }
  }
  return line + "\n";
}

namespace {

// Pairs a version text with the number expected from it: leading whitespace and a plus sign are
// accepted, trailing text is ignored, and anything without a number, below 1 or beyond a 32-bit
// int gives 1.
const VersionCase kVersionCases[] = {
    {"2", 2},
    {"3", 3},
    {" 2", 2},
    {"2abc", 2},
    {"2.5", 2},
    {"+4", 4},
    {"1", 1},
    {"0", 1},
    {"-4", 1},
    {"abc", 1},
    {"", 1},
    {"99999999999", 1},
    {"2147483647", 2147483647},
    {"2147483648", 1},
    {"\t7\n", 7},
    {"1x", 1},
};

}  // namespace

// The index wraps, so any counter or random number may be passed.
const VersionCase& VersionCaseAt(size_t index) { return kVersionCases[index % VersionCaseCount()]; }
size_t VersionCaseCount() { return sizeof kVersionCases / sizeof kVersionCases[0]; }

// limit counts input bytes, and each may take four characters of output. The backslash is escaped
// too, so a literal "\x41" cannot be mistaken for an escaped byte.
std::string Show(std::string_view bytes, size_t limit) {
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      text += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      text += hex;
    }
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

}  // namespace quorvane::stress
