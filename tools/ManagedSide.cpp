#include "ManagedSide.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>

#include "CommandCatalog.h"

namespace quorvane::host {
namespace {

// Insertion order keeps responses in the documented member order (success, message, data) and
// echoes a tool's objects back in the order it wrote them.
using Json = nlohmann::ordered_json;

constexpr size_t kInitialCommandBuffer = size_t{64} * 1024;
constexpr long long kMaxMs = 600000;
constexpr std::chrono::milliseconds kWaitSlice{10};

std::string Dump(const Json& value) {
  // Replacement instead of an exception: a parser message can quote invalid UTF-8 bytes.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string Success(std::string_view message, Json data) {
  Json response = Json::object();
  response["success"] = true;
  response["message"] = message;
  response["data"] = std::move(data);
  return Dump(response);
}

// The same response with data spliced in as text: echo and broadcast hand back a tool's own bytes,
// which a parse and dump would change (integers beyond 64 bits become doubles, 1e9 grows to
// 1000000000.0).
std::string SuccessWithText(std::string_view message, std::string_view dataText) {
  std::string response = R"({"success":true,"message":)" + Dump(message) + R"(,"data":)";
  response.append(dataText.empty() ? std::string_view("null") : dataText);
  response += '}';
  return response;
}

std::string Failure(std::string_view error) {
  Json response = Json::object();
  response["success"] = false;
  response["error"] = error;
  return Dump(response);
}

// The non-throwing parse reports only that the text is not JSON; this handler runs the same
// parser again to keep its message for the tool.
class ParseErrorCollector : public nlohmann::json_sax<Json> {
 public:
  std::string message = "unknown parse error";
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const Json::exception& error) override {
    message = error.what();
    return false;
  }
};

std::string ParseErrorMessage(const std::string& payload) {
  ParseErrorCollector collector;
  Json::sax_parse(payload, &collector);
  return collector.message;
}

// Bytes the bridge adds when it writes the tool's request id into a compact object response:
// ,"request_id":"<id>" (nothing when the tool sent no string id, or an empty one). Counting them
// up front lets the host answer a response that would outgrow the frame limit on the way out
// with its own error; left to the bridge, the tool would get the bridge's frame-limit error in
// its place (the connection stays open either way).
size_t InjectedRequestIdBytes(const Json& command) {
  if (!command.is_object()) return 0;
  const auto member = command.find("request_id");
  if (member == command.end() || !member->is_string() ||
      member->get_ref<const std::string&>().empty()) {
    return 0;
  }
  return std::string_view(",\"request_id\":").size() + Dump(*member).size();
}

// JSON whitespace, as the grammar defines it.
bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t at) {
  while (at < text.size() && IsJsonSpace(text[at])) ++at;
  return at;
}

// `at` is on the opening quote; returns the index after the closing one.
size_t SkipString(std::string_view text, size_t at) {
  for (++at; at < text.size(); ++at) {
    if (text[at] == '\\') {
      ++at;
    } else if (text[at] == '"') {
      return at + 1;
    }
  }
  return text.size();
}

