/*
 * Moves length-prefixed frames over loopback sockets and samples another process's counters from
 * /proc. The senders loop until the kernel has taken the whole message. The reader keeps unread
 * bytes between begin_ and end_ of one buffer and hands out views into it, which a later receive
 * may move or overwrite. Next blocks for a whole frame, while ReceiveSome and TryNext split that
 * work into a receiving and a cutting step. The /proc readers share two line parsers that give -1
 * when a file or line is not there.
 */
#include "BenchCommon.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>

namespace quorvane::bench {

std::string ErrorText(int error) {
  char text[256];
  // The GNU form: returns the text, in `text` or a static string.
  return strerror_r(error, text, sizeof text);
}

void RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    // An unprivileged process may raise its soft limit as far as the hard one. A refusal is
    // ignored and leaves the old limit in force.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

int ConnectLoopback(int port, int receiveTimeoutMs, std::string& error, int receiveBuffer) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = "socket: " + ErrorText(errno);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The buffer size has to be set before connect, because TCP settles the window scale during the
  // handshake.
  if (receiveBuffer > 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  timeval timeout{};
  // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 µs. When it
  // runs out, recv fails with EAGAIN, which FrameReader reports as kTimeout.
  timeout.tv_sec = receiveTimeoutMs / 1000;
  timeout.tv_usec = static_cast<suseconds_t>(receiveTimeoutMs % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // The text is built before close, which may overwrite errno.
    error = "connect: " + ErrorText(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Fills from the last byte backwards, lowest bits first: 258 gives six zero bytes, then 1 and 2.
void PutBigEndian64(uint64_t value, unsigned char* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(value & 0xffu);
    value >>= 8;
  }
}

uint64_t GetBigEndian64(const unsigned char* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | in[i];
  return value;
}

bool SendVectors(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    // sendmsg rejects more than IOV_MAX parts in one call, so a longer list goes out over several
    // passes.
    message.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    // MSG_NOSIGNAL turns a peer that has gone into an EPIPE error instead of a SIGPIPE.
    const ssize_t sent = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // Steps over what went out; a large payload usually takes several sends.
    auto done = static_cast<size_t>(sent);
    // With parts of 8 and 100 bytes and 50 sent, the first is dropped, leaving done at 42, and the
    // second then starts 42 bytes in with 58 to go. The >= also drops empty parts, which would
    // otherwise keep the loop going.
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return true;
}

bool SendFrame(int fd, std::string_view payload) {
  unsigned char header[8];
  PutBigEndian64(payload.size(), header);
  // iovec has no const form, hence the cast; sendmsg only reads the bytes. Gathering both parts
  // spares a copy of the payload.
  iovec parts[2] = {{header, sizeof header}, {const_cast<char*>(payload.data()), payload.size()}};
  return SendVectors(fd, parts, 2);
}

void AppendFrame(std::string& batch, std::string_view payload) {
  unsigned char header[8];
  PutBigEndian64(payload.size(), header);
  batch.append(reinterpret_cast<const char*>(header), sizeof header);
  batch.append(payload);
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

bool FrameReader::HasFrame() const {
  if (end_ - begin_ < 8) return false;
  const uint64_t length =
      GetBigEndian64(reinterpret_cast<const unsigned char*>(buffer_.data() + begin_));
  // Compares what is left after the header instead of adding 8 to length, which could wrap around
  // for a huge value.
  return end_ - begin_ - 8 >= length;
}

// Returns kFrame once at least `need` unread bytes lie at begin_, at once if they already do. On
// any other result the bytes received so far stay, so a call after a timeout carries on from
// there.
FrameReader::Result FrameReader::Fill(size_t need) {
  while (end_ - begin_ < need) {
    // Moves the unread bytes only when `need` would not fit behind begin_, or when there are none
    // and the move costs nothing. After this and the resize there is at least one free byte, so a
    // recv result of 0 can only mean that the peer closed.
    if (begin_ > 0 && (buffer_.size() - begin_ < need || begin_ == end_)) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buffer_.size() < need) buffer_.resize(need);
    // Asks for all the free room, not just `need`, so frames that follow closely are often already
    // buffered.
    const ssize_t got = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
    } else if (got == 0) {
      return Result::kClosed;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Result::kTimeout;
    } else {
      return Result::kError;
    }
  }
  return Result::kFrame;
}

FrameReader::Result FrameReader::ReadLine(std::string& line) {
  constexpr size_t kMaxLine = 4096;
  for (;;) {
    // Taken anew on each pass, since Fill may have moved or reallocated the buffer.
    const char* start = buffer_.data() + begin_;
    const void* newline = std::memchr(start, '\n', end_ - begin_);
    if (newline != nullptr) {
      const size_t length = static_cast<size_t>(static_cast<const char*>(newline) - start);
      line.assign(start, length);
      begin_ += length + 1;
      return Result::kFrame;
    }
    if (end_ - begin_ >= kMaxLine) return Result::kError;
    // Asks for one byte more than is held, so whatever arrives next triggers another search. Bytes
    // after the newline stay buffered for the first frame.
    const Result filled = Fill(end_ - begin_ + 1);
    if (filled != Result::kFrame) return filled;
  }
}

FrameReader::Result FrameReader::Next(std::string_view& payload) {
  Result filled = Fill(8);
  if (filled != Result::kFrame) return filled;
  const uint64_t length =
      GetBigEndian64(reinterpret_cast<const unsigned char*>(buffer_.data() + begin_));
  // Checked before Fill, so a corrupt header cannot make the buffer grow without bound.
  if (length == 0 || length > kMaxFrameBytes) return Result::kError;
  // The header is still unread and counts towards the need. The payload's address is worked out
  // only afterwards, because this call may move the buffer.
  filled = Fill(8 + static_cast<size_t>(length));
  if (filled != Result::kFrame) return filled;
  payload = std::string_view(buffer_.data() + begin_ + 8, static_cast<size_t>(length));
  begin_ += 8 + static_cast<size_t>(length);
  return Result::kFrame;
}

// Expects the caller to have taken out the whole frames with TryNext first: the room made is for
// the frame at begin_ alone.
FrameReader::Result FrameReader::ReceiveSome(bool wait) {
  size_t need = 8;
  if (end_ - begin_ >= 8) {
    const uint64_t length =
        GetBigEndian64(reinterpret_cast<const unsigned char*>(buffer_.data() + begin_));
    if (length == 0 || length > kMaxFrameBytes) return Result::kError;
    need += static_cast<size_t>(length);
  }
  // The unread tail moves to the front when the frame would not fit behind it, or when little room
  // is left: a receive then takes a whole batch of small frames.
  constexpr size_t kMinRoom = 4096;
  if (begin_ > 0 &&
      (begin_ == end_ || buffer_.size() - begin_ < need || buffer_.size() - end_ < kMinRoom)) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() < need) buffer_.resize(need);
  for (;;) {
    const ssize_t got =
        recv(fd_, buffer_.data() + end_, buffer_.size() - end_, wait ? 0 : MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return Result::kFrame;
    }
    if (got == 0) return Result::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::kTimeout;
    return Result::kError;
  }
}

FrameReader::Result FrameReader::TryNext(std::string_view& payload) {
  if (end_ - begin_ < 8) return Result::kTimeout;
  const uint64_t length =
      GetBigEndian64(reinterpret_cast<const unsigned char*>(buffer_.data() + begin_));
  if (length == 0 || length > kMaxFrameBytes) return Result::kError;
  // Nothing is consumed here, so the same frame is tried again after the next ReceiveSome.
  if (end_ - begin_ - 8 < length) return Result::kTimeout;
  payload = std::string_view(buffer_.data() + begin_ + 8, static_cast<size_t>(length));
  begin_ += 8 + static_cast<size_t>(length);
  return Result::kFrame;
}

bool NothingMoreArrives(int fd, const FrameReader& reader, int waitMs) {
  // Bytes the reader already holds have left the socket, and poll would not see them.
  if (reader.Buffered() != 0) return false;
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, waitMs) <= 0) return true;
  char byte;
  // Readable with nothing to read is an orderly close, which is not a stray frame.
  return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

