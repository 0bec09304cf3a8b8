// The second pass of the request-id injector, for a payload that repeats a key in some object:
// the sink that builds a tree of the members and writes it out at the end. Used only by the
// thread that injects (a tool's writer, or its reader for the answers the bridge gives itself).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "relay/MemberKeys.h"
#include "relay/OutputBuffer.h"

namespace quorvane::injection {

// For a payload that repeats a key: keeps each object's members in a list, so that a repeat can
// replace the value of the first member, and writes the tree out at the end. Keys and scalars
// are kept as rendered text. Only the keys whose hash the first pass saw repeated (and the
// top-level "request_id") can meet their like, so only they go through an index.
class TreeBuilder {
 public:
  // `nodeCount` and `textBytes` come from the first pass, so that nothing has to grow.
  TreeBuilder(std::string_view quotedId, const std::vector<uint64_t>& repeated, size_t nodeCount,
              size_t textBytes);

  OutputBuffer& Text() { return text; }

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

  // The tree as compact text, into `target`.
  void Write(std::string& target) const;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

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

  void GrowIndex();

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
  OutputBuffer text{pool};
  const std::string_view idText;
  const uint64_t seed = KeySeed();
  std::vector<Node> nodes;
  std::vector<Frame> frames;
  std::vector<uint64_t> repeatedHashes;  // open addressing, 0 for empty
  std::vector<Slot> index;
  size_t indexUsed = 0;
};

}  // namespace quorvane::injection
