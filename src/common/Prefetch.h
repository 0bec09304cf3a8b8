// Fetching a line ahead of a write to it.
#pragma once

namespace quorvane {

// Asks for the line at `at` in the state a write needs, ahead of the write. A line another core
// wrote last is otherwise fetched twice when this thread reads and then writes it: once to read
// it, and once more to take it from the other core's cache. On x86-64 this is PREFETCHW, which
// every processor a 64-bit editor runs on executes (as a no-op where it has no such fetch);
// without it, the compilers' portable write prefetch emits a plain read prefetch.
inline void PrefetchForWrite(const void* at) {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  __asm__ volatile("prefetchw %0" : : "m"(*static_cast<const char*>(at)));
#else
  __builtin_prefetch(at, 1);
#endif
}

}  // namespace quorvane
