// What the stress program's tools send and its host answers, derived from a small token so that
// each side can check the other's bytes without asking it: the host rebuilds a command from the
// token it finds in the payload and compares byte for byte; a tool rebuilds the host's response
// from the token and writes its own request id into it with the document-based reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::stress {

// How a command carries (or fails to carry) its request id.
enum class Shape : uint8_t {
  Plain,        // {"type":..,"request_id":<rid>,"params":{..}}
  NoId,         // an object without "request_id"
  NumericId,    // "request_id" is a number
  DuplicateId,  // two "request_id" members; the last one counts
  Padded,       // surrounded by white space, sometimes \v or \f, which JSON does not allow
  Invalid,      // truncated or followed by garbage
  Deep,         // valid, with deeply nested arrays
  DeepInvalid,  // unbalanced nesting
  Garbage,      // arbitrary bytes, NUL and invalid UTF-8 included
  NearHello,    // looks like a ping or hello but is a request
  NotObject,    // a JSON array or string
  NestedId,     // "request_id" only inside "params"
  NearNative,   // almost the project-root command
  kCount
};

// How the host's response looks.
enum class Reply : uint8_t {
  Object,   // compact object
  Spaced,   // spaces, a number the writer rewrites, and a "request_id" of its own
  Array,    // not an object: never gets an id
  Raw,      // not JSON: NUL and 0xFF bytes
  BadUtf8,  // an object with invalid UTF-8: goes out unchanged
  Unicode,  // escapes that the writer turns into raw UTF-8
  kCount
};

// Everything a command is made from. Printed into the command as TOK<...> and read back.
struct Order {
  uint32_t tool = 0;
  uint32_t conn = 0;  // unique over the whole run for one tool's connections
  uint32_t seq = 0;
  Shape shape = Shape::Plain;
  uint8_t rid = 0;  // which request id text (RequestIdSource)
  Reply reply = Reply::Object;
  uint32_t size = 0;       // wished command size; small wishes give the shape's minimum
  uint32_t replySize = 0;  // wished response size
  uint32_t salt = 0;       // varies the filler bytes
};

inline constexpr int kRidKinds = 7;
// A token that no tool owns: the host answers never-issued ids with it, so a tool that receives
// it has been sent a response that belongs to nobody.
inline constexpr uint32_t kNobody = 999999;

std::string TokenText(const Order& order);
// The first TOK<...> in `bytes`, if it parses.
std::optional<Order> FindToken(std::string_view bytes);

// The request id as it is written in the command's JSON source (escapes and all), or empty for
// the kind that sends "". Ids never contain "TOK<".
std::string RequestIdSource(const Order& order);

std::string CommandFor(const Order& order);
std::string ResponseFor(const Order& order);

// The tool's request id as a strict JSON parse of the whole payload finds it: the string value of
// a top-level "request_id"; empty otherwise.
std::string ReferenceRequestId(const std::string& payload);
// The response a tool must receive: `response` with "request_id" set to `rid` when it parses as
// one JSON object and serialises again, else `response` unchanged. Empty `rid` changes nothing.
std::string ReferenceInject(const std::string& response, const std::string& rid);

// The project-root command and the bridge's answer for `root` (request id not yet injected).
std::string NativeCommand(const std::string& rid);
std::string NativeAnswer(const std::string& root);

// Broadcast payloads: "BC<seq.size>" then bytes derived from seq, NUL and 0xFF included.
std::string BroadcastFor(uint64_t seq, size_t size);
size_t BroadcastMinSize(uint64_t seq);
// Checks a received broadcast; returns its seq, or nullopt when it is not well formed.
std::optional<uint64_t> CheckBroadcast(std::string_view payload);

std::string GreetingFor(const std::string& projectRoot);

inline constexpr std::string_view kPong = R"({"success":true,"message":"pong"})";
inline constexpr std::string_view kOverflowPrefix = R"({"success":false,"error":"response of )";

// A version hello value and the version the bridge must read from it.
struct VersionCase {
  const char* value;
  int version;
};
const VersionCase& VersionCaseAt(size_t index);
size_t VersionCaseCount();

// Fast deterministic generator (splitmix64).
class Rng {
 public:
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : Next() % n; }
  bool Chance(double p) { return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p; }
  // Roughly log-uniform in [low, high]: small sizes are common, large ones still come.
  uint64_t LogUniform(uint64_t low, uint64_t high);

 private:
  uint64_t state;
};

// Printable form of some bytes, for violation reports: at most `limit` of them, the unprintable
// ones as \xNN.
std::string Show(std::string_view bytes, size_t limit = 80);

}  // namespace quorvane::stress
