// Page memory for large frames on POSIX: anonymous mappings, grown by remapping.
#include <sys/mman.h>

#include "platform/Platform.h"

namespace quorvane::platform {

void* MapPages(size_t bytes) {
  void* region = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  // Huge pages where the kernel offers them on request: a 64 MiB frame then costs a few dozen page
  // faults instead of sixteen thousand. Only advice; nothing depends on it.
  ::madvise(region, bytes, MADV_HUGEPAGE);
  return region;
}

void* GrowPages(void* pages, size_t bytes, size_t grownBytes) {
  void* region = ::mremap(pages, bytes, grownBytes, MREMAP_MAYMOVE);
  if (region == MAP_FAILED) return nullptr;
  ::madvise(region, grownBytes, MADV_HUGEPAGE);
  return region;
}

void UnmapPages(void* pages, size_t bytes) { ::munmap(pages, bytes); }

void LetPagesGo(void* pages, size_t bytes) { ::madvise(pages, bytes, MADV_FREE); }

}  // namespace quorvane::platform
