/*
 * Puts the state of both processes into one anonymous shared mapping and sends each report line
 * straight to the output descriptor, past stdio's buffers. A violation is counted under the lock
 * but printed after it is released, so threads don't wait for one another's output. The summary
 * holds the lock while it writes.
 */
#include "Shared.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quorvane::stress {

Shared* CreateShared() {
  void* memory =
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return nullptr;
  // Placement new runs the member initialisers, so `epoch` starts at 1, the odd value that means
  // no bridge is running yet.
  return new (memory) Shared();
}

namespace {

constexpr uint64_t kPrintedPerKind = 5;

// One write per line, so lines of the two processes and of many threads never mix.
void WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

}  // namespace

void Books::Violation(const std::string& kind, const std::string& detail) {
  total.fetch_add(1);
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Each call gets its own number within its kind: 1 to 5 print the detail, 6 prints the notice
    // once, later ones only count.
    seen = ++byKind[kind];
  }
  if (seen <= kPrintedPerKind) {
    WriteLine(std::string("stress: VIOLATION (") + side + ") " + kind + ": " + detail);
  } else if (seen == kPrintedPerKind + 1) {
    WriteLine(std::string("stress: VIOLATION (") + side + ") " + kind +
              ": more of this kind follow, counted but not printed");
  }
}

void Books::PrintSummary() {
  std::lock_guard<std::mutex> lock(mutex);
  for (const auto& [kind, count] : byKind) {
    WriteLine(std::string("stress: ") + side + " violations of kind '" + kind +
              "': " + std::to_string(count));
  }
}

void Say(const std::string& line) { WriteLine(line); }

}  // namespace quorvane::stress
