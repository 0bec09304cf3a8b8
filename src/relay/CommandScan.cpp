#include "relay/CommandScan.h"

#include <cstddef>
#include <nlohmann/json.hpp>

namespace quorvane {

namespace {

using nlohmann::json;

// Streams parse events and keeps only the members of interest. `depth` counts the containers
// that are open: members of the command sit at depth 1, members of "params" at depth 2.
class FactsCollector {
 public:
  explicit FactsCollector(CommandFacts& out) : facts(out) {}

  bool null() { return Scalar(nullptr); }
  bool boolean(bool) { return Scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return Scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(nullptr); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(nullptr); }
  bool string(json::string_t& value) { return Scalar(&value); }
  bool binary(json::binary_t&) { return Scalar(nullptr); }

  bool start_object(std::size_t) {
    if (depth == 0) facts.isObject = true;
    OpenContainer(true);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    OpenContainer(false);
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }

  bool key(json::string_t& name) {
    if (depth == 1) {
      topKey = Classify(name);
      if (topKey == Member::Params) {
        // A repeated "params" replaces the earlier one entirely.
        facts.paramsIsObject = false;
        facts.action.reset();
      }
    } else if (depth == 2 && inParams) {
      paramsKeyIsAction = name == "action";
      if (paramsKeyIsAction) facts.action.reset();
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Member { Other, RequestId, Type, Params };

  static Member Classify(const std::string& name) {
    if (name == "request_id") return Member::RequestId;
    if (name == "type") return Member::Type;
    if (name == "params") return Member::Params;
    return Member::Other;
  }

  // A value starts at the current depth; `text` is set for strings only.
  bool Scalar(json::string_t* text) {
    if (depth == 1) {
      AssignTop(text);
    } else if (depth == 2 && inParams && paramsKeyIsAction) {
      if (text != nullptr) facts.action = std::move(*text);
    }
    return true;
  }

  void AssignTop(json::string_t* text) {
    switch (topKey) {
      case Member::RequestId:
        if (text != nullptr) {
          facts.requestId = std::move(*text);
        } else {
          facts.requestId.reset();
        }
        break;
      case Member::Type:
        if (text != nullptr) {
          facts.type = std::move(*text);
        } else {
          facts.type.reset();
        }
        break;
      case Member::Params:
      case Member::Other:
        break;
    }
  }

  void OpenContainer(bool isObject) {
    if (depth == 1) {
      // A container as the value of a member: only "params" as an object matters.
      AssignTop(nullptr);
      if (topKey == Member::Params) facts.paramsIsObject = isObject;
      inParams = topKey == Member::Params && isObject;
    } else if (depth == 2 && inParams && paramsKeyIsAction) {
      facts.action.reset();
    }
    ++depth;
  }

  CommandFacts& facts;
  std::size_t depth = 0;
  Member topKey = Member::Other;
  bool inParams = false;
  bool paramsKeyIsAction = false;
};

}  // namespace

CommandFacts ScanCommand(std::string_view text) {
  CommandFacts facts;
  // The parser takes a NUL byte for the end of its input; no JSON text contains one, so a text with
  // one is not JSON, whatever precedes it.
  if (text.find('\0') != std::string_view::npos) return facts;
  try {
    FactsCollector collector(facts);
    if (json::sax_parse(text.begin(), text.end(), &collector,
                        nlohmann::detail::input_format_t::json, true)) {
      return facts;
    }
  } catch (...) {
    // Whatever the parser throws (it should report through parse_error), the facts are unknown.
  }
  return CommandFacts{};
}

}  // namespace quorvane
