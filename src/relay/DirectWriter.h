// The first pass of the request-id injector: the sink that writes the compact result straight
// out while the scan goes. Used only by the thread that injects (a tool's writer, or its reader
// for the answers the bridge gives itself).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/MemberKeys.h"
#include "relay/OutputBuffer.h"

namespace quorvane::injection {

// Writes the compact text straight into the result while the scan goes. Where a key may repeat
// in its object (other than a top-level "request_id", whose value it replaces anyway), the text
// is wrong, since that member must take a later value in an earlier place: the scan goes on to
// validate the rest and collects the hashes of such keys for the second pass. Keys are told
// apart by their hashes alone: a repeated key is always caught, and two keys that merely share a
// hash (once in about 10^7 objects of two million members) only cost the second pass.
class DirectWriter {
 public:
  DirectWriter(std::string& target, std::string_view quotedId) : out(target), idText(quotedId) {}

  OutputBuffer& Text() { return out; }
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
  static constexpr size_t kNone = static_cast<size_t>(-1);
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
  // Out of line: it runs once per object of more than kLinearKeys members.
  void FindRepeats(const uint64_t* first, size_t n);
  void FindRepeatsInTable(const uint64_t* first, size_t n);

  OutputBuffer out;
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

}  // namespace quorvane::injection
