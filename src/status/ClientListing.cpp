#include "status/ClientListing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Quorvane.h"
#include "json/JsonString.h"

namespace quorvane {

namespace {

// Backspace and form feed come out as \u0008 and \u000c, as hosts have always read them here; a
// raw control byte or a bad UTF-8 run would make the whole listing unreadable for a strict parser,
// so the one is escaped and the other replaced.
constexpr JsonStringStyle kListingStyle{false, true};

}  // namespace

std::string EscapeJson(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  AppendJsonStringContent(escaped, text, kListingStyle);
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
