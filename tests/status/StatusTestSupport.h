// Helpers shared by the status and pause tests: scratch directories, whole-file access, the
// state-file layout as tools read it, and the client listing as the host fetches it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quorvane/quorvane.h"
#include "support/ScratchDir.h"

namespace quorvane::test {

inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file the way a careful tool does: under a shared flock, so that it never sees a
// document while the bridge is still writing it (it may still see the empty, just-truncated file).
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

inline bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

// The state file for the given values, up to the time stamp, whose 24 characters follow, then
// "\"\n}". `projectPathJson` and `reasonJson` are the values as JSON string literals.
inline std::string StateDocumentHead(int port, const std::string& projectPathJson, bool reloading,
                                     const std::string& reasonJson) {
  return "{\n  \"unity_port\": " + std::to_string(port) +
         ",\n  \"project_path\": " + projectPathJson +
         ",\n  \"reloading\": " + (reloading ? "true" : "false") +
         ",\n  \"reason\": " + reasonJson + ",\n  \"last_updated\": \"";
}

// Checks the whole text of a state file: the five members in order, two-space indentation, a
// well-formed time stamp and no final line feed.
inline ::testing::AssertionResult IsStateDocument(const std::optional<std::string>& text, int port,
                                                  const std::string& projectPathJson,
                                                  bool reloading, const std::string& reasonJson) {
  if (!text) return ::testing::AssertionFailure() << "the state file does not exist";
  const std::string head = StateDocumentHead(port, projectPathJson, reloading, reasonJson);
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string tail = "\"\n}";
  const bool matches = text->size() == head.size() + 24 + tail.size() &&
                       text->compare(0, head.size(), head) == 0 &&
                       std::regex_match(text->substr(head.size(), 24), stamp) &&
                       text->compare(head.size() + 24, tail.size(), tail) == 0;
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "state file is\n[" << *text << "]\nexpected\n[" << head
                                       << "YYYY-MM-DDTHH:MM:SS.mmmZ" << tail << "]";
}

// The time stamp inside a state file that IsStateDocument accepted.
inline std::string StateTimestamp(const std::string& text) {
  return text.substr(text.size() - 3 - 24, 24);
}

// A helper thread that is told to finish and is joined on every way out of a test, so that a
// failed assertion never destroys it while it runs (that would end the whole test process).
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

  void Join() {
    stopFlag.store(true);
    if (thread.joinable()) thread.join();
  }

 private:
  std::atomic<bool> stopFlag{false};  // declared first: the thread reads it from its first step
  std::thread thread;
};

}  // namespace quorvane::test
