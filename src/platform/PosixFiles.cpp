// The state file on POSIX: rewritten in place under an advisory lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/Platform.h"

namespace quorvane::platform {

void WriteStateFile(const std::string& utf8Path, std::string_view content) {
  const int fd = ::open(utf8Path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // The lock only keeps a reader that takes a shared flock from seeing a document half written;
  // the truncation comes before it, so such a reader may still find the file empty. The
  // clients in this repository take no lock: they read again until the document is whole.
  if (::flock(fd, LOCK_EX) == 0) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written >= 0 && static_cast<size_t>(written) == content.size()) ::fsync(fd);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
}

}  // namespace quorvane::platform