// `at` is on the first byte of a value; returns the index after its last byte.
size_t SkipValue(std::string_view text, size_t at) {
  if (at >= text.size()) return at;
  if (text[at] == '"') return SkipString(text, at);
  if (text[at] == '{' || text[at] == '[') {
    size_t depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = SkipString(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return at;
  }
  while (at < text.size() && !IsJsonSpace(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']') {
    ++at;
  }
  return at;
}

// The bytes of the top-level member `name` of `text`, which the parser has already accepted as a
// JSON object; empty when there is no such member. Keys are compared decoded, so "par\u0061ms"
// counts, and the last of two equal keys wins, as it does for the parser.
std::string_view MemberText(std::string_view text, std::string_view name) {
  std::string_view found;
  // The parser skips a byte order mark before the text, so this must too.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  size_t at = SkipSpace(text, text.substr(0, 3) == kByteOrderMark ? 3 : 0);
  if (at >= text.size() || text[at] != '{') return found;
  at = SkipSpace(text, at + 1);
  while (at < text.size() && text[at] == '"') {
    const size_t keyEnd = SkipString(text, at);
    const std::string_view keyText = text.substr(at, keyEnd - at);
    const bool plain = keyText.find('\\') == std::string_view::npos;
    const bool matches = plain ? keyText.substr(1, keyText.size() - 2) == name
                               : Json::parse(keyText, nullptr, false) == Json(std::string(name));
    at = SkipSpace(text, keyEnd);
    if (at >= text.size() || text[at] != ':') break;
    const size_t valueStart = SkipSpace(text, at + 1);
    const size_t valueEnd = SkipValue(text, valueStart);
    if (matches) found = text.substr(valueStart, valueEnd - valueStart);
    at = SkipSpace(text, valueEnd);
    if (at >= text.size() || text[at] != ',') break;
    at = SkipSpace(text, at + 1);
  }
  return found;
}

// Reads params.ms for sleep and simulate_reload; absent and null params are the same. Returns the
// error text for the tool, or nothing with `ms` set.
std::optional<std::string> ReadMs(const std::string& type, const Json& params,
                                  std::optional<int> fallback, int& ms) {
  const std::string range = "a whole number of milliseconds from 0 to " + std::to_string(kMaxMs);
  if (!params.is_null() && !params.is_object()) {
    return type + ": \"params\" must be an object such as {\"ms\": 500}, not " + Dump(params);
  }
  if (params.is_object()) {
    // The command's schema says "ms" is all it takes; a member it would ignore is more likely a
    // mistake of the tool than something to drop in silence.
    for (const auto& [key, value] : params.items()) {
      if (key != "ms") {
        return type + ": \"params\" takes only \"ms\", not " + Dump(Json(key));
      }
    }
  }
  const auto member = params.is_object() ? params.find("ms") : params.end();
  if (member == params.end()) {
    if (!fallback) return type + ": \"params\" needs \"ms\", " + range;
    ms = *fallback;
    return std::nullopt;
  }
  const Json& value = *member;
  bool inRange = false;
  if (value.is_number_unsigned()) {
    inRange = value.get<uint64_t>() <= static_cast<uint64_t>(kMaxMs);
  } else if (value.is_number_integer()) {
    const int64_t number = value.get<int64_t>();
    inRange = number >= 0 && number <= kMaxMs;
  }
  if (!inRange) return type + ": \"ms\" must be " + range + ", not " + Dump(value);
  ms = value.get<int>();
  return std::nullopt;
}

}  // namespace

ManagedSide::ManagedSide(const BridgeApi& bridge, int requestedFrameLimit,
                         const volatile std::sig_atomic_t& stop)
    : api(bridge),
      frameLimit(static_cast<size_t>(std::max(requestedFrameLimit, QRV_MIN_FRAME_BYTES))),
      stopSignal(stop),
      commandBuffer(kInitialCommandBuffer) {}

bool ManagedSide::PollOne() {
  uint64_t requestId = 0;
  // Preset to 0: after a result of 0, a positive length is the bridge asking for a bigger buffer.
  int length = 0;
  const int capacity = static_cast<int>(commandBuffer.size());
  if (api.TryDequeueCommand(&requestId, commandBuffer.data(), capacity, &length) == 0) {
    if (length <= capacity) return false;
    // The command stays at the front of the queue; take it again with room for it.
    commandBuffer.resize(static_cast<size_t>(length));
    return true;
  }
  // 0 means a pause put the command back (it comes again after the resume) or a response already
  // withdrew it; either way it is not ours to run now.
  if (api.TryBeginCommand(requestId) == 0) return true;
  Execute(requestId, std::string(commandBuffer.data(), static_cast<size_t>(length)));
  return true;
}

bool ManagedSide::Wait(std::chrono::milliseconds duration) const {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  while (stopSignal == 0) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kWaitSlice));
  }
  return false;
}

struct ManagedSide::Command {
  uint64_t requestId;
  const std::string& type;
  const Json& params;
  std::string_view paramsText;  // the params' bytes as the tool sent them; empty when absent
  size_t requestIdBytes;
};

void ManagedSide::Execute(uint64_t requestId, const std::string& payload) {
  using Handler = void (ManagedSide::*)(const Command&);
  static const std::pair<std::string_view, Handler> kHandlers[] = {
      {"echo", &ManagedSide::Echo},
      {"sleep", &ManagedSide::Sleep},
      {"simulate_reload", &ManagedSide::SimulateReload},
      {"broadcast", &ManagedSide::Broadcast},
      {"list_clients", &ManagedSide::ListClients},
      {"list_commands", &ManagedSide::ListCommands},
  };
  size_t requestIdBytes = 0;
  try {
    const Json command = Json::parse(payload, nullptr, false);
    if (command.is_discarded()) {
      Respond(requestId, Failure("invalid JSON: " + ParseErrorMessage(payload)), 0);
      return;
    }
    requestIdBytes = InjectedRequestIdBytes(command);
    const auto type = command.is_object() ? command.find("type") : command.end();
    if (!command.is_object() || type == command.end() || !type->is_string()) {
      Respond(requestId, Failure("command must be a JSON object with a string \"type\""),
              requestIdBytes);
      return;
    }
    const std::string& name = type->get_ref<const std::string&>();
    const auto params = command.find("params");
    const Json paramsOrNull = params != command.end() ? *params : Json(nullptr);
    const Command current{requestId, name, paramsOrNull,
                          params != command.end() ? MemberText(payload, "params") : "",
                          requestIdBytes};
    for (const auto& [handlerType, handler] : kHandlers) {
      if (handlerType == name) {
        (this->*handler)(current);
        return;
      }
    }
    Answer(current, Failure("unknown command type: " + name));
  } catch (const std::exception& error) {
    // A tool must never wait in silence, not even for a host bug. If even this answer cannot be
    // built (memory), the command stays unanswered but the host keeps serving.
    try {
      Respond(requestId, Failure(std::string("host failure: ") + error.what()), requestIdBytes);
    } catch (...) {
      std::fprintf(stderr, "quorvane-host: command %llu could not be answered\n",
                   static_cast<unsigned long long>(requestId));
    }
  }
}

