// Request-id injection against the document-based reference: for every response and request id
// both must give the same bytes, and whatever was changed must read back with the id in it.
//
// Input: one byte N, then the client's request id (the next N bytes, or all there are), then the
// response payload (the rest).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "relay/RequestId.h"
#include "support/ReferenceInjection.h"

using quorvane::fuzz::Expect;
using quorvane::fuzz::Printable;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t idLength = std::min<size_t>(data[0], size - 1);
  const std::string clientRequestId(input.substr(1, idLength));
  const std::string_view payload = input.substr(1 + idLength);

  const std::string injected = quorvane::InjectRequestId(payload, clientRequestId);
  const std::string expected =
      quorvane::testing::ReferenceInjectRequestId(payload, clientRequestId);
  Expect(injected == expected, [&] {
    return "injection of id " + Printable(clientRequestId) + " into " + Printable(payload) +
           "\n  injector:  " + Printable(injected) + "\n  reference: " + Printable(expected);
  });

  if (injected != payload) {
    // A changed response is one JSON object that carries the client's id as its "request_id".
    // Integers beyond 64 bits are kept as written, which the document cannot hold (past the
    // largest double it refuses them), so they are read as placeholders the same way the
    // reference reads them.
    quorvane::testing::reference_detail::BigIntegers big;
    const auto document = nlohmann::ordered_json::parse(
        quorvane::testing::reference_detail::MarkBigIntegers(injected, big), nullptr, false);
    const bool carriesId = !document.is_discarded() && document.is_object() &&
                           document.contains("request_id") &&
                           document.at("request_id").is_string() &&
                           document.at("request_id").get<std::string>() == clientRequestId;
    Expect(carriesId, [&] {
      return "changed response " + Printable(injected) + " does not carry id " +
             Printable(clientRequestId);
    });
  }
  return 0;
}
