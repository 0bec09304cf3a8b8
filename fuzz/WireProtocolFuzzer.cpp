// Frames and hellos as a tool sends them: the frame reader against a plain split of the same
// bytes, and trimming, classification and the version hello against readings written out from
// the wire rules.
//
// Input: one byte that sets the frame limit, then the bytes a tool sends on a connection. Those
// bytes are also taken as a single payload, so the hello rules are reached without a valid header.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "connections/WireProtocol.h"

namespace {

using quorvane::ClassifiedFrame;
using quorvane::FrameHeader;
using quorvane::FrameKind;
using quorvane::fuzz::Expect;
using quorvane::fuzz::Mismatch;
using quorvane::fuzz::Printable;

constexpr std::string_view kCSpace = " \t\n\v\f\r";

bool IsCSpace(char c) { return kCSpace.find(c) != std::string_view::npos; }

std::string_view ReferenceTrim(std::string_view text) {
  const size_t first = text.find_first_not_of(kCSpace);
  if (first == std::string_view::npos) return text.substr(text.size());
  const size_t last = text.find_last_not_of(kCSpace);
  return text.substr(first, last - first + 1);
}

// Base-10 like strtol: leading white space, a sign, digits, and anything after them ignored;
// nothing readable, a value outside int, or one below 1 is version 1.
int ReferenceVersion(std::string_view value) {
  size_t i = 0;
  while (i < value.size() && IsCSpace(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  bool anyDigit = false;
  bool tooLarge = false;
  uint64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    anyDigit = true;
    number = number * 10 + static_cast<uint64_t>(value[i] - '0');
    if (number > INT_MAX) {
      tooLarge = true;
      number = INT_MAX;  // keeps the arithmetic in range; the value is lost anyway
    }
  }
  if (!anyDigit || negative || tooLarge || number == 0) return 1;
  return static_cast<int>(number);
}

uint64_t ReferenceLength(std::string_view header) {
  uint64_t length = 0;
  for (size_t i = 0; i < 8; ++i) {
    length += static_cast<uint64_t>(static_cast<unsigned char>(header[i])) << (8 * (7 - i));
  }
  return length;
}

bool Within(std::string_view part, std::string_view whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

void CheckPayload(std::string_view payload) {
  const std::string_view trimmed = quorvane::TrimWhitespace(payload);
  Expect(Within(trimmed, payload) && trimmed == ReferenceTrim(payload) &&
             (trimmed.empty() || trimmed.data() == ReferenceTrim(payload).data()),
         [&] { return "trim of " + Printable(payload) + " gave " + Printable(trimmed); });

  const ClassifiedFrame frame = quorvane::ClassifyFrame(trimmed);
  FrameKind kind = FrameKind::Request;
  std::string_view value;
  if (trimmed == "ping") {
    kind = FrameKind::Ping;
  } else if (trimmed.rfind(quorvane::kPlatformPrefix, 0) == 0) {
    kind = FrameKind::PlatformHello;
    value = ReferenceTrim(trimmed.substr(quorvane::kPlatformPrefix.size()));
  } else if (trimmed.rfind(quorvane::kVersionPrefix, 0) == 0) {
    kind = FrameKind::VersionHello;
    value = ReferenceTrim(trimmed.substr(quorvane::kVersionPrefix.size()));
  }
  Expect(
      frame.kind == kind && frame.value == value && (value.empty() || Within(frame.value, trimmed)),
      [&] {
        return "classification of " + Printable(trimmed) + ": kind " +
               std::to_string(static_cast<int>(frame.kind)) + " value " + Printable(frame.value) +
               ", expected kind " + std::to_string(static_cast<int>(kind)) + " value " +
               Printable(value);
      });

  for (const std::string_view text : {frame.value, payload}) {
    const int version = quorvane::ParseClientVersion(text);
    Expect(version == ReferenceVersion(text), [&] {
      return "version of " + Printable(text) + " read as " + std::to_string(version) +
             ", expected " + std::to_string(ReferenceVersion(text));
    });
  }
}

void CheckHeader(std::string_view bytes) {
  std::string padded(bytes.substr(0, 8));
  padded.resize(8, '\0');
  FrameHeader header{};
  std::copy(padded.begin(), padded.end(), header.begin());
  const uint64_t length = quorvane::DecodeFrameHeader(header);
  Expect(length == ReferenceLength(padded) && quorvane::EncodeFrameHeader(length) == header, [&] {
    return "frame header " + Printable(padded) + " decoded as " + std::to_string(length);
  });
}

// The frames a reader must deliver from `stream`: whole frames up to the end of the bytes, the
// first length of 0 or above the limit, or the first frame cut off by the end.
std::vector<std::string_view> ReferenceFrames(std::string_view stream, uint64_t maxFrameBytes) {
  std::vector<std::string_view> frames;
  size_t at = 0;
  while (stream.size() - at >= 8) {
    const uint64_t length = ReferenceLength(stream.substr(at, 8));
    if (length == 0 || length > maxFrameBytes || length > stream.size() - at - 8) break;
    frames.push_back(stream.substr(at + 8, static_cast<size_t>(length)));
    at += 8 + static_cast<size_t>(length);
  }
  return frames;
}

// Runs one frame reader over `stream` as a tool would send it and then close its end, and
// compares what it delivers with the plain split. `readNext` reads one frame from the socket,
// false when the connection is to end.
void CheckReader(const char* name, std::string_view stream, uint64_t maxFrameBytes,
                 const std::function<bool(int fd, std::string& payload)>& readNext) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Mismatch("no socket pair");
  // The whole stream fits the socket buffer (inputs are capped below it), so one thread does it.
  size_t sent = 0;
  while (sent < stream.size()) {
    const ssize_t n = ::send(fds[0], stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Mismatch("socket pair refused the stream");
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);

  const std::vector<std::string_view> expected = ReferenceFrames(stream, maxFrameBytes);
  std::string payload;
  for (size_t i = 0; i <= expected.size(); ++i) {
    const bool read = readNext(fds[1], payload);
    if (i == expected.size()) {
      Expect(!read, [&] {
        return std::string(name) + " delivered a frame past the end: " + Printable(payload);
      });
    } else {
      Expect(read && payload == expected[i], [&] {
        return std::string(name) + " frame " + std::to_string(i) + ": " +
               (read ? Printable(payload) : std::string("(ended)")) + ", expected " +
               Printable(expected[i]);
      });
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  for (const std::string_view frame : expected) CheckPayload(frame);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 32 * 1024) return 0;
  const uint64_t maxFrameBytes = 1 + uint64_t{data[0]} * 16;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  CheckHeader(stream);
  CheckPayload(stream);
  // A small batch buffer, chosen by the input too, so that frames larger than it take the path of
  // a buffer of their own as often as small ones share the batch.
  const size_t batchBytes = 16 + (size > 1 ? size_t{data[size - 1]} * 4 : 0);
  quorvane::FrameReader reader(maxFrameBytes, batchBytes);
  CheckReader("FrameReader", stream, maxFrameBytes, [&](int fd, std::string& payload) {
    for (;;) {
      std::string_view frame;
      const quorvane::FrameReader::Status status = reader.Next(frame);
      if (status == quorvane::FrameReader::Status::Frame) {
        // Alternately as a view and as a buffer taken out of the reader.
        if (frame.size() % 2 == 0) {
          payload.assign(frame);
        } else {
          const quorvane::ByteBuffer taken = reader.TakeFrame();
          payload.assign(taken.View());
        }
        return true;
      }
      if (status == quorvane::FrameReader::Status::BadLength) return false;
      if (reader.Receive(fd) <= 0) return false;
    }
  });
  return 0;
}
