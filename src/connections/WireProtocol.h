// The bytes a tool and the bridge exchange on one connection.
//
// Server to tool: one greeting line, then frames. Tool to server: frames only.
//
// ```
// greeting  "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3" [" PROJECT_ROOT=" encoded root] "\n"
// frame     8-byte unsigned big-endian payload length n (1 <= n <= maxFrameBytes), then n bytes
// ```
//
// Incoming payloads, after trimming C-locale white space from both ends:
//
// ```
// "ping"                   -> one frame {"success":true,"message":"pong"}
// "PLATFORM=" value        -> the tool's platform, never answered
// "CLIENT_VERSION=" value  -> the tool's protocol version (2 or more: broadcasts), never answered
// anything else            -> a request for the host (or the bridge's own project-root answer)
// ```
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/ByteBuffer.h"
#include "platform/Platform.h"

namespace quorvane {

inline constexpr std::string_view kGreetingPrefix =
    "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
inline constexpr std::string_view kPong = R"({"success":true,"message":"pong"})";
inline constexpr std::string_view kPlatformPrefix = "PLATFORM=";
inline constexpr std::string_view kVersionPrefix = "CLIENT_VERSION=";

using FrameHeader = std::array<char, 8>;
FrameHeader EncodeFrameHeader(uint64_t length);
uint64_t DecodeFrameHeader(const FrameHeader& header);
// Appends the 8-byte big-endian length of `payload` and the payload to `out`.
void AppendFrame(std::string& out, std::string_view payload);

// Percent-encodes every byte but ASCII letters, digits and "-._~", with upper-case hex digits.
std::string UrlEncodePath(std::string_view text);

// The whole greeting line, line feed included, for a project root (empty: no PROJECT_ROOT token).
std::string BuildGreeting(std::string_view projectRoot);

// Removes bytes for which isspace() is true in the "C" locale from both ends.
std::string_view TrimWhitespace(std::string_view text);

enum class FrameKind { Ping, PlatformHello, VersionHello, Request };

struct ClassifiedFrame {
  FrameKind kind;
  std::string_view value;  // the trimmed hello value; empty for pings and requests
};

// Classifies an already trimmed payload; the first matching kind wins.
ClassifiedFrame ClassifyFrame(std::string_view trimmed);

// Reads a version hello value like strtol in base 10 (sign, digits, anything after ignored);
// unreadable, out of int range, or below 1 gives 1.
int ParseClientVersion(std::string_view value);

// Cuts frames out of one connection's byte stream. Many small frames arrive with one receive into
// a reusable 64 KiB buffer; a frame too large for it gets a buffer of its own, handed on without a
// copy: a recycled mapping of its whole length when one is at hand (memory the process holds
// already), else one that grows with the bytes that actually arrive (a header alone commits no
// memory).
class FrameReader {
 public:
  static constexpr size_t kBatchBytes = size_t{64} << 10;

  // `batchBytes` other than the default only for tests of the large-frame path.
  explicit FrameReader(uint64_t maxFrameBytes, size_t batchBytes = kBatchBytes);

  enum class Status { Frame, NeedMore, BadLength };
  // The next complete frame among the bytes received so far. On Frame, `payload` views it until
  // the next call of any member. BadLength: the announced length is 0 or above the limit; the
  // connection must end, nothing more is read.
  Status Next(std::string_view& payload);
  // The frame that Next returned last, as a buffer of its own.
  ByteBuffer TakeFrame();
  // One receive into the free space: recv's result (bytes, 0 at the end of the stream, negative on
  // an error), interrupted calls retried.
  std::ptrdiff_t Receive(platform::Socket fd);

  size_t ReservedBytes() const { return batch.Capacity() + large.Capacity(); }

 private:
  const uint64_t limit;
  const size_t batchCapacity;
  ByteBuffer batch;
  size_t consumed = 0;       // bytes of `batch` already cut into frames
  ByteBuffer large;          // the payload of the large frame in progress
  uint64_t largeLength = 0;  // its announced length, 0 when none is in progress
  bool largeDone = false;    // Next returned it; dropped or taken before the next one
  std::string_view last;     // the frame Next returned last, when it lies in `batch`
};

}  // namespace quorvane
