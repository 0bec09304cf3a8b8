#include "status/ClientListing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

std::vector<ClientListingEntry> ListingEntries(
    const std::vector<std::shared_ptr<Connection>>& connections) {
  std::vector<ClientListingEntry> entries;
  entries.reserve(connections.size());
  for (const auto& connection : connections) {
    entries.push_back(
        {connection->id, connection->endpoint, connection->Platform(), connection->Version()});
  }
  return entries;
}

}  // namespace quorvane
