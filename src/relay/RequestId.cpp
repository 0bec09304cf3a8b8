#include "relay/RequestId.h"

#include <cstdint>
#include <string>
#include <vector>

#include "json/JsonString.h"
#include "relay/DirectWriter.h"
#include "relay/JsonLexer.h"
#include "relay/JsonScan.h"
#include "relay/MemberKeys.h"
#include "relay/TreeBuilder.h"

// The text that goes out must be what writing the parsed document with nlohmann-json would give
// (tools already depend on those bytes), but building that document costs a linear key search
// per member of an insertion-ordered object. So one pass validates exactly what the library's
// parser accepts and writes each token the way its serializer does, straight into the result;
// only a repeated key (rare) takes a second pass, which builds a tree of the members.
//
// Called on the thread that sends the response: a tool's writer, or its reader for the answers
// the bridge gives itself. Nothing is shared between calls but the hash seed of MemberKeys.

namespace quorvane {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

bool TryInjectRequestId(std::string_view payload, std::string_view clientRequestId,
                        std::string& out) {
  using namespace injection;
  if (clientRequestId.empty()) return false;
  // Some hosts write their answers as files that open with a UTF-8 byte-order mark; a parser
  // skips the mark there (only there), and the result goes out without it.
  if (payload.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    payload.remove_prefix(kByteOrderMark.size());
  }
  // Cheapest refusal first: anything but an object cannot take a member.
  const char* const first = SkipWhitespace(payload.data(), payload.data() + payload.size());
  if (first == payload.data() + payload.size() || *first != '{') return false;
  try {
    // The library's strict writer refuses an id that is not UTF-8, and so does this.
    std::string idText;
    if (!AppendJsonString(idText, clientRequestId, kStrictJsonStyle)) return false;
    std::vector<uint64_t> repeated;
    size_t nodes = 0;
    size_t textBytes = 0;
    {
      DirectWriter writer(out, idText);
      // Room for the payload and the member written in: its comma, key, colon and value.
      writer.Text().Reserve(payload.size() + kRequestIdKey.size() + 2 + idText.size());
      if (!ScanObject(payload, writer)) return false;
      if (writer.Repeated().empty()) {
        writer.Finish();
        return true;
      }
      repeated = writer.Repeated();
      nodes = writer.Nodes();
      textBytes = writer.Text().Size();
    }
    TreeBuilder tree(idText, repeated, nodes, textBytes);
    if (!ScanObject(payload, tree)) return false;
    tree.Write(out);
    return true;
  } catch (...) {
    // No memory: the response goes out as the host wrote it.
    return false;
  }
}

std::string InjectRequestId(std::string_view payload, std::string_view clientRequestId) {
  std::string out;
  if (TryInjectRequestId(payload, clientRequestId, out)) return out;
  return std::string(payload);
}

}  // namespace quorvane
