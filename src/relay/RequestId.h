// Writing the tool's own "request_id" into a response before it goes out.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Writes the string `clientRequestId` into the response `payload` as its "request_id" member and
// returns true with the result in `out`: the object in compact form, members in their order, an
// existing top-level "request_id" replaced where it stands, otherwise the member appended last.
// A UTF-8 byte-order mark that opens the payload is skipped and left out of the result.
// Where a key repeats in an object (at any depth) the member keeps its first position and takes
// its last value. Strings come out with the shortest escapes (valid UTF-8 written raw), numbers
// in their shortest round-trip form, except that integers are copied as written (the one
// rewrite: "-0" becomes "0"), so an integer beyond 64 bits keeps every digit.
//
// Returns false when the payload must go out as it is: an empty `clientRequestId`, a payload
// that is not exactly one JSON object (invalid UTF-8, a NUL byte, a number with a fraction or an
// exponent beyond the range of a double, comments, trailing bytes), an id that is not valid
// UTF-8, or no memory. `out` is then unspecified. Takes time and memory linear in the size of the
// payload, whatever its shape or depth. Never throws; any thread may call it.
bool TryInjectRequestId(std::string_view payload, std::string_view clientRequestId,
                        std::string& out);

// The text that goes out: TryInjectRequestId's result, or `payload` byte for byte. Throws
// std::bad_alloc only when there is no memory for that copy.
std::string InjectRequestId(std::string_view payload, std::string_view clientRequestId);

}  // namespace quorvane
