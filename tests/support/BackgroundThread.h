// A helper thread for tests that is told to finish and joined on every way out of a test.
#pragma once

#include <atomic>
#include <thread>
#include <utility>

namespace quorvane::test {

// Joined by its destructor, so that a failed assertion never destroys it while it runs (that would
// end the whole test process).
class BackgroundThread {
 public:
  // `body` gets a flag that turns true when the thread should finish.
  template <typename Body>
  explicit BackgroundThread(Body body)
      : thread([this, work = std::move(body)]() mutable {
          work(static_cast<const std::atomic<bool>&>(stopFlag));
        }) {}
  ~BackgroundThread() { Join(); }
  BackgroundThread(const BackgroundThread&) = delete;
  BackgroundThread& operator=(const BackgroundThread&) = delete;

  // Sets the flag and waits for the body to return.
  void Join() {
    stopFlag.store(true);
    if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> stopFlag{false};  // declared first: the thread reads it from its first step
  std::thread thread;
};

}  // namespace quorvane::test
