// A table keyed by request id, for ids handed out one after the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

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
    if (!slots) return nullptr;
    for (size_t i = id & mask;; i = (i + 1) & mask) {
      if (slots[i].id == id) return &slots[i].value;
      if (slots[i].id == 0) return nullptr;
    }
  }

  // A fresh entry for `id`, which is not in the table. Throws std::bad_alloc, with nothing
  // changed, when the table must grow and cannot.
  Value& Add(uint64_t id) {
    if ((count + 1) * 2 > Capacity()) Grow();
    size_t i = id & mask;
    while (slots[i].id != 0) i = (i + 1) & mask;
    slots[i].id = id;
    ++count;
    return slots[i].value;
  }

  // Removes the entry of `id`, if any; its value is dropped here (move out what must live on).
  void Remove(uint64_t id) {
    if (!slots) return;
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
    for (size_t i = 0; i < Capacity(); ++i) {
      if (slots[i].id != 0) visit(slots[i].id, slots[i].value);
    }
  }

  // Removes every entry for which `drop(id, value)` is true.
  template <typename Drop>
  void RemoveIf(Drop&& drop) {
    // A removal moves entries from further on back into the hole, never an unvisited entry to a
    // slot already passed, so visiting the same slot again after each removal sees every entry.
    for (size_t i = 0; i < Capacity();) {
      if (slots[i].id != 0 && drop(slots[i].id, slots[i].value)) {
        RemoveAt(i);
      } else {
        ++i;
      }
    }
  }

  size_t Size() const { return count; }
  size_t Capacity() const { return slots ? mask + 1 : 0; }

  void Swap(IdTable& other) noexcept {
    slots.swap(other.slots);
    std::swap(mask, other.mask);
    std::swap(count, other.count);
  }

 private:
  static constexpr size_t kInitialSlots = 64;
  static constexpr size_t kKeptSlots = 4096;

  // A slot to a cache line where the value allows (a lookup then touches one line, written last
  // by whichever thread added or changed the entry).
  struct alignas(64) Slot {
    uint64_t id = 0;
    Value value{};
  };

  void Grow() {
    const size_t size = slots ? Capacity() * 2 : kInitialSlots;
    auto bigger = std::make_unique<Slot[]>(size);
    const size_t biggerMask = size - 1;
    for (size_t from = 0; from < Capacity(); ++from) {
      Slot& slot = slots[from];
      if (slot.id == 0) continue;
      size_t i = slot.id & biggerMask;
      while (bigger[i].id != 0) i = (i + 1) & biggerMask;
      bigger[i].id = slot.id;
      bigger[i].value = std::move(slot.value);
    }
    slots = std::move(bigger);
    mask = biggerMask;
  }

  // Backward-shift removal: every entry of the run after the hole that may live in the hole (its
  // home slot is not cyclically between the hole and where it sits) moves into it.
  void RemoveAt(size_t hole) {
    slots[hole].value = Value();
    slots[hole].id = 0;
    if (--count == 0 && Capacity() > kKeptSlots) {
      // Empty after a burst: the memory goes back, and the next entry starts a small table.
      slots.reset();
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

  std::unique_ptr<Slot[]> slots;
  size_t mask = 0;  // the number of slots less one, a power of two less one
  size_t count = 0;
};

}  // namespace quorvane