std::string_view ResultName(FrameReader::Result result) {
  switch (result) {
    case FrameReader::Result::kFrame:
      return "frame";
    case FrameReader::Result::kClosed:
      return "connection closed";
    case FrameReader::Result::kTimeout:
      return "timed out";
    case FrameReader::Result::kError:
      return "receive error or bad frame length";
  }
  return "?";
}

namespace {

// utime + stime of a /proc stat line, in seconds, and its minor faults. The command name may hold
// spaces and parentheses, so the fields are counted from the last ')'.
double StatCpuSeconds(const std::string& path, double* minorFaults = nullptr) {
  std::ifstream file(path);
  std::string text;
  if (!std::getline(file, text)) return -1;
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first field read is the state.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // After the name: state is field 3; minflt is field 10, utime and stime are 14 and 15.
  unsigned long long utime = 0;
  unsigned long long stime = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 10 && minorFaults != nullptr) *minorFaults = std::stod(field);
    if (index == 14) utime = std::stoull(field);
    if (index == 15) stime = std::stoull(field);
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The kernel counts in clock ticks: at 100 per second, utime 250 and stime 50 make 3 seconds.
  return static_cast<double>(utime + stime) / ticks;
}

long StatusNumber(const std::string& path, std::string_view name) {
  std::ifstream file(path);
  std::string line;
  while (std::getline(file, line)) {
    // The name must start the line and end at the colon, so "voluntary_ctxt_switches" does not
    // match the "nonvoluntary_ctxt_switches" line.
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':') {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

}  // namespace

ProcessCpu ReadProcessCpu(pid_t pid) {
  ProcessCpu cpu;
  const std::string base = "/proc/" + std::to_string(pid);
  cpu.total = StatCpuSeconds(base + "/stat", &cpu.minorFaults);
  // The main thread's id equals the process id, so its own entry under task carries the same
  // number.
  cpu.mainThread = StatCpuSeconds(base + "/task/" + std::to_string(pid) + "/stat");
  return cpu;
}

long ReadStatusNumber(pid_t pid, std::string_view name) {
  return StatusNumber("/proc/" + std::to_string(pid) + "/status", name);
}

std::map<pid_t, long> ReadThreadSwitches(pid_t pid) {
  std::map<pid_t, long> switches;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(base.c_str());
  if (directory == nullptr) return switches;
  // readdir is safe for a stream no other thread uses, as this one.
  while (const dirent* entry = readdir(directory)) {  // NOLINT(concurrency-mt-unsafe)
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string status = base + "/" + entry->d_name + "/status";
    const long voluntary = StatusNumber(status, "voluntary_ctxt_switches");
    const long involuntary = StatusNumber(status, "nonvoluntary_ctxt_switches");
    // A thread that ended after readdir listed it reads as -1 and is left out.
    if (voluntary >= 0 && involuntary >= 0) {
      switches[static_cast<pid_t>(std::stol(entry->d_name))] = voluntary + involuntary;
    }
  }
  closedir(directory);
  return switches;
}

double ReadWakeupInterrupts() {
  std::ifstream file("/proc/interrupts");
  std::string line;
  double sum = 0;
  int found = 0;
  while (std::getline(file, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name != "RES:" && name != "CAL:") continue;
    ++found;
    // The per-processor counts come first, then the interrupt's description.
    std::string count;
    while (fields >> count && !count.empty() && count[0] >= '0' && count[0] <= '9') {
      sum += std::stod(count);
    }
  }
  // Both rows must be present, or half a sum would pass for the whole.
  return found == 2 ? sum : -1;
}

}  // namespace quorvane::bench
