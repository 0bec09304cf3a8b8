#include "relay/MemberKeys.h"

#include <random>

namespace quorvane::injection {

namespace {

uint64_t RandomSeed() {
  try {
    std::random_device device;
    return uint64_t{device()} << 32 | device();
  } catch (...) {
    // No source of randomness: the address still differs from one process to the next.
    return reinterpret_cast<uintptr_t>(&RandomSeed);
  }
}

}  // namespace

uint64_t KeySeed() {
  static const uint64_t seed = RandomSeed();
  return seed;
}

}  // namespace quorvane::injection
