// Percent-encoding of the project root: decoding the result gives the input back, the encoding
// is the one canonical form (only bytes outside the unreserved set are encoded, in upper-case
// hex), and the greeting that carries it stays one line of space-separated tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "connections/WireProtocol.h"
#include "relay/ProjectRootCommand.h"

namespace {

using quorvane::fuzz::Expect;
using quorvane::fuzz::Printable;

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int UpperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes strictly: false for anything but unreserved bytes and "%" with two upper-case hex
// digits, and for an escape of a byte that needed none.
bool Decode(std::string_view encoded, std::string& decoded) {
  decoded.clear();
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (Unreserved(encoded[i])) {
      decoded += encoded[i];
      continue;
    }
    if (encoded[i] != '%' || encoded.size() - i < 3) return false;
    const int high = UpperHexValue(encoded[i + 1]);
    const int low = UpperHexValue(encoded[i + 2]);
    if (high < 0 || low < 0) return false;
    const char byte = static_cast<char>(high * 16 + low);
    if (Unreserved(byte)) return false;
    decoded += byte;
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string encoded = quorvane::UrlEncodePath(text);
  std::string decoded;
  Expect(Decode(encoded, decoded) && decoded == text, [&] {
    return "encoding of " + Printable(text) + " is " + Printable(encoded) + ", which decodes to " +
           Printable(decoded);
  });

  // The greeting for this text taken as a data path: one line, and its last token carries the
  // project root encoded as above.
  const std::string root = quorvane::ProjectRootFromDataPath(std::string(text));
  const std::string greeting = quorvane::BuildGreeting(root);
  const std::string expected =
      std::string(quorvane::kGreetingPrefix) +
      (root.empty() ? "" : " PROJECT_ROOT=" + quorvane::UrlEncodePath(root)) + "\n";
  Expect(greeting == expected && greeting.find('\n') == greeting.size() - 1, [&] {
    return "greeting for data path " + Printable(text) + " is " + Printable(greeting);
  });
  // The root is the data path, with "/" for "\\", cut before one of its separators; a folder
  // directly under a drive keeps the drive's own separator ("C:/").
  std::string slashed(text);
  for (char& c : slashed) c = c == '\\' ? '/' : c;
  const bool driveRoot = root.size() == 3 && root[1] == ':' && root[2] == '/' &&
                         slashed.compare(0, root.size(), root) == 0;
  Expect(root.empty() || root == "/" || driveRoot ||
             (slashed.compare(0, root.size(), root) == 0 && slashed.size() > root.size() &&
              slashed[root.size()] == '/' && root.find('\\') == std::string::npos),
         [&] { return "project root of " + Printable(text) + " is " + Printable(root); });
  return 0;
}
