// Whole-file reads and writes for tests.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::test {

// The file's bytes, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file the way a careful tool reads the bridge's state file: under a shared flock, so
// that it never sees a document while the bridge is still writing it (it may still see the empty,
// just-truncated file). At most 4 MiB are read.
inline std::optional<std::string> ReadWholeFileLocked(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> content;
  if (::flock(fd, LOCK_SH) == 0) {
    std::string text;
    char chunk[4096];
    for (int round = 0; round < 1024; ++round) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) break;
      text.append(chunk, static_cast<size_t>(n));
    }
    content = std::move(text);
    ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return content;
}

// Replaces the file's content; false when it could not be written.
inline bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

}  // namespace quorvane::test
