// The list of connected tools handed to the host.
//
// One line, no spaces:
//   {"clients":[{"id":1,"endpoint":"::1:5000","platform":"linux","version":2},...]}
// Entries are in session-table order, separated by single commas; no tools gives {"clients":[]}.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connections/Connection.h"

namespace quorvane {

// Escapes `text` for a JSON string: quotation mark, reverse solidus, line feed, carriage return and
// tab as two-character escapes, every other byte below 0x20 (backspace and form feed included) as
// \u00xx (lower-case hex), 0x7F and well-formed UTF-8 sequences unchanged. Each run of bytes that
// is not UTF-8 (the longest start of a sequence that cannot be completed, or a byte that starts
// none: overlong forms, surrogates, values above U+10FFFF, stray continuation bytes, a sequence cut
// off) becomes one U+FFFD, as in the state file, so the listing is always valid JSON. Called on the
// host's thread that asks for the listing; touches no shared state.
std::string EscapeJson(std::string_view text);

struct ClientListingEntry {
  uint64_t id;
  std::string endpoint;
  std::string platform;
  int version;
};

std::string BuildClientListing(const std::vector<ClientListingEntry>& entries);

// The entries for a snapshot of the connected tools, in its order. Any thread.
std::vector<ClientListingEntry> ListingEntries(
    const std::vector<std::shared_ptr<Connection>>& connections);

}  // namespace quorvane
