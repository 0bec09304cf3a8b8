#include "relay/RequestId.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

// The text that goes out must be what writing the parsed document with nlohmann-json would give
// (tools already depend on those bytes), but building that document costs a linear key search
// per member of an insertion-ordered object. So one pass validates exactly what the library's
// parser accepts and writes each token the way its serializer does, straight into the result;
// only a repeated key (rare) takes a second pass, which builds a tree of the members.

namespace quorvane {

namespace {

constexpr size_t kNone = static_cast<size_t>(-1);
constexpr std::string_view kRequestIdKey = "\"request_id\"";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// A growable byte buffer written through a raw pointer: the writers put out many small pieces,
// and std::string::append pays a length check and a terminator for each. Clears `target`.
class Output {
 public:
  explicit Output(std::string& target) : text(target) { text.clear(); }

  size_t Size() const { return used; }
  const char* Data() const { return base; }
  // Room for `extra` more bytes, written at the returned pointer and then claimed by Advance.
  char* Reserve(size_t extra) {
    if (capacity - used < extra) Grow(extra);
    return base + used;
  }
  void Advance(size_t n) { used += n; }
  void Put(char c) {
    *Reserve(1) = c;
    ++used;
  }
  void Append(const char* bytes, size_t n) {
    char* to = Reserve(n);
    if (n <= 16) {
      // Most pieces are short: a call to memcpy would cost more than the copy.
      for (size_t i = 0; i < n; ++i) to[i] = bytes[i];
    } else {
      std::memcpy(to, bytes, n);
    }
    used += n;
  }
  void Append(std::string_view bytes) { Append(bytes.data(), bytes.size()); }
  // Append for a piece of the payload, which ends at `sourceEnd`: short pieces are copied as 16
  // bytes at once when that many can be read, the excess landing in room reserved past the end.
  void AppendFrom(const char* bytes, size_t n, const char* sourceEnd) {
    char* to = Reserve(n + 16);
    if (n <= 16 && sourceEnd - bytes >= 16) {
      std::memcpy(to, bytes, 16);
    } else {
      std::memcpy(to, bytes, n);
    }
    used += n;
  }
  void Truncate(size_t n) { used = n; }
  void Finish() { text.resize(used); }

 private:
  [[gnu::noinline]] void Grow(size_t extra) {
    text.resize(std::max({text.size() * 2, used + extra, size_t{256}}));
    base = &text[0];
    capacity = text.size();
  }

