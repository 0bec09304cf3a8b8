// The bytes a tool and the bridge exchange on one connection.
//
// Server to tool: one greeting line, then frames. Tool to server: frames only.
//   greeting  "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3" [" PROJECT_ROOT=" encoded root] "\n"
//   frame     8-byte unsigned big-endian payload length n (1 <= n <= maxFrameBytes), n payload
//   bytes
// Incoming payloads, after trimming C-locale white space from both ends:
//   "ping"                      -> one frame {"success":true,"message":"pong"}
//   "PLATFORM=" value           -> the tool's platform, never answered
//   "CLIENT_VERSION=" value     -> the tool's protocol version (2 or more: broadcasts), never
//   answered anything else               -> a request for the host (or the bridge's own
//   project-root answer)
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr std::string_view kGreetingPrefix =
    "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
inline constexpr std::string_view kPong = R"({"success":true,"message":"pong"})";
inline constexpr std::string_view kPlatformPrefix = "PLATFORM=";
inline constexpr std::string_view kVersionPrefix = "CLIENT_VERSION=";

using FrameHeader = std::array<char, 8>;
FrameHeader EncodeFrameHeader(uint64_t length);
uint64_t DecodeFrameHeader(const FrameHeader& header);

// The parent folder of the data folder, with "/" separators and no trailing "/" (except "/"
// itself); empty when the path has no separator left once trailing ones are removed.
std::string ProjectRootFromDataPath(std::string path);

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

// Receives one frame from `fd` into `payload`. False when the peer closed, a receive failed (also
// after a shutdown), or the announced length is 0 or above `maxFrameBytes`: nothing more is read.
bool ReadFrame(int fd, std::string& payload, uint64_t maxFrameBytes);

}  // namespace quorvane
