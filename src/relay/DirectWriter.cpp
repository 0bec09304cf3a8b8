/*
 * Finds hashes that occur more than once by splitting large sets into buckets, where equal hashes
 * always meet, and probing each bucket through one reused table.
 */
#include "relay/DirectWriter.h"

namespace quorvane::injection {

void DirectWriter::FindRepeats(const uint64_t* first, size_t n) {
  if (n <= 2 * kBucketKeys) return FindRepeatsInTable(first, n);
  // At least 1, since a shift by 64 would be undefined; 20000 hashes give 3 bits, so 8 buckets
  // averaging 2500.
  int bits = 1;
  while ((n >> bits) > kBucketKeys) ++bits;
  const size_t buckets = size_t{1} << bits;
  const auto bucketOf = [bits](uint64_t hash) { return static_cast<size_t>(hash >> (64 - bits)); };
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

void DirectWriter::FindRepeatsInTable(const uint64_t* first, size_t n) {
  // The table ends up at most half full, so probing always reaches a match or an empty slot.
  size_t slots = 64;
  while (slots < 2 * n) slots *= 2;
  table.assign(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < n; ++i) {
    // Low bits pick the slot because the hashes of one bucket share their top bits.
    size_t slot = first[i] & mask;
    while (table[slot] != 0 && table[slot] != first[i]) slot = (slot + 1) & mask;
    if (table[slot] == first[i]) {
      repeated.push_back(first[i]);
    } else {
      table[slot] = first[i];
    }
  }
}

}  // namespace quorvane::injection
