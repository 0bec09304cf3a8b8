// Page memory for large frames on Windows: each mapping reserves a large range of addresses and
// commits only what is asked, so that it grows by committing the pages that follow, in place.
#include <algorithm>

#include "platform/Platform.h"
#include "platform/WindowsSystem.h"

namespace quorvane::platform {

namespace {

// Addresses cost nothing until committed, and a frame of up to this size then never moves.
constexpr size_t kReservedBytes = size_t{1} << 30;

}  // namespace

void* MapPages(size_t bytes) {
  void* region =
      ::VirtualAlloc(nullptr, std::max(bytes, kReservedBytes), MEM_RESERVE, PAGE_NOACCESS);
  if (region == nullptr) return nullptr;
  if (::VirtualAlloc(region, bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    ::VirtualFree(region, 0, MEM_RELEASE);
    return nullptr;
  }
  return region;
}

void* GrowPages(void* pages, size_t bytes, size_t grownBytes) {
  char* const end = static_cast<char*>(pages) + bytes;
  MEMORY_BASIC_INFORMATION next{};
  if (::VirtualQuery(end, &next, sizeof next) == 0) return nullptr;
  // Only the mapping's own reserved addresses: anything else belongs to someone else.
  if (next.AllocationBase != pages || next.State != MEM_RESERVE ||
      next.RegionSize < grownBytes - bytes) {
    return nullptr;
  }
  if (::VirtualAlloc(end, grownBytes - bytes, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return nullptr;
  }
  return pages;
}

void UnmapPages(void* pages, size_t /*bytes*/) { ::VirtualFree(pages, 0, MEM_RELEASE); }

void LetPagesGo(void* pages, size_t bytes) {
  ::VirtualAlloc(pages, bytes, MEM_RESET, PAGE_READWRITE);
}

}  // namespace quorvane::platform
