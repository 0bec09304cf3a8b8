#include "connections/WireProtocol.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace quorvane {

FrameHeader EncodeFrameHeader(uint64_t length) {
  FrameHeader header{};
  for (int i = 7; i >= 0; --i) {
    header[static_cast<size_t>(i)] = static_cast<char>(length & 0xFFu);
    length >>= 8;
  }
  return header;
}

uint64_t DecodeFrameHeader(const FrameHeader& header) {
  uint64_t length = 0;
  for (char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
  return length;
}

std::string ProjectRootFromDataPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  path.resize(slash);
  return path;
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
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || parsed < 1 || parsed > INT_MAX) return 1;
  return static_cast<int>(parsed);
}

namespace {

constexpr size_t kFirstReceiveChunk = size_t{1} << 20;

bool ReceiveExactly(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t received = ::recv(fd, data, size, MSG_WAITALL);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    data += received;
    size -= static_cast<size_t>(received);
  }
  return true;
}

}  // namespace

bool ReadFrame(int fd, std::string& payload, uint64_t maxFrameBytes) {
  FrameHeader header{};
  if (!ReceiveExactly(fd, header.data(), header.size())) return false;
  const uint64_t length = DecodeFrameHeader(header);
  if (length == 0 || length > maxFrameBytes) return false;
  // Memory follows the bytes that actually arrive: a header alone announcing a huge frame does not
  // make the editor commit that much memory up front.
  const auto total = static_cast<size_t>(length);
  size_t filled = 0;
  payload.clear();
  while (filled < total) {
    const size_t next = std::min(total, std::max(kFirstReceiveChunk, filled * 2));
    payload.resize(next);
    if (!ReceiveExactly(fd, payload.data() + filled, next - filled)) return false;
    filled = next;
  }
  return true;
}

}  // namespace quorvane
