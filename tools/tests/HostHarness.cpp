/*
 * Runs the host as a child process and gathers its output for the tests. HostCommandFor settles
 * the program and its arguments from the environment, the ChildProcess constructor spawns it with
 * both outputs on pipes, and a reader thread runs Collect until both pipes end. Collect appends to
 * `out` and `err` under `mutex` and signals `changed`, which WaitForLine sleeps on. `exitCode`
 * records that the child has been reaped: WaitForExit sets it, and Signal and the destructor check
 * it before they use the pid.
 */
#include "HostHarness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quorvane::host::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string Environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets it
  return value != nullptr ? value : "";
}

// The size test keeps `size() - 4` from wrapping around on a short or unset value.
bool WindowsHost() {
  const std::string host = Environment("QUORVANE_HOST");
  return host.size() > 4 && host.compare(host.size() - 4, 4, ".exe") == 0;
}

}  // namespace

// With all three variables set, the command becomes the launcher, then the host, --library, the
// library and the test's own arguments. The library variable is read only when a host is set too.
// The launcher is handled last because it takes the executable's place and pushes the host to the
// front of the arguments.
HostCommand HostCommandFor(const std::vector<std::string>& arguments) {
  HostCommand command{QRV_TEST_HOST, {}};
  if (const std::string host = Environment("QUORVANE_HOST"); !host.empty()) {
    command.executable = host;
    if (const std::string library = Environment("QUORVANE_LIBRARY"); !library.empty()) {
      // First, so that a test's own --library wins.
      command.arguments = {"--library", library};
    }
  }
  command.arguments.insert(command.arguments.end(), arguments.begin(), arguments.end());
  if (const std::string launcher = Environment("QUORVANE_HOST_LAUNCHER"); !launcher.empty()) {
    command.arguments.insert(command.arguments.begin(), command.executable);
    command.executable = launcher;
  }
  return command;
}

std::string EditorPath(const std::filesystem::path& path) {
  return (WindowsHost() ? "Z:" : "") + path.string();
}

std::string StubLibrary(const char* variable, const char* built) {
  const std::string stub = Environment(variable);
  return stub.empty() ? built : stub;
}

// On any failure `pid` stays -1 and no reader starts, so Started() is false and the destructor has
// nothing to kill or join.
ChildProcess::ChildProcess(const std::string& executable,
                           const std::vector<std::string>& arguments) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return;
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return;
  }
  std::vector<std::string> texts{executable};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // These pointers lead into `texts`, which must not change until the spawn has returned.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  // Every descriptor of this process is close-on-exec; the child keeps only the two pipe ends
  // that become its stdout and stderr.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t child = -1;
  const int failed =
      posix_spawn(&child, executable.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copies by now. If these write ends stayed open here, the reader would
  // never see end-of-file.
  close(outPipe[1]);
  close(errPipe[1]);
  if (failed != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    return;
  }
  pid = child;
  reader = std::thread([this, outFd = outPipe[0], errFd = errPipe[0]] { Collect(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
  // Once the exit code is known the pid has been reaped and may belong to another process, so it
  // must not be signalled.
  if (pid > 0 && !exitCode) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  // The pipes reach end-of-file once the child is gone, which ends the reader.
  if (reader.joinable()) reader.join();
}

void ChildProcess::Collect(int outFd, int errFd) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (pollfd& entry : fds) {
      if (entry.fd < 0 || (entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char chunk[4096];
      const ssize_t got = read(entry.fd, chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        close(entry.fd);
        // poll skips a negative descriptor, so the other pipe is read on alone.
        entry.fd = -1;
        --open;
        continue;
      }
      {
        const std::lock_guard<std::mutex> lock(mutex);
        (entry.fd == outFd ? out : err).append(chunk, static_cast<size_t>(got));
      }
      changed.notify_all();
    }
  }
  for (pollfd& entry : fds) {
    if (entry.fd >= 0) close(entry.fd);
  }
}

// Scans `out` from its start after each wake-up, so a line printed before the call counts, and a
// repeated call finds the same line again. An unfinished last line is not looked at: of "a\nrea"
// only "a" is tested.
std::optional<std::string> ChildProcess::WaitForLine(std::string_view needle,
                                                     std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    size_t start = 0;
    for (size_t end = out.find('\n'); end != std::string::npos; end = out.find('\n', start)) {
      const std::string line = out.substr(start, end - start);
      if (line.find(needle) != std::string::npos) return line;
      start = end + 1;
    }
    if (changed.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
  }
}

std::optional<int> ChildProcess::WaitForExit(std::chrono::milliseconds limit) {
  if (pid <= 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  while (!exitCode) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // Kept because a child can be reaped only once; later calls return this value. A child
      // killed by SIGKILL (9) gives 137.
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (done < 0 || Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child is gone; let the reader drain the pipes before anyone looks at the output.
  if (reader.joinable()) reader.join();
  return exitCode;
}

void ChildProcess::Signal(int signal) const {
  if (pid > 0 && !exitCode) kill(pid, signal);
}

std::string ChildProcess::Stdout() {
  const std::lock_guard<std::mutex> lock(mutex);
  return out;
}

std::string ChildProcess::Stderr() {
  const std::lock_guard<std::mutex> lock(mutex);
  return err;
}

// "%2Fsrv" becomes "/srv". A '%' with fewer than two characters after it is copied as it stands.
std::string PercentDecode(std::string_view text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      decoded += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// A file that cannot be opened reads as empty text, so callers that poll for a file need no
// separate check that it exists.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

}  // namespace quorvane::host::testing
