// A file descriptor with one owner, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace quorvane {

// A negative number means nothing is owned, so a moved-from or released object closes nothing.
// Copying is deleted because two owners would each close the same number.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int descriptor) : fd(descriptor) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return fd; }
  bool Valid() const { return fd >= 0; }
  // The caller must close what this returns, as the destructor then finds -1.
  int Release() { return std::exchange(fd, -1); }
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
};

}  // namespace quorvane
