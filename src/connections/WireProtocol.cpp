/*
 * Encodes and decodes the length-prefixed frames, builds the greeting and sorts trimmed payloads
 * into pings, hellos and requests. FrameReader turns a byte stream into frames: Receive fills a
 * buffer, Next cuts frames from it, and TakeFrame turns the last one into an owned buffer. Small
 * frames share the batch buffer, while a large one switches both Next and Receive to its own
 * buffer until it is complete. Callers drain Next until it reports NeedMore before they call
 * Receive again.
 */
#include "connections/WireProtocol.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace quorvane {

FrameHeader EncodeFrameHeader(uint64_t length) {
  FrameHeader header{};
  // Lowest byte last: a length of 258 puts 1 in byte 6 and 2 in byte 7.
  for (int i = 7; i >= 0; --i) {
    header[static_cast<size_t>(i)] = static_cast<char>(length & 0xFFu);
    length >>= 8;
  }
  return header;
}

uint64_t DecodeFrameHeader(const FrameHeader& header) {
  uint64_t length = 0;
  // Without the cast, a byte of 0xFF could be sign-extended where char is signed and overwrite the
  // higher bits.
  for (char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

void AppendFrame(std::string& out, std::string_view payload) {
  const FrameHeader header = EncodeFrameHeader(payload.size());
  out.append(header.data(), header.size());
  out.append(payload.data(), payload.size());
}

std::string UrlEncodePath(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size() * 3);
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~';
    if (unreserved) {
      encoded.push_back(c);
    } else {
      // A slash, 0x2F, becomes "%2F".
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 0x0F]);
    }
  }
  return encoded;
}

std::string BuildGreeting(std::string_view projectRoot) {
  std::string line(kGreetingPrefix);
  if (!projectRoot.empty()) {
    line += " PROJECT_ROOT=";
    // Encoding keeps spaces and line feeds of the path out of the greeting, where they would end
    // the token or the line early.
    line += UrlEncodePath(projectRoot);
  }
  line += '\n';
  return line;
}

