// Member names as the injector's sinks see them: the one it writes in, and hashes for its check
// for keys that repeat in an object. Any thread may call these; the seed is made once per
// process, on first use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quorvane::injection {

// The member the injector writes, as its key stands in the result.
inline constexpr std::string_view kRequestIdKey = "\"request_id\"";

// Seeded per process, so that no response can be built to make keys share hashes.
uint64_t KeySeed();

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

}  // namespace quorvane::injection
