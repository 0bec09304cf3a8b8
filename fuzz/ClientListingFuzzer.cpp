// The client listing the host fetches: for any ids, versions, endpoints and platform bytes it is
// one JSON text that gives every field back, with bad UTF-8 replaced as a careful decoder does,
// and its strings are escaped as the JSON library escapes them (but for \b and \f).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "status/ClientListing.h"

using quorvane::ClientListingEntry;
using quorvane::fuzz::Expect;
using quorvane::fuzz::Keys;
using quorvane::fuzz::Printable;
using quorvane::fuzz::ReplaceInvalidUtf8;

namespace {

// The JSON library's string writer with bad UTF-8 replaced, except that the listing writes
// backspace and form feed as \u0008 and \u000c: the escaped text between the quotation marks.
std::string LibraryEscaped(const std::string& text) {
  const std::string dumped =
      nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string escaped;
  for (size_t i = 1; i + 1 < dumped.size(); ++i) {
    if (dumped[i] != '\\') {
      escaped += dumped[i];
      continue;
    }
    const char letter = dumped[++i];
    if (letter == 'b') {
      escaped += "\\u0008";
    } else if (letter == 'f') {
      escaped += "\\u000c";
    } else {
      escaped += '\\';
      escaped += letter;
    }
  }
  return escaped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  std::vector<ClientListingEntry> entries(input.ConsumeIntegralInRange<size_t>(0, 4));
  for (ClientListingEntry& entry : entries) {
    entry.id = input.ConsumeIntegral<uint64_t>();
    entry.version = input.ConsumeIntegral<int>();
    entry.endpoint = input.ConsumeRandomLengthString(64);
    entry.platform = input.ConsumeRandomLengthString(256);
  }
  const std::string listing = quorvane::BuildClientListing(entries);
  for (const ClientListingEntry& entry : entries) {
    const std::string platform = entry.platform.empty() ? "unknown" : entry.platform;
    for (const std::string* text : {&entry.endpoint, &platform}) {
      const std::string escaped = quorvane::EscapeJson(*text);
      const std::string expected = LibraryEscaped(*text);
      Expect(escaped == expected, [&] {
        return "escape of " + Printable(*text) + " is " + Printable(escaped) + ", not " +
               Printable(expected);
      });
    }
  }

  Expect(listing.find_first_of("\n\r") == std::string::npos,
         [&] { return "listing spans lines: " + Printable(listing); });
  const auto document = nlohmann::ordered_json::parse(listing, nullptr, false);
  Expect(!document.is_discarded(), [&] { return "listing is not JSON: " + Printable(listing); });
  Expect(document.is_object() && document.size() == 1 && document.contains("clients") &&
             document.at("clients").is_array() && document.at("clients").size() == entries.size(),
         [&] {
           return "listing is not one \"clients\" array of " + std::to_string(entries.size()) +
                  ": " + Printable(listing);
         });
  for (size_t i = 0; i < entries.size(); ++i) {
    const ClientListingEntry& entry = entries[i];
    const auto& client = document.at("clients").at(i);
    const std::string platform = entry.platform.empty() ? "unknown" : entry.platform;
    bool same = client.is_object() && client.size() == 4;
    if (same) {
      same = Keys(client) == std::vector<std::string>{"id", "endpoint", "platform", "version"} &&
             client.at("id").is_number_unsigned() && client.at("id").get<uint64_t>() == entry.id &&
             client.at("version").is_number_integer() &&
             client.at("version").get<int64_t>() == entry.version &&
             client.at("endpoint").get<std::string>() == ReplaceInvalidUtf8(entry.endpoint) &&
             client.at("platform").get<std::string>() == ReplaceInvalidUtf8(platform);
    }
    Expect(same, [&] {
      return "entry " + std::to_string(i) + " (id " + std::to_string(entry.id) + ", endpoint " +
             Printable(entry.endpoint) + ", platform " + Printable(entry.platform) + ", version " +
             std::to_string(entry.version) + ") reads back wrong from " + Printable(listing);
    });
  }
  return 0;
}
