// How long one cache line takes to pass from one processor to another, for every pair this
// process may run on: two threads, each pinned to one of the pair, hand a line back and forth.
// A command at 1 tool crosses between the tool's reader and the host's thread a few lines at a
// time, with nothing to share the cost with, so its cost in the host's thread follows these
// figures. On a virtual machine they change as the hypervisor moves the processors about: run it
// more than once.
//
//   build/release/bench/quorvane-line-transfers
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHandOvers = 20000;
constexpr int kTries = 3;
// A pair whose threads do not both run (another load on the machine) gives up instead of
// spinning on.
constexpr auto kPatience = std::chrono::seconds(2);

bool Pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Line {
  std::atomic<int> value{0};
};

// Waits until `line` holds `wanted`: false when the patience runs out or the partner gave up.
bool AwaitValue(const Line& line, int wanted, const std::atomic<bool>& stop,
                Clock::time_point deadline) {
  for (unsigned spins = 0; line.value.load(std::memory_order_acquire) != wanted; ++spins) {
    if ((spins & 0xfff) == 0 && (stop.load() || Clock::now() > deadline)) return false;
  }
  return true;
}

// One-way nanoseconds between `a` and `b`, the best of a few tries; negative when it could not be
// measured.
double Measure(int a, int b) {
  double best = -1;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    Line line;
    std::atomic<bool> stop{false};
    const Clock::time_point deadline = Clock::now() + kPatience;
    std::thread partner([&] {
      if (!Pin(b)) {
        stop.store(true);
        return;
      }
      for (int i = 0; i < kHandOvers; ++i) {
        if (!AwaitValue(line, 2 * i + 1, stop, deadline)) break;
        line.value.store(2 * i + 2, std::memory_order_release);
      }
    });
    bool ok = Pin(a);
    const Clock::time_point start = Clock::now();
    for (int i = 0; ok && i < kHandOvers; ++i) {
      line.value.store(2 * i + 1, std::memory_order_release);
      ok = AwaitValue(line, 2 * i + 2, stop, deadline);
    }
    const Clock::time_point end = Clock::now();
    stop.store(true);
    partner.join();
    if (!ok) continue;
    const double oneWay =
        std::chrono::duration<double, std::nano>(end - start).count() / (2.0 * kHandOvers);
    if (best < 0 || oneWay < best) best = oneWay;
  }
  return best;
}

}  // namespace

int main() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) {
    std::fprintf(stderr, "quorvane-line-transfers: this process may run on one processor only\n");
    return 1;
  }
  const size_t n = cpus.size();
  std::vector<double> table(n * n, 0);
  std::vector<double> all;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      const double ns = Measure(cpus[i], cpus[j]);
      table[i * n + j] = table[j * n + i] = ns;
      if (ns >= 0) all.push_back(ns);
    }
  }
  std::printf("One-way cache-line transfer between processors, ns (best of %d; - not measured)\n",
              kTries);
  std::printf("    ");
  for (int cpu : cpus) std::printf("%5d", cpu);
  std::printf("\n");
  for (size_t i = 0; i < n; ++i) {
    std::printf("%3d ", cpus[i]);
    for (size_t j = 0; j < n; ++j) {
      const double ns = table[i * n + j];
      if (i == j) {
        std::printf("%5s", "");
      } else if (ns < 0) {
        std::printf("%5s", "-");
      } else {
        std::printf("%5.0f", ns);
      }
    }
    std::printf("\n");
  }
  if (all.empty()) return 1;
  std::sort(all.begin(), all.end());
  std::printf("pairs: %zu; fastest %.0f ns, median %.0f ns, slowest %.0f ns\n", all.size(),
              all.front(), all[all.size() / 2], all.back());
  return 0;
}
