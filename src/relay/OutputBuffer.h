// The growable byte buffer the request-id injector writes its result into. Used only by the
// thread that injects (a tool's writer, or its reader for the answers the bridge gives itself);
// it shares nothing between threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

namespace quorvane::injection {

// Writes through a raw pointer into a std::string it was given: the injector puts out many small
// pieces, and std::string::append pays a length check and a terminator for each. Clears its
// target; Finish gives the target its final length.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::string& target) : text(target) { text.clear(); }

  size_t Size() const { return used; }
  const char* Data() const { return base; }
  // Room for `extra` more bytes, written at the returned pointer and then claimed by Advance.
  char* Reserve(size_t extra) {
    if (capacity - used < extra) Grow(extra);
    return base + used;
  }
  void Advance(size_t n) { used += n; }
  // Claims what was written from Reserve's pointer up to `to`.
  void AdvanceTo(const char* to) { used = static_cast<size_t>(to - base); }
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
  // Out of line: it runs a few times per response, and keeping it out keeps the writers small.
  [[gnu::noinline]] void Grow(size_t extra);

  std::string& text;
  char* base = nullptr;
  size_t used = 0;
  size_t capacity = 0;  // text.size(), kept here where the writers look for it
};

}  // namespace quorvane::injection
