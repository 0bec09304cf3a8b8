#include "common/Logger.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

#include "common/Mutex.h"

namespace quorvane {

namespace {

// Every delivery in flight is listed, with the generation of the callback it chose. A replacing
// call installs its callback as a new generation and waits until no delivery of an older one is
// listed; so overlapping calls are each a barrier for everything that came before them, whatever
// order they finish in. The lock is held only to choose and to list, never while a callback runs:
// the host's callbacks overlap freely, and a connect or disconnect pays two short critical
// sections. The records live on the delivering threads' stacks, so a delivery allocates nothing.
struct Delivery {
  uint64_t generation = 0;
  int waiting = 0;  // its thread waits inside the library: not waited for
  Delivery* next = nullptr;
  Delivery* previous = nullptr;
  Delivery* outer = nullptr;  // the delivery this thread was in when this one began
};

struct State {
  Mutex mutex;
  std::condition_variable_any drained;
  LogCallback callback QRV_GUARDED_BY(mutex) = nullptr;
  uint64_t generation QRV_GUARDED_BY(mutex) = 0;
  Delivery* inFlight QRV_GUARDED_BY(mutex) = nullptr;
  int replacing QRV_GUARDED_BY(mutex) = 0;  // calls waiting for deliveries to end
};

// Never destroyed: a thread the host has not ended may still log while the process exits.
State& Shared() {
  static State* const state = new State;
  return *state;
}

thread_local Delivery* t_innermost = nullptr;

// Whether a delivery of a callback older than generation `installed` may still run in it.
bool OlderInFlight(State& state, uint64_t installed) QRV_REQUIRES(state.mutex) {
  for (const Delivery* d = state.inFlight; d != nullptr; d = d->next) {
    if (d->generation < installed && d->waiting == 0) return true;
  }
  return false;
}

// Marks (or unmarks) the deliveries the calling thread is inside of as waiting in the library.
void MarkOwn(State& state, int change) QRV_REQUIRES(state.mutex) {
  for (Delivery* own = t_innermost; own != nullptr; own = own->outer) own->waiting += change;
  if (change > 0 && t_innermost != nullptr && state.replacing > 0) state.drained.notify_all();
}

// Lists the delivery on construction and unlists it on destruction, also when the host ends the
// thread inside the callback.
class Listed {
 public:
  explicit Listed(Delivery& record) : delivery(record), state(Shared()) {
    MutexLock lock(state.mutex);
    callback = state.callback;
    delivery.generation = state.generation;
    delivery.next = state.inFlight;
    if (state.inFlight != nullptr) state.inFlight->previous = &delivery;
    state.inFlight = &delivery;
    delivery.outer = t_innermost;
    t_innermost = &delivery;
  }
  ~Listed() {
    MutexLock lock(state.mutex);
    if (delivery.previous != nullptr) {
      delivery.previous->next = delivery.next;
    } else {
      state.inFlight = delivery.next;
    }
    if (delivery.next != nullptr) delivery.next->previous = delivery.previous;
    t_innermost = delivery.outer;
    if (state.replacing > 0) state.drained.notify_all();
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

  LogCallback callback = nullptr;

 private:
  Delivery& delivery;
  State& state;
};

}  // namespace

std::atomic<void (*)()> Logger::beforeChoosingForTest{nullptr};

void Logger::Log(std::initializer_list<std::string_view> parts) {
  char line[1024];
  size_t length = 0;
  for (std::string_view part : parts) {
    const size_t take = std::min(part.size(), sizeof line - 1 - length);
    std::memcpy(line + length, part.data(), take);
    length += take;
  }
  line[length] = '\0';
  if (const auto hook = beforeChoosingForTest.load()) hook();
  Delivery record;
  const Listed listed(record);
  if (listed.callback != nullptr) listed.callback(0, line);
}

void Logger::Silence() noexcept {
  State& state = Shared();
  MutexLock lock(state.mutex);
  state.callback = nullptr;
}

void Logger::SetCallback(LogCallback callback) noexcept {
  State& state = Shared();
  MutexLock lock(state.mutex);
  state.callback = callback;
  const uint64_t installed = ++state.generation;
  // This thread's own deliveries cannot end while it waits here; nor can those of another thread
  // that waits here too, from inside its callback, so two such calls never wait for each other.
  MarkOwn(state, 1);
  ++state.replacing;
  while (OlderInFlight(state, installed)) state.drained.wait(state.mutex);
  --state.replacing;
  MarkOwn(state, -1);
}

Logger::Waiting::Waiting() noexcept {
  if (t_innermost == nullptr) return;
  State& state = Shared();
  MutexLock lock(state.mutex);
  MarkOwn(state, 1);
  marked = true;
}

Logger::Waiting::~Waiting() {
  if (!marked) return;
  State& state = Shared();
  MutexLock lock(state.mutex);
  MarkOwn(state, -1);
}

}  // namespace quorvane
