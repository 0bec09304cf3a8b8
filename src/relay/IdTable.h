// A table keyed by request id, for ids handed out one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quorvane {

// Request ids come from one counter, so the ids alive at any moment are a window of consecutive
// numbers with gaps: slot `id & mask` is almost always free when an id arrives and is the first
// place a lookup looks. Collisions (an entry that outlived a whole turn of the table) go to the
// next free slot (linear probing); removal shifts the run behind the hole back, so no tombstones
// pile up. The table doubles when half full and never allocates per entry: finding, adding and
// removing an entry costs neither a hash nor a pointer chase nor a malloc. Id 0 marks a free slot
// and is never a key. Not thread safe: its owner's lock guards it.
//
// `Value` must be default-constructible and move without throwing.
template <typename Value>
class IdTable {
 public:
  // The entry of `id`, or null.
  Value* Find(uint64_t id) {
    if (slots.empty()) return nullptr;
    for (size_t i = id & mask;; i = (i + 1) & mask) {
      if (slots[i].id == id) return &slots[i].value;
      if (slots[i].id == 0) return nullptr;
    }
  }

  // A fresh entry for `id`, which is not in the table. Throws std::bad_alloc, with nothing
  // changed, when the table must grow and cannot.
  Value& Add(uint64_t id) {
    if ((count + 1) * 2 > slots.size()) Grow();
    size_t i = id & mask;
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i].id = id;
    ++count;
    return slots[i].value;
  }

  // Removes the entry of `id`, if any; its value is dropped here (move out what must live on).
  void Remove(uint64_t id) {
    if (slots.empty()) return;
    for (size_t i = id & mask;; i = (i + 1) & mask) {
      if (slots[i].id == id) {
        RemoveAt(i);
        return;
      }
      if (slots[i].id == 0) return;
    }
  }

  // Calls `visit(id, value)` for every entry, in no particular order.
  template <typename Visit>
  void ForEach(Visit&& visit) {
    for (Slot& slot : slots) {
      if (slot.id != 0) visit(slot.id, slot.value);
    }
  }

  // Removes every entry for which `drop(id, value)` is true.
  template <typename Drop>
  void RemoveIf(Drop&& drop) {
    // A removal moves entries from further on back into the hole, never an unvisited entry to a
    // slot already passed, so visiting the same slot again after each removal sees every entry.
    for (size_t i = 0; i < slots.size();) {
      if (slots[i].id != 0 && drop(slots[i].id, slots[i].value)) {
        RemoveAt(i);
      } else {
        ++i;
      }
    }
  }

  size_t Size() const { return count; }
  size_t Capacity() const { return slots.size(); }

  void Swap(IdTable& other) noexcept {
    slots.swap(other.slots);
    std::swap(mask, other.mask);
    std::swap(count, other.count);
  }

 private:
  static constexpr size_t kInitialSlots = 64;
  static constexpr size_t kKeptSlots = 4096;

  struct Slot {
    uint64_t id = 0;
    Value value{};
  };

  void Grow() {
    std::vector<Slot> bigger(slots.empty() ? kInitialSlots : slots.size() * 2);
    const size_t biggerMask = bigger.size() - 1;
    for (Slot& slot : slots) {
      if (slot.id == 0) continue;
      size_t i = slot.id & biggerMask;
      while (bigger[i].id != 0) i = (i + 1) & biggerMask;
      bigger[i].id = slot.id;
      bigger[i].value = std::move(slot.value);
    }
    slots.swap(bigger);
    mask = biggerMask;
  }

  // Backward-shift removal: every entry of the run after the hole that may live in the hole (its
  // home slot is not cyclically between the hole and where it sits) moves into it.
  void RemoveAt(size_t hole) {
    slots[hole].value = Value();
    slots[hole].id = 0;
    if (--count == 0 && slots.size() > kKeptSlots) {
      // Empty after a burst: the memory goes back, and the next entry starts a small table.
      std::vector<Slot>().swap(slots);
      mask = 0;
      return;
    }
    for (size_t i = (hole + 1) & mask; slots[i].id != 0; i = (i + 1) & mask) {
      const size_t home = slots[i].id & mask;
      const bool homeAfterHole = ((i - home) & mask) < ((i - hole) & mask);
      if (homeAfterHole) continue;
      slots[hole].id = slots[i].id;
      slots[hole].value = std::move(slots[i].value);
      slots[i].value = Value();
      slots[i].id = 0;
      hole = i;
    }
  }

  std::vector<Slot> slots;
  size_t mask = 0;
  size_t count = 0;
};

}  // namespace quorvane