void ManagedSide::Echo(const Command& command) {
  Answer(command, SuccessWithText("echo", command.paramsText));
}

void ManagedSide::Sleep(const Command& command) {
  int ms = 0;
  if (auto error = ReadMs(command.type, command.params, std::nullopt, ms)) {
    Answer(command, Failure(*error));
  } else if (Wait(std::chrono::milliseconds(ms))) {
    Answer(command, Success("slept", Json{{"ms", ms}}));
  } else {
    Answer(command, Failure("sleep interrupted: the host is stopping"));
  }
}

void ManagedSide::SimulateReload(const Command& command) {
  int ms = 0;
  if (auto error = ReadMs(command.type, command.params, 1000, ms)) {
    Answer(command, Failure(*error));
    return;
  }
  // Answer first: once paused, the bridge would hold the tool's own follow-up commands too.
  Answer(command, Success("reload started", Json{{"ms", ms}}));
  api.PauseManagedCommandProcessing();
  paused = true;
  // Like an editor reloading its scripts: no polling at all while paused.
  if (!Wait(std::chrono::milliseconds(ms))) return;  // the caller resumes after the stop
  api.ResumeManagedCommandProcessing();
  paused = false;
  const std::string finished = Dump(Json{{"type", "reload_finished"}, {"ms", ms}});
  api.NotifyAll(finished.data(), static_cast<int>(finished.size()));
}

void ManagedSide::Broadcast(const Command& command) {
  std::string message = R"({"type":"broadcast","data":)";
  message.append(command.paramsText.empty() ? std::string_view("null") : command.paramsText);
  message += '}';
  const bool queued = message.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
                      api.NotifyAll(message.data(), static_cast<int>(message.size())) == 1;
  Answer(command, Success("broadcast", Json{{"queued", queued}}));
}

void ManagedSide::ListClients(const Command& command) {
  std::vector<char> listing(4096);
  int length = -1;
  // The table can grow between two calls, so the size asked for may be stale; a few rounds
  // settle it.
  bool copied = false;
  for (int attempt = 0; attempt < 8 && !copied; ++attempt) {
    length = -1;
    copied = api.GetClientsJson(listing.data(), static_cast<int>(listing.size()), &length) == 1;
    if (!copied) {
      if (length < 0) break;
      listing.resize(static_cast<size_t>(length) + 1);
    }
  }
  if (!copied) {
    Answer(command, Failure("the bridge did not hand out its client listing"));
    return;
  }
  const std::string text(listing.data(), static_cast<size_t>(length));
  const Json clients = Json::parse(text, nullptr, false);
  Answer(command, clients.is_discarded()
                      ? Failure("the client listing is not valid JSON: " + ParseErrorMessage(text))
                      : Success("clients", clients));
}

void ManagedSide::ListCommands(const Command& command) {
  Answer(command, Success("commands", CommandCatalog()));
}

void ManagedSide::Answer(const Command& command, const std::string& response) {
  Respond(command.requestId, response, command.requestIdBytes);
}

void ManagedSide::Respond(uint64_t requestId, const std::string& response, size_t requestIdBytes) {
  const std::string* text = &response;
  std::string replacement;
  const size_t delivered = response.size() + requestIdBytes;
  if (delivered > frameLimit) {
    replacement =
        Failure("response of " + std::to_string(delivered) + " bytes exceeds the frame limit of " +
                std::to_string(frameLimit) + " bytes");
    text = &replacement;
  }
  if (api.EnqueueResponse(requestId, text->data(), static_cast<int>(text->size())) == 0) {
    std::fprintf(stderr,
                 "quorvane-host: the bridge refused the %zu-byte response to command %llu\n",
                 text->size(), static_cast<unsigned long long>(requestId));
  }
}

}  // namespace quorvane::host
