/*
 * Fills the table of repeated key hashes that OnKey consults, grows the index it searches, and
 * turns the finished tree into text. Nodes name each other by position in one vector, with keys
 * and scalars as ranges of the shared text pool. Write must come after the scan, when every member
 * has its value.
 */
#include "relay/TreeBuilder.h"

#include <algorithm>

namespace quorvane::injection {

TreeBuilder::TreeBuilder(std::string_view quotedId, const std::vector<uint64_t>& repeated,
                         size_t nodeCount, size_t textBytes)
    : idText(quotedId) {
  nodes.reserve(nodeCount + 2);  // and the "request_id" member and its value
  text.Reserve(textBytes + kRequestIdKey.size() + quotedId.size() + 8);
  // A power of two lets a mask replace the modulo, and at least half the slots stay empty, so
  // probes end: 9 hashes take 32 slots.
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

void TreeBuilder::Write(std::string& target) const {
  OutputBuffer out(target);
  struct Step {
    size_t container;
    size_t next;  // the child to write next
  };
  // Open containers are kept here instead of in recursive calls, so deep nesting cannot exhaust
  // the thread's stack.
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
    // Advanced before the child is written, because writeValue may push onto the stack and move
    // its entries.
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

void TreeBuilder::GrowIndex() {
  // The first call finds an empty index and makes 64 slots; later calls double it.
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

}  // namespace quorvane::injection