namespace {

// isspace() in the "C" locale, without depending on the process's current locale.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

std::string_view TrimWhitespace(std::string_view text) {
  while (!text.empty() && IsCSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsCSpace(text.back())) text.remove_suffix(1);
  return text;
}

ClassifiedFrame ClassifyFrame(std::string_view trimmed) {
  if (trimmed == "ping") return {FrameKind::Ping, {}};
  if (StartsWith(trimmed, kPlatformPrefix)) {
    // Trimmed again because white space right after the prefix survives the caller's trim of the
    // whole payload.
    return {FrameKind::PlatformHello, TrimWhitespace(trimmed.substr(kPlatformPrefix.size()))};
  }
  if (StartsWith(trimmed, kVersionPrefix)) {
    return {FrameKind::VersionHello, TrimWhitespace(trimmed.substr(kVersionPrefix.size()))};
  }
  return {FrameKind::Request, {}};
}

int ParseClientVersion(std::string_view value) {
  // strtol needs a terminated string; the value may hold NUL bytes, which end the number anyway.
  const std::string text(value);
  // strtol sets errno on overflow but never clears it, so an old ERANGE would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  // "3abc" gives 3, while "abc", "0" and "-2" all give 1.
  if (end == text.c_str() || errno == ERANGE || parsed < 1 || parsed > INT_MAX) return 1;
  return static_cast<int>(parsed);
}

FrameReader::FrameReader(uint64_t maxFrameBytes, size_t batchBytes)
    : limit(maxFrameBytes), batchCapacity(std::max<size_t>(batchBytes, sizeof(FrameHeader))) {}

FrameReader::Status FrameReader::Next(std::string_view& payload) {
  // A large frame is freed only now, since the payload view handed out by the previous call
  // pointed into it.
  if (largeDone) {
    large.Free();
    largeLength = 0;
    largeDone = false;
  }
  last = {};
  if (largeLength != 0) {
    if (large.Size() < largeLength) return Status::NeedMore;
    largeDone = true;
    payload = large.View();
    return Status::Frame;
  }
  const size_t available = batch.Size() - consumed;
  if (available < sizeof(FrameHeader)) return Status::NeedMore;
  FrameHeader header{};
  std::memcpy(header.data(), batch.Data() + consumed, header.size());
  const uint64_t length = DecodeFrameHeader(header);
  if (length == 0 || length > limit) return Status::BadLength;
  // With a capacity of 65536, a payload of 65528 bytes still fits beside its header; 65529 takes
  // the large path.
  if (length + header.size() > batchCapacity) {
    // Too large for the batch buffer: what has arrived of it moves to a buffer of its own, which
    // then receives the rest directly.
    consumed += header.size();
    // The batch never holds more than batchCapacity bytes, header included, so this is always less
    // than the whole payload and empties the batch.
    const size_t have = std::min<size_t>(batch.Size() - consumed, static_cast<size_t>(length));
    // Memory already faulted in for an earlier large frame is taken whole; otherwise the buffer
    // grows with what arrives, so a header alone commits nothing.
    if (!large.ReserveRecycled(static_cast<size_t>(length))) {
      large.Reserve(std::min<size_t>(static_cast<size_t>(length), std::max(kBatchBytes, have)));
    }
    large.Append({batch.Data() + consumed, have});
    consumed += have;
    largeLength = length;
    // Recurses once at most: largeLength is now set, so the call ends in the large-frame branch.
    return Next(payload);
  }
  if (available < length + header.size()) return Status::NeedMore;
  last = {batch.Data() + consumed + header.size(), static_cast<size_t>(length)};
  consumed += header.size() + static_cast<size_t>(length);
  payload = last;
  return Status::Frame;
}

// Meant to follow a Next that returned Frame. A large frame is moved out without a copy; a small
// one is copied, because the batch buffer is reused by later receives.
ByteBuffer FrameReader::TakeFrame() {
  ByteBuffer frame;
  if (largeDone) {
    frame = std::move(large);
    largeLength = 0;
    largeDone = false;
  } else {
    frame.Reserve(last.size());
    frame.Append(last);
  }
  return frame;
}

std::ptrdiff_t FrameReader::Receive(platform::Socket fd) {
  char* into = nullptr;
  size_t room = 0;
  if (largeLength != 0) {
    if (large.Size() == large.Capacity() &&
        !large.ReserveRecycled(static_cast<size_t>(largeLength))) {
      // Doubling, capped at the announced length, keeps memory in step with the bytes that really
      // arrived.
      large.Reserve(std::min<size_t>(static_cast<size_t>(largeLength), large.Capacity() * 2));
    }
    into = large.Data() + large.Size();
    // Capped at the frame's end even if the buffer is larger, so bytes of the following frame stay
    // in the socket for the batch.
    room = std::min<size_t>(large.Capacity(), static_cast<size_t>(largeLength)) - large.Size();
  } else {
    if (batch.Capacity() == 0) batch.Reserve(batchCapacity);
    if (consumed > 0) {
      // Keeps the unread tail at the front, so the buffer never needs to grow.
      const size_t rest = batch.Size() - consumed;
      std::memmove(batch.Data(), batch.Data() + consumed, rest);
      batch.SetSize(rest);
      consumed = 0;
    }
    into = batch.Data() + batch.Size();
    // Once Next has reported NeedMore, the unread tail is shorter than the capacity, so room is
    // above zero. A receive into no room would return 0 and look like the end of the stream.
    room = batchCapacity - batch.Size();
  }
  const std::ptrdiff_t received = platform::Receive(fd, into, room);
  if (received > 0) {
    if (largeLength != 0) {
      large.SetSize(large.Size() + static_cast<size_t>(received));
    } else {
      batch.SetSize(batch.Size() + static_cast<size_t>(received));
    }
  }
  return received;
}

}  // namespace quorvane
