#include "status/ClientListing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/Quorvane.h"

namespace quorvane {

namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// One character of `text`, which starts with a byte of 0x80 or above: the well-formed UTF-8
// sequence there, or, when there is none, the longest start of one (at least its first byte), which
// then stands for one bad character. Cutting bad input this way gives the same replacement
// characters as the state file's JSON writer, so the host sees one text in both places.
struct MultiByteCharacter {
  size_t length;
  bool valid;
};

MultiByteCharacter ReadMultiByte(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t continuations = 0;
  // The range of the second byte; the bounds other than 0x80 and 0xBF rule out overlong forms,
  // surrogates and values above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead == 0xE0) {
    continuations = 2;
    low = 0xA0;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    continuations = 2;
    if (lead == 0xED) high = 0x9F;
  } else if (lead == 0xF0) {
    continuations = 3;
    low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    continuations = 3;
  } else if (lead == 0xF4) {
    continuations = 3;
    high = 0x8F;
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5 to FF: never the start of a character
  }
  size_t length = 1;
  while (length <= continuations && length < text.size()) {
    const auto byte = static_cast<unsigned char>(text[length]);
    if (byte < low || byte > high) break;
    ++length;
    low = 0x80;
    high = 0xBF;
  }
  return {length, length == continuations + 1};
}

}  // namespace

std::string EscapeJson(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string escaped;
  escaped.reserve(text.size() + 8);
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Copying invalid UTF-8 through would make the whole listing unreadable for a strict parser.
      const MultiByteCharacter character = ReadMultiByte(text.substr(i));
      if (character.valid) {
        escaped.append(text.substr(i, character.length));
      } else {
        escaped.append(kReplacementCharacter);
      }
      i += character.length;
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        escaped += "\\\"";
        break;
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (byte < 0x20) {
          // A raw control byte would make the whole listing invalid JSON for the host's parser.
          escaped += "\\u00";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0F];
        } else {
          escaped += c;
        }
    }
  }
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
