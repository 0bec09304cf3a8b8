#include "status/ClientListing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Quorvane.h"

namespace quorvane {

std::string EscapeJson(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (char c : text) {
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20) {
          // A raw control byte would make the whole listing invalid JSON for the host's parser.
          escaped += "\\u00";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0F];
        } else {
          escaped += c;
        }
      }
    }
  }
  return escaped;
}

std::string BuildClientListing(const std::vector<ClientListingEntry>& entries) {
  std::string text = "{\"clients\":[";
  bool first = true;
  for (const ClientListingEntry& entry : entries) {
    if (!first) text += ',';
    first = false;
    text += "{\"id\":";
    text += std::to_string(entry.id);
    text += ",\"endpoint\":\"";
    text += EscapeJson(entry.endpoint);
    text += "\",\"platform\":\"";
    text += EscapeJson(entry.platform.empty() ? std::string_view("unknown") : entry.platform);
    text += "\",\"version\":";
    text += std::to_string(entry.version);
    text += '}';
  }
  text += "]}";
  return text;
}

bool Quorvane::GetClientsJson(char* buffer, int bufferCapacity, int& outLength) {
  std::vector<ClientListingEntry> entries;
  {
    MutexLock lock(sessionsMutex);
    entries.reserve(sessions.size());
    for (const auto& entry : sessions) {
      const ClientSession& session = *entry.second;
      entries.push_back(
          {session.id, session.endpoint, session.platform, session.clientVersion.load()});
    }
  }
  const std::string text = BuildClientListing(entries);
  const int length = static_cast<int>(std::min<size_t>(text.size(), INT32_MAX));
  outLength = length;
  // The NUL needs a byte of its own: a text of exactly the capacity does not fit.
  if (length >= bufferCapacity) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[length] = '\0';
  return true;
}

}  // namespace quorvane
