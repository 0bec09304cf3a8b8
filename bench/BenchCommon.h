// What the benchmark's three programs share: loopback sockets, the wire framing as tools speak it,
// and readings of another process from /proc.
//
// Wire format, both directions after the greeting line: an 8-byte unsigned big-endian length, then
// that many payload bytes.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::bench {

// The greeting both servers send; the bridge started without a data path sends exactly this.
constexpr std::string_view kGreeting = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
constexpr std::string_view kGreetingPrefix = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=";
// The bridge's own answer to the payload "ping".
constexpr std::string_view kPong = R"({"success":true,"message":"pong"})";
// An opaque command both benchmark servers answer with {"connections":N}, N the tools connected.
constexpr std::string_view kConnectionsQuery = "bench:connections";
// An opaque command the bridge's host started with --time-exports answers with its thread's time
// inside the exports so far: {"commands":N,"dequeue_ns":..,"begin_ns":..,"enqueue_ns":..,
// "reading_ns":..} by its CPU clock (reading_ns: the cost of one clock reading, already taken off
// the others), the same with the prefix "wall_" by the monotonic clock for the commands it was not
// switched out during, and "wall_switched_out": the commands left out of those.
constexpr std::string_view kExportTimeQuery = "bench:export-time";
// The largest frame the benchmark sends or accepts: a 64 MiB payload.
constexpr size_t kMaxFrameBytes = size_t{64} << 20;

// The text of an errno value (strerror's, without its shared buffer).
std::string ErrorText(int error);

// Raises the open-file limit to its hard limit, for the scenarios with hundreds of tools.
void RaiseFileLimit();

// A connected, blocking TCP socket to 127.0.0.1:port with TCP_NODELAY, or -1 with `error` set.
// A positive `receiveBuffer` fixes SO_RCVBUF before connecting (no autotuning). Receives time out
// after `receiveTimeoutMs`, so a silent server cannot hang the benchmark.
int ConnectLoopback(int port, int receiveTimeoutMs, std::string& error, int receiveBuffer = 0);

// Writes header and payload with gathered sends until everything is out. False on any error.
bool SendFrame(int fd, std::string_view payload);
// Sends all of `parts`, continuing after partial sends; modifies them. False on any error.
bool SendVectors(int fd, iovec* parts, size_t count);
// Appends one frame to `batch`, for sending several with one SendAll.
void AppendFrame(std::string& batch, std::string_view payload);
bool SendAll(int fd, std::string_view bytes);

void PutBigEndian64(uint64_t value, unsigned char* out);
uint64_t GetBigEndian64(const unsigned char* in);

// Reads the greeting line and frames from one socket through a reusable buffer, one recv per
// batch of whatever has arrived.
class FrameReader {
 public:
  enum class Result { kFrame, kClosed, kTimeout, kError };

  explicit FrameReader(int fd) : fd_(fd) {}

  // The line up to (not including) "\n", at most 4096 bytes.
  Result ReadLine(std::string& line);
  // The next frame's payload, valid until the next call. kError also for a length of 0 or one
  // above kMaxFrameBytes.
  Result Next(std::string_view& payload);
  // Bytes received but not yet handed out.
  size_t Buffered() const { return end_ - begin_; }
  // True when Next would return a frame without receiving.
  bool HasFrame() const;

  // For a thread that serves several sockets: one recv of whatever has arrived (blocking only when
  // `wait` is true), with room made for the whole of the frame being cut. kFrame when bytes came,
  // kTimeout when none were there.
  Result ReceiveSome(bool wait);
  // The next frame already received, without receiving: kFrame, kTimeout when it is not all there
  // yet, kError for a length of 0 or one above kMaxFrameBytes.
  Result TryNext(std::string_view& payload);

 private:
  Result Fill(size_t need);

  int fd_;
  std::vector<char> buffer_ = std::vector<char>(size_t{64} << 10);
  size_t begin_ = 0;
  size_t end_ = 0;
};

// True when nothing arrives on `fd` for `waitMs` (and nothing is buffered): no stray frames.
bool NothingMoreArrives(int fd, const FrameReader& reader, int waitMs);

std::string_view ResultName(FrameReader::Result result);

// /proc readings of another process. Negative values when the process is gone.
struct ProcessCpu {
  double total = -1;        // user + system seconds of the whole process, ended threads included
  double mainThread = -1;   // user + system seconds of its main thread
  double minorFaults = -1;  // page faults served without I/O, the whole process
};
ProcessCpu ReadProcessCpu(pid_t pid);
// A "Name:   value" line of /proc/<pid>/status as a number (kB for VmRSS), or -1.
long ReadStatusNumber(pid_t pid, std::string_view name);
// Voluntary plus involuntary context switches of each live thread, by thread id.
std::map<pid_t, long> ReadThreadSwitches(pid_t pid);
// The machine's rescheduling and function-call interrupts so far, summed over every processor, or
// -1 where /proc/interrupts does not count them. On a virtual machine each is an exit to the
// hypervisor: a wake-up that lands on a core busy with another thread sends one.
double ReadWakeupInterrupts();

}  // namespace quorvane::bench
