// The streaming request scan against a full parse of the same text: both must find the same
// request id, type and action, or both must refuse the text.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "relay/CommandScan.h"

namespace {

using quorvane::CommandFacts;
using quorvane::fuzz::Expect;
using quorvane::fuzz::Printable;

std::optional<std::string> StringMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// What a document built from the whole text says. The parser stops at a NUL byte as if the text
// ended there, so a text holding one is refused outright: no JSON text contains one.
CommandFacts FactsFromDocument(std::string_view text) {
  CommandFacts facts;
  if (text.find('\0') != std::string_view::npos) return facts;
  const auto document = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) return facts;
  facts.isObject = true;
  facts.requestId = StringMember(document, "request_id");
  facts.type = StringMember(document, "type");
  const auto params = document.find("params");
  if (params != document.end() && params->is_object()) {
    facts.paramsIsObject = true;
    facts.action = StringMember(*params, "action");
  }
  return facts;
}

std::string Show(const std::optional<std::string>& value) {
  return value ? Printable(*value) : std::string("(none)");
}

std::string Show(const CommandFacts& facts) {
  return std::string("object=") + (facts.isObject ? "yes" : "no") +
         " request_id=" + Show(facts.requestId) + " type=" + Show(facts.type) +
         " params_object=" + (facts.paramsIsObject ? "yes" : "no") +
         " action=" + Show(facts.action);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const CommandFacts scanned = quorvane::ScanCommand(text);
  const CommandFacts expected = FactsFromDocument(text);
  const bool same = scanned.isObject == expected.isObject &&
                    scanned.requestId == expected.requestId && scanned.type == expected.type &&
                    scanned.paramsIsObject == expected.paramsIsObject &&
                    scanned.action == expected.action;
  Expect(same, [&] {
    return "scan of " + Printable(text) + "\n  scan:     " + Show(scanned) +
           "\n  document: " + Show(expected);
  });
  return 0;
}
