// What the fuzz targets share: how an oracle reports a mismatch, and an independent reading of
// UTF-8 to compare the library's replacement of bad bytes against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::fuzz {

// Bytes as a C string literal would show them, for messages about an input.
inline std::string Printable(std::string_view bytes, size_t limit = 400) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += static_cast<char>(byte);
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  out += bytes.size() > limit ? "\"..." : "\"";
  return out;
}

// An oracle found the library's answer wrong. Aborting makes libFuzzer keep the input as a crash
// artifact, so a mismatch fails a run exactly like a sanitizer report.
[[noreturn]] inline void Mismatch(const std::string& what) {
  std::fprintf(stderr, "==ORACLE MISMATCH== %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Checks one property of an answer; `describe` builds the message only when it does not hold.
template <typename Describe>
void Expect(bool holds, Describe&& describe) {
  if (!holds) Mismatch(describe());
}

// The member names of a parsed object, in the order of the text.
inline std::vector<std::string> Keys(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The UTF-8 encoding of a code point, written out from the definition.
inline std::string EncodeUtf8(uint32_t codePoint) {
  std::string out;
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
  return out;
}

// One to four bytes as a number, the first byte highest, so numbers of one length sort as the
// bytes.
inline uint32_t ShortBytesKey(std::string_view bytes) {
  uint32_t packed = 0;
  for (const char c : bytes) packed = (packed << 8) | static_cast<unsigned char>(c);
  return packed;
}

// For each length from 1 to 4, every start of an encoded character of that many bytes, and every
// whole character, as sorted keys. Built once by brute force from the encoder rather than from a
// table of byte ranges, so it shares no reasoning with the code under test. Encodings grow with the
// code point, so the lists come out sorted. Left out of the fuzzer's coverage: it is the same work
// for every input and would only slow each run down.
struct Utf8Tables {
  std::vector<uint32_t> starts[5];
  std::vector<uint32_t> characters[5];
};

__attribute__((no_sanitize("coverage"))) inline const Utf8Tables& GetUtf8Tables() {
  static const Utf8Tables tables = [] {
    Utf8Tables built;
    for (uint32_t codePoint = 0; codePoint <= 0x10FFFF; ++codePoint) {
      if (codePoint >= 0xD800 && codePoint <= 0xDFFF) continue;  // surrogates encode nothing
      const std::string encoded = EncodeUtf8(codePoint);
      built.characters[encoded.size()].push_back(ShortBytesKey(encoded));
      for (size_t length = 1; length <= encoded.size(); ++length) {
        std::vector<uint32_t>& starts = built.starts[length];
        const uint32_t key = ShortBytesKey(std::string_view(encoded).substr(0, length));
        if (starts.empty() || starts.back() != key) starts.push_back(key);
      }
    }
    return built;
  }();
  return tables;
}

__attribute__((no_sanitize("coverage"))) inline bool Holds(const std::vector<uint32_t>* lists,
                                                           std::string_view bytes) {
  const std::vector<uint32_t>& keys = lists[bytes.size()];
  const uint32_t key = ShortBytesKey(bytes);
  // Searched by hand: std::binary_search would be instrumented where it is instantiated.
  size_t low = 0;
  size_t high = keys.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (keys[middle] < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low < keys.size() && keys[low] == key;
}

// `text` with invalid UTF-8 replaced the way a careful decoder does it: wherever the bytes stop
// being the start of any encoded character, the longest start seen so far (or the single byte, if
// it starts none) becomes one U+FFFD.
__attribute__((no_sanitize("coverage"))) inline std::string ReplaceInvalidUtf8(
    std::string_view text) {
  const Utf8Tables& tables = GetUtf8Tables();
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t longest = 0;
    for (size_t length = 1; length <= 4 && i + length <= text.size(); ++length) {
      if (!Holds(tables.starts, text.substr(i, length))) break;
      longest = length;
    }
    if (longest > 0 && Holds(tables.characters, text.substr(i, longest))) {
      out.append(text.substr(i, longest));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += longest == 0 ? 1 : longest;
  }
  return out;
}

}  // namespace quorvane::fuzz