  std::string& text;
  char* base = nullptr;
  size_t used = 0;
  size_t capacity = 0;  // text.size(), kept here where the writers look for it
};

size_t Distance(const char* from, const char* to) { return static_cast<size_t>(to - from); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

const char* SkipWhitespace(const char* p, const char* end) {
  if (p != end && Byte(*p) > ' ') return p;  // compact text has none
  while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  return p;
}

// The length of the well-formed UTF-8 sequence that starts at `p` with a byte of 0x80 or more,
// or 0: no overlong forms, no surrogates, nothing past U+10FFFF (what the parser and the writer
// both insist on).
size_t Utf8Length(const char* p, const char* end) {
  const size_t available = Distance(p, end);
  const auto follows = [&](size_t i, unsigned low = 0x80, unsigned high = 0xBF) {
    return i < available && Byte(p[i]) >= low && Byte(p[i]) <= high;
  };
  const unsigned lead = Byte(p[0]);
  if (lead >= 0xC2 && lead <= 0xDF) return follows(1) ? 2 : 0;
  if (lead == 0xE0) return follows(1, 0xA0) && follows(2) ? 3 : 0;
  if (lead == 0xED) return follows(1, 0x80, 0x9F) && follows(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return follows(1) && follows(2) ? 3 : 0;
  if (lead == 0xF0) return follows(1, 0x90) && follows(2) && follows(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return follows(1) && follows(2) && follows(3) ? 4 : 0;
  if (lead == 0xF4) return follows(1, 0x80, 0x8F) && follows(2) && follows(3) ? 4 : 0;
  return 0;
}

// The high bit of each of the eight bytes of `w` (read little-endian) that is a quote, a
// backslash, a control character or not ASCII: the bytes where a string scan has to look closer.
// Each term is the classic "some byte is zero / below n" test, whose false alarms only ever sit
// above a true one, so the lowest bit set always marks a special byte.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "words are read little-endian");
uint64_t SpecialBytes(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHighs = 0x8080808080808080;
  const uint64_t quote = w ^ (kOnes * '"');
  const uint64_t backslash = w ^ (kOnes * '\\');
  const uint64_t flags = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                         ((w - kOnes * 0x20) & ~w) | w;
  return flags & kHighs;
}

// Skips bytes that a string holds as they are (printable ASCII but the quote and the backslash,
// and well-formed UTF-8). Stops at the first other byte, at `end`, or returns nullptr at a
// malformed UTF-8 sequence.
[[gnu::always_inline]] inline const char* SkipPlainBytes(const char* p, const char* end) {
  for (;;) {
    while (Distance(p, end) >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      const uint64_t special = SpecialBytes(w);
      if (special != 0) {
        p += __builtin_ctzll(special) / 8;
        break;
      }
      p += 8;
    }
    if (p == end) return p;
    const unsigned c = Byte(*p);
    if (c == '"' || c == '\\' || c < 0x20) return p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const size_t n = Utf8Length(p, end);
    if (n == 0) return nullptr;
    p += n;
  }
}

// Appends code point `cp` of a string the way the library's writer does: the short escapes for
// quote, backslash, \b \f \n \r \t; \u00xx in lower-case hex for the other control characters;
// UTF-8 for everything else ('/' and DEL included).
void AppendCodePoint(uint32_t cp, Output& out) {
  char* w = out.Reserve(6);
  const auto shortEscape = [&](char c) {
    w[0] = '\\';
    w[1] = c;
    out.Advance(2);
  };
  switch (cp) {
    case '\b':
      return shortEscape('b');
    case '\t':
      return shortEscape('t');
    case '\n':
      return shortEscape('n');
    case '\f':
      return shortEscape('f');
    case '\r':
      return shortEscape('r');
    case '"':
      return shortEscape('"');
    case '\\':
      return shortEscape('\\');
    default:
      break;
  }
  if (cp <= 0x1F) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::memcpy(w, "\\u00", 4);
    w[4] = kHex[cp >> 4];
    w[5] = kHex[cp & 0xF];
    out.Advance(6);
  } else if (cp < 0x80) {
    w[0] = static_cast<char>(cp);
    out.Advance(1);
  } else if (cp < 0x800) {
    w[0] = static_cast<char>(0xC0 | (cp >> 6));
    w[1] = static_cast<char>(0x80 | (cp & 0x3F));
    out.Advance(2);
  } else if (cp < 0x10000) {
    w[0] = static_cast<char>(0xE0 | (cp >> 12));
    w[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[2] = static_cast<char>(0x80 | (cp & 0x3F));
    out.Advance(3);
  } else {
    w[0] = static_cast<char>(0xF0 | (cp >> 18));
    w[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    w[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    w[3] = static_cast<char>(0x80 | (cp & 0x3F));
    out.Advance(4);
  }
}

// The four hex digits at `p` (either case), or false.
bool ReadHex4(const char* p, const char* end, uint32_t& value) {
  if (Distance(p, end) < 4) return false;
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    uint32_t digit;
    if (IsDigit(c)) {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    value = value << 4 | digit;
  }
  return true;
}

// The rest of a string token from its first backslash at `p` (`open` is its opening quote):
// decodes each escape and writes the code point again in the library's form.
const char* ScanEscapedString(const char* open, const char* p, const char* end, Output& out) {
  out.Append(open, Distance(open, p));
  for (;;) {
    const char* const run = p;
    p = SkipPlainBytes(p, end);
    if (p == nullptr || p == end) return nullptr;
    out.Append(run, Distance(run, p));
    const char c = *p;
    if (c == '"') {
      out.Put('"');
      return p + 1;
    }
    if (c != '\\' || Distance(p, end) < 2) return nullptr;  // a raw control character
    const char escaped = p[1];
    p += 2;
    switch (escaped) {
      case '"':
        out.Append("\\\"", 2);
        break;
      case '\\':
        out.Append("\\\\", 2);
        break;
      case '/':
        out.Put('/');
        break;
      case 'b':
        out.Append("\\b", 2);
        break;
      case 'f':
        out.Append("\\f", 2);
        break;
      case 'n':
        out.Append("\\n", 2);
        break;
      case 'r':
        out.Append("\\r", 2);
        break;
      case 't':
        out.Append("\\t", 2);
        break;
      case 'u': {
        uint32_t cp;
        if (!ReadHex4(p, end, cp)) return nullptr;
        p += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return nullptr;  // a low surrogate alone
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low;
          if (Distance(p, end) < 2 || p[0] != '\\' || p[1] != 'u' || !ReadHex4(p + 2, end, low) ||
              low < 0xDC00 || low > 0xDFFF) {
            return nullptr;
          }
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendCodePoint(cp, out);
        break;
      }
      default:
        return nullptr;
    }
  }
}

// Scans the string token whose opening quote is at p[-1] and appends it as the library writes
// it, quotes included. A token without escapes is already in that form. Returns the position
// after the closing quote, or nullptr when the token is not valid.
[[gnu::always_inline]] inline const char* ScanString(const char* p, const char* end, Output& out) {
  const char* const open = p - 1;
  p = SkipPlainBytes(p, end);
  if (p == nullptr || p == end) return nullptr;
  if (*p == '"') {
    out.AppendFrom(open, Distance(open, p + 1), end);
    return p + 1;
  }
  if (*p != '\\') return nullptr;
  return ScanEscapedString(open, p, end, out);
}

// Whether a number that std::from_chars found out of range lies beyond the largest double (the
// parser refuses it) rather than below the smallest (it becomes a signed zero): by the decimal
// exponent of its first significant digit.
bool Overflows(const char* p, const char* end) {
  if (*p == '-') ++p;
  int64_t lead = 0;  // decimal exponent of the first significant digit, before the exponent part
  const char* digit = p;
  while (digit != end && IsDigit(*digit)) ++digit;
  if (*p != '0') {
    lead = static_cast<int64_t>(Distance(p, digit)) - 1;
  } else if (digit != end && *digit == '.') {
    const char* fraction = digit + 1;
    const char* q = fraction;
    while (q != end && *q == '0') ++q;
    lead = -static_cast<int64_t>(Distance(fraction, q)) - 1;
  }
  while (digit != end && *digit != 'e' && *digit != 'E') ++digit;
  int64_t exponent = 0;
  if (digit != end) {
    ++digit;
    const bool negative = *digit == '-';
    if (*digit == '+' || *digit == '-') ++digit;
    for (; digit != end && exponent < 1000000; ++digit) exponent = exponent * 10 + (*digit - '0');
    if (negative) exponent = -exponent;
  }
  return lead + exponent >= 0;
}

// Appends the number token [start, end), which has a fraction or an exponent, as the library
// writes it, or returns false when it lies beyond the range of a double. Kept out of line: the
// conversions are large and most numbers are integers.
[[gnu::noinline]] bool AppendDouble(const char* start, const char* end, Output& out) {
  // from_chars reads the same correctly rounded double as the parser's strtod, whatever the
  // process locale, and only refuses what lies outside the range of a double.
  double value = 0;
  const auto parsed = std::from_chars(start, end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) {
    if (parsed.ec != std::errc::result_out_of_range || Overflows(start, end)) return false;
    value = *start == '-' ? -0.0 : 0.0;
  }
  char* w = out.Reserve(64);
  out.Advance(Distance(w, nlohmann::detail::to_chars(w, w + 64, value)));
  return true;
}

// Scans the number token at `p` and appends it as the library writes it. Integers are copied as
// they stand: within 64 bits the library writes the same digits ("-0" aside), and beyond 64 bits
// the digits are kept rather than rounded to a double, which would corrupt the tool's data.
// Returns nullptr when the token is not valid or lies beyond the range of a double.
[[gnu::always_inline]] inline const char* ScanNumber(const char* p, const char* end, Output& out) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (IsDigit(*p)) {
    while (p != end && IsDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  bool integer = true;
  if (p != end && *p == '.') {
    ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p != end && IsDigit(*p)) ++p;
    integer = false;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !IsDigit(*p)) return nullptr;
    while (p != end && IsDigit(*p)) ++p;
    integer = false;
  }
  if (integer) {
    if (Distance(start, p) == 2 && start[0] == '-' && start[1] == '0') {
      out.Put('0');
    } else {
      out.AppendFrom(start, Distance(start, p), end);
    }
    return p;
  }
  return AppendDouble(start, p, out) ? p : nullptr;
}

const char* ScanLiteral(const char* p, const char* end, std::string_view word, Output& out) {
  if (Distance(p, end) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) {
    return nullptr;
  }
  out.Append(word);
  return p + word.size();
}

// Scans `payload` as one JSON object, iteratively (any depth), rendering every key and scalar
// into sink.Text() and telling `sink` where the structure opens and closes. The sink decides
// where the commas, colons and brackets go. Returns false for anything that is not exactly one
// JSON object.
template <typename Sink>
bool Scan(std::string_view payload, Sink& sink) {
  const char* p = payload.data();
  const char* const end = p + payload.size();
  Output& text = sink.Text();
  std::vector<char> open;  // '{' or '[' for each container around the current value
  p = SkipWhitespace(p, end);
  if (p == end || *p != '{') return false;

  // The member name at `p` and its colon, leaving `p` at the member's value.
  const auto scanKey = [&]() __attribute__((always_inline)) {
    sink.BeforeKey();
    if (p == end || *p != '"') return false;
    const size_t keyStart = text.Size();
    p = ScanString(p + 1, end, text);
    if (p == nullptr) return false;
    sink.OnKey(keyStart);
    p = SkipWhitespace(p, end);
    if (p == end || *p != ':') return false;
    p = SkipWhitespace(p + 1, end);
    return true;
  };

  for (;;) {
    // `p` is at the first byte of a value.
    if (p == end) return false;
    const size_t scalarStart = text.Size();
    bool scalar = true;
    switch (*p) {
      case '{':
        sink.BeginObject();
        open.push_back('{');
        p = SkipWhitespace(p + 1, end);
        if (p != end && *p == '}') {
          ++p;
          open.pop_back();
          sink.EndObject();
          scalar = false;
          break;
        }
        if (!scanKey()) return false;
        continue;
      case '[':
        sink.BeginArray();
        open.push_back('[');
        p = SkipWhitespace(p + 1, end);
        if (p != end && *p == ']') {
          ++p;
          open.pop_back();
          sink.EndArray();
          scalar = false;
          break;
        }
        sink.BeforeElement();
        continue;
      case '"':
        p = ScanString(p + 1, end, text);
        break;
      case 't':
        p = ScanLiteral(p, end, "true", text);
        break;
      case 'f':
        p = ScanLiteral(p, end, "false", text);
        break;
      case 'n':
        p = ScanLiteral(p, end, "null", text);
        break;
      default:
        p = ScanNumber(p, end, text);
        break;
    }
    if (p == nullptr) return false;
    if (scalar) sink.OnScalar(scalarStart);

    // A value has ended: close containers until one goes on.
    for (;;) {
      sink.AfterValue();
      p = SkipWhitespace(p, end);
      if (open.empty()) return p == end;
      if (p == end) return false;
      const bool inObject = open.back() == '{';
      if (*p == ',') {
        p = SkipWhitespace(p + 1, end);
        if (inObject) {
          if (!scanKey()) return false;
        } else {
          sink.BeforeElement();
        }
        break;
      }
      if (*p != (inObject ? '}' : ']')) return false;
      ++p;
      open.pop_back();
      if (inObject) {
        sink.EndObject();
      } else {
        sink.EndArray();
      }
    }
  }
}

uint64_t HashSeed() {
  // Seeded per process, so that no response can be built to make keys share hashes.
  try {
    std::random_device device;
    return uint64_t{device()} << 32 | device();
  } catch (...) {
    return reinterpret_cast<uintptr_t>(&HashSeed);
  }
}

uint64_t KeySeed() {
  static const uint64_t seed = HashSeed();
  return seed;
}

// A 64-bit hash of the `n` bytes at `p`, never 0. Reads whole words: the 8 bytes from the last
// multiple of 8 must be readable (what lies past `n` is masked off).
inline uint64_t HashKey(const char* p, size_t n, uint64_t seed) {
  uint64_t h = seed ^ (n * 0x9E3779B97F4A7C15);
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * 0xBF58476D1CE4E5B9;
    h ^= h >> 31;
  }
  uint64_t w;
  std::memcpy(&w, p, 8);
  w = n == 0 ? 0 : w & (~uint64_t{0} >> (64 - 8 * n));
  h = (h ^ w) * 0x94D049BB133111EB;
  h ^= h >> 32;
  h *= 0xBF58476D1CE4E5B9;
  h ^= h >> 29;
  return h == 0 ? 1 : h;
}

// Writes the compact text straight into the result while the scan goes. Where a key may repeat
// in its object (other than a top-level "request_id", whose value it replaces anyway), the text
// is wrong, since that member must take a later value in an earlier place: the scan goes on to
// validate the rest and collects the hashes of such keys for the second pass. Keys are told
// apart by their hashes alone: a repeated key is always caught, and two keys that merely share a
// hash (once in about 10^7 objects of two million members) only cost the second pass.
class DirectWriter {
 public:
  DirectWriter(std::string& target, std::string_view quotedId) : out(target), idText(quotedId) {}

  Output& Text() { return out; }
  // Hashes of the keys that occur more than once in some object, each at least once; when empty
  // the text is right.
  const std::vector<uint64_t>& Repeated() const { return repeated; }
  // Containers, members and scalars scanned, which the second pass keeps as nodes.
  size_t Nodes() const { return nodes; }
  void Finish() { out.Finish(); }

  void BeginObject() {
    out.Put('{');
    frames.push_back(Frame{hashes.size(), 0});
    ++nodes;
  }
  void EndObject() {
    const Frame& frame = frames.back();
    const size_t keys = hashes.size() - frame.hashBase;
    if (keys > kLinearKeys) FindRepeats(hashes.data() + frame.hashBase, keys);
    if (frames.size() == 1 && !idSeen) {
      if (frame.count != 0) out.Put(',');
      out.Append(kRequestIdKey);
      out.Put(':');
      out.Append(idText);
    }
    out.Put('}');
    hashes.resize(frame.hashBase);
    frames.pop_back();
  }
  void BeginArray() {
    out.Put('[');
    frames.push_back(Frame{kNone, 0});
    ++nodes;
  }
  void EndArray() {
    out.Put(']');
    frames.pop_back();
  }
  void BeforeElement() {
    if (frames.back().count++ != 0) out.Put(',');
  }
  void BeforeKey() {
    memberStart = out.Size();
    if (frames.back().count != 0) out.Put(',');
  }
  [[gnu::always_inline]] void OnKey(size_t keyStart) {
    Frame& frame = frames.back();
    const size_t length = out.Size() - keyStart;
    ++nodes;
    if (frames.size() == 1 && std::string_view(out.Data() + keyStart, length) == kRequestIdKey) {
      // The value is scanned (it must be valid) and then cut off again by AfterValue.
      out.Put(':');
      if (idSeen) {
        cutTo = memberStart;  // a repeat: the member already stands where the first one was
        cutWritesId = false;
      } else {
        idSeen = true;
        ++frame.count;
        cutTo = out.Size();
        cutWritesId = true;
      }
      return;
    }
    out.Reserve(8);  // HashKey reads up to 8 bytes past the key
    const uint64_t hash = HashKey(out.Data() + keyStart, length, seed);
    // Small objects are checked key by key; larger ones once, when they close.
    const size_t keys = hashes.size() - frame.hashBase;
    if (keys < kLinearKeys && std::find(hashes.end() - static_cast<std::ptrdiff_t>(keys),
                                        hashes.end(), hash) != hashes.end()) {
      repeated.push_back(hash);
    } else {
      hashes.push_back(hash);
    }
    ++frame.count;
    out.Put(':');
  }
  void OnScalar(size_t) { ++nodes; }
  void AfterValue() {
    if (cutTo == kNone || frames.size() != 1) return;
    out.Truncate(cutTo);
    if (cutWritesId) out.Append(idText);
    cutTo = kNone;
  }

 private:
  static constexpr size_t kLinearKeys = 16;
  // Hashes per bucket, about, when a large object is checked: a table for that many stays in
  // the cache, where one for millions of keys would cost a trip to memory for each.
  static constexpr size_t kBucketKeys = 4096;

  struct Frame {
    size_t hashBase;  // first of this object's key hashes in `hashes`; kNone for an array
    size_t count;     // members or elements written so far
  };

  // Adds to `repeated` the hashes that occur more than once among the `n` at `first`, in time
  // linear in `n`: spread by their top bits into buckets, then each bucket through a small table.
  void FindRepeats(const uint64_t* first, size_t n) {
    if (n <= 2 * kBucketKeys) return FindRepeatsInTable(first, n);
    int bits = 1;
    while ((n >> bits) > kBucketKeys) ++bits;
    const size_t buckets = size_t{1} << bits;
    const auto bucketOf = [bits](uint64_t hash) {
      return static_cast<size_t>(hash >> (64 - bits));
    };
    std::vector<size_t> ends(buckets, 0);
    for (size_t i = 0; i < n; ++i) ++ends[bucketOf(first[i])];
    for (size_t b = 1; b < buckets; ++b) ends[b] += ends[b - 1];
    spread.resize(n);
    std::vector<size_t> fill(buckets, 0);
    for (size_t b = 1; b < buckets; ++b) fill[b] = ends[b - 1];
    for (size_t i = 0; i < n; ++i) spread[fill[bucketOf(first[i])]++] = first[i];
    for (size_t b = 0, start = 0; b < buckets; start = ends[b++]) {
      FindRepeatsInTable(spread.data() + start, ends[b] - start);
    }
  }

  void FindRepeatsInTable(const uint64_t* first, size_t n) {
    size_t slots = 64;
    while (slots < 2 * n) slots *= 2;
    table.assign(slots, 0);
    const size_t mask = slots - 1;
    for (size_t i = 0; i < n; ++i) {
      size_t slot = first[i] & mask;
      while (table[slot] != 0 && table[slot] != first[i]) slot = (slot + 1) & mask;
      if (table[slot] == first[i]) {
        repeated.push_back(first[i]);
      } else {
        table[slot] = first[i];
      }
    }
  }

  Output out;
  const std::string_view idText;
  const uint64_t seed = KeySeed();
  std::vector<Frame> frames;
  std::vector<uint64_t> hashes;  // key hashes of the objects open right now, innermost last
  std::vector<uint64_t> repeated;
  size_t nodes = 0;
  std::vector<uint64_t> spread;  // scratch for FindRepeats
  std::vector<uint64_t> table;   // scratch for FindRepeatsInTable (hash 0 marks an empty slot)
  size_t memberStart = 0;        // where the member being scanned begins, its comma included
  bool idSeen = false;           // the top-level object has a "request_id" member
  size_t cutTo = kNone;          // after the top-level value being scanned, cut the text here...
  bool cutWritesId = false;      // ...and write the id in its place
};

// For a payload that repeats a key: keeps each object's members in a list, so that a repeat can
// replace the value of the first member, and writes the tree out at the end. Keys and scalars
// are kept as rendered text. Only the keys whose hash the first pass saw repeated (and the
// top-level "request_id") can meet their like, so only they go through an index.
class TreeBuilder {
 public:
  // `nodeCount` and `textBytes` come from the first pass, so that nothing has to grow.
  TreeBuilder(std::string_view quotedId, const std::vector<uint64_t>& repeated, size_t nodeCount,
              size_t textBytes)
      : idText(quotedId) {
    nodes.reserve(nodeCount + 2);  // and the "request_id" member and its value
    text.Reserve(textBytes + kRequestIdKey.size() + quotedId.size() + 8);
    size_t slots = 16;
    while (slots < 2 * repeated.size()) slots *= 2;
    repeatedHashes.assign(slots, 0);
    for (const uint64_t hash : repeated) {
      size_t slot = hash & (slots - 1);
      while (repeatedHashes[slot] != 0 && repeatedHashes[slot] != hash) {
        slot = (slot + 1) & (slots - 1);
      }
      repeatedHashes[slot] = hash;
    }
  }

  Output& Text() { return text; }

  void BeginObject() { Open(Kind::kObject); }
  void BeginArray() { Open(Kind::kArray); }
  void EndObject() {
    if (frames.size() == 1) {
      text.Append(kRequestIdKey);
      const size_t keyStart = text.Size() - kRequestIdKey.size();
      OnKey(keyStart);
      const size_t idStart = text.Size();
      text.Append(idText);
      OnScalar(idStart);
    }
    frames.pop_back();
  }
  void EndArray() { frames.pop_back(); }
  void BeforeElement() {}
  void BeforeKey() {}
  void OnKey(size_t keyStart) {
    Frame& frame = frames.back();
    const size_t length = text.Size() - keyStart;
    text.Reserve(8);  // HashKey reads up to 8 bytes past the key
    const char* const key = text.Data() + keyStart;
    const uint64_t keyHash = HashKey(key, length, seed);
    if (!MayRepeat(keyHash) &&
        !(frames.size() == 1 && std::string_view(key, length) == kRequestIdKey)) {
      frame.member = AddNode(Kind::kMember, keyStart, length);
      Link(frame.node, frame.member);
      return;
    }
    uint64_t hash = keyHash ^ (frame.node * 0x9E3779B97F4A7C15);
    if (hash == 0) hash = 1;
    if (2 * (indexUsed + 1) > index.size()) GrowIndex();
    const size_t mask = index.size() - 1;
    for (size_t slot = hash & mask;; slot = (slot + 1) & mask) {
      Slot& entry = index[slot];
      if (entry.hash == 0) {
        frame.member = AddNode(Kind::kMember, keyStart, length);
        Link(frame.node, frame.member);
        entry = Slot{hash, frame.node, frame.member};
        ++indexUsed;
        return;
      }
      const Node& member = nodes[entry.member];
      if (entry.hash == hash && entry.object == frame.node && member.length == length &&
          std::memcmp(text.Data() + member.start, key, length) == 0) {
        text.Truncate(keyStart);  // written once, where the member first appeared
        frame.member = entry.member;
        return;
      }
    }
  }
  void OnScalar(size_t start) { Attach(AddNode(Kind::kScalar, start, text.Size() - start)); }
  void AfterValue() {}

  void Write(std::string& target) const {
    Output out(target);
    struct Step {
      size_t container;
      size_t next;  // the child to write next
    };
    std::vector<Step> stack;
    const auto writeValue = [&](size_t id) {
      const Node& node = nodes[id];
      if (node.kind == Kind::kScalar) {
        out.Append(text.Data() + node.start, node.length);
      } else {
        out.Put(node.kind == Kind::kObject ? '{' : '[');
        stack.push_back(Step{id, node.first});
      }
    };
    writeValue(0);
    while (!stack.empty()) {
      const Node& container = nodes[stack.back().container];
      const size_t child = stack.back().next;
      if (child == kNone) {
        out.Put(container.kind == Kind::kObject ? '}' : ']');
        stack.pop_back();
        continue;
      }
      stack.back().next = nodes[child].next;
      if (child != container.first) out.Put(',');
      if (container.kind == Kind::kObject) {
        out.Append(text.Data() + nodes[child].start, nodes[child].length);
        out.Put(':');
        writeValue(nodes[child].value);
      } else {
        writeValue(child);
      }
    }
    out.Finish();
  }

 private:
  enum class Kind : unsigned char { kScalar, kObject, kArray, kMember };
  struct Node {
    Kind kind;
    size_t start = 0;  // scalar or member: its text (the key's, for a member) in `text`
    size_t length = 0;
    size_t first = kNone;  // container: its first and last member or element
    size_t last = kNone;
    size_t next = kNone;   // the following member or element of the same container
    size_t value = kNone;  // member: its value
  };
  struct Frame {
    size_t node;
    size_t member = kNone;  // object: the member whose value comes next
  };
  // The members of every object by key: open addressing on the key's hash mixed with the object.
  struct Slot {
    uint64_t hash;  // 0 for an empty slot
    size_t object;
    size_t member;
  };

  bool MayRepeat(uint64_t hash) const {
    const size_t mask = repeatedHashes.size() - 1;
    for (size_t slot = hash & mask; repeatedHashes[slot] != 0; slot = (slot + 1) & mask) {
      if (repeatedHashes[slot] == hash) return true;
    }
    return false;
  }

  void GrowIndex() {
    std::vector<Slot> old(std::max(size_t{64}, 2 * index.size()), Slot{0, 0, 0});
    old.swap(index);
    const size_t mask = index.size() - 1;
    for (const Slot& entry : old) {
      if (entry.hash == 0) continue;
      size_t slot = entry.hash & mask;
      while (index[slot].hash != 0) slot = (slot + 1) & mask;
      index[slot] = entry;
    }
  }

  size_t AddNode(Kind kind, size_t start, size_t length) {
    nodes.push_back(Node{kind, start, length});
    return nodes.size() - 1;
  }
  void Open(Kind kind) {
    const size_t id = AddNode(kind, 0, 0);
    Attach(id);
    frames.push_back(Frame{id});
  }
  void Attach(size_t id) {
    if (frames.empty()) return;  // the top-level object, node 0
    const Frame& frame = frames.back();
    if (nodes[frame.node].kind == Kind::kArray) {
      Link(frame.node, id);
    } else {
      nodes[frame.member].value = id;
    }
  }
  void Link(size_t container, size_t child) {
    Node& parent = nodes[container];
    if (parent.last == kNone) {
      parent.first = child;
    } else {
      nodes[parent.last].next = child;
    }
    parent.last = child;
  }

  std::string pool;
  Output text{pool};
  const std::string_view idText;
  const uint64_t seed = KeySeed();
  std::vector<Node> nodes;
  std::vector<Frame> frames;
  std::vector<uint64_t> repeatedHashes;  // open addressing, 0 for empty
  std::vector<Slot> index;
  size_t indexUsed = 0;
};

// `value` as a JSON string the way the library writes it, or false when it is not valid UTF-8
// (the library's writer refuses it).
bool QuoteString(std::string_view value, std::string& target) {
  Output out(target);
  out.Put('"');
  const char* p = value.data();
  const char* const end = p + value.size();
  while (p != end) {
    const char* const run = p;
    p = SkipPlainBytes(p, end);
    if (p == nullptr) return false;
    out.Append(run, Distance(run, p));
    if (p == end) break;
    AppendCodePoint(Byte(*p), out);
    ++p;
  }
  out.Put('"');
  out.Finish();
  return true;
}

}  // namespace

bool TryInjectRequestId(std::string_view payload, std::string_view clientRequestId,
                        std::string& out) {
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
    std::string idText;
    if (!QuoteString(clientRequestId, idText)) return false;
    std::vector<uint64_t> repeated;
    size_t nodes = 0;
    size_t textBytes = 0;
    {
      DirectWriter writer(out, idText);
      writer.Text().Reserve(payload.size() + idText.size() + sizeof "\"request_id\":");
      if (!Scan(payload, writer)) return false;
      if (writer.Repeated().empty()) {
        writer.Finish();
        return true;
      }
      repeated = writer.Repeated();
      nodes = writer.Nodes();
      textBytes = writer.Text().Size();
    }
    TreeBuilder tree(idText, repeated, nodes, textBytes);
    if (!Scan(payload, tree)) return false;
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
