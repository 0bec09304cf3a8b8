// One tool's frames waiting to be written, and the rule that one thread at a time writes to its
// socket, whole frames only.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/Mutex.h"
#include "connections/InboundBudget.h"
#include "connections/OutgoingFrame.h"

namespace quorvane {

// How long a tool whose outgoing frames are above its bound may take nothing of them before it
// counts as not reading. Progress is seen in sends of at most 256 KiB, so a tool that reads less
// than that in this time counts as not reading either.
inline constexpr std::chrono::seconds kBacklogPatience{2};

// Used by five roles: the reader (its own replies, and answers it writes while it waits awake for
// them), the writer thread, the host (answers, broadcasts), the waker (writes answers for a
// sleeping writer) and whoever closes the connection. The socket is "held" by whoever took the
// last batch or claimed it for replies, until Release. A holder that may not block (the waker, the
// awake reader) hands a batch the socket would not take whole over to the writer thread, which
// then holds the socket until it has written the rest. Every method takes the queue's lock, a
// leaf, briefly; none touches the socket.
class OutgoingQueue {
 public:
  // `limitBytes` is the tool's bound: above it, a tool whose socket takes nothing for `patience`
  // counts as not draining. `answers`, when given, is the tool's budget, whose posted answers this
  // queue takes in (it outlives the queue); the queue closes them for good when it closes.
  OutgoingQueue(size_t limitBytes, std::chrono::steady_clock::duration patience,
                InboundBudget* answers = nullptr)
      : limit(limitBytes), backlogPatience(patience), posted(answers) {}
  ~OutgoingQueue() { Close(); }
  OutgoingQueue(const OutgoingQueue&) = delete;
  OutgoingQueue& operator=(const OutgoingQueue&) = delete;

  enum class Push { kQueued, kClosed, kNotDraining };
  // Any thread. Queues `frame` behind everything queued. kNotDraining: the frame was refused and
  // the caller closes the connection. `wakeWriter` is set when the writer sleeps and nobody else
  // will write the frame: the caller then calls WakeWriter, with no lock held.
  Push Add(OutgoingFrame frame, bool& wakeWriter) QRV_EXCLUDES(mutex);

  enum class Claim { kClaimed, kQueued, kClosed, kNotDraining };
  // The reader's own replies (whole frames). kClaimed: nothing waits and nobody writes, the
  // caller now holds the socket, writes `framed` itself and calls Release(0). kQueued: they were
  // moved in behind what is being written, and the writer was woken if it sleeps.
  Claim ClaimOrQueue(std::string& framed) QRV_EXCLUDES(mutex);

  enum class Take { kEmpty, kBusy, kTaken };
  // The writer thread, or the reader while it waits awake. kTaken: everything queued moved into
  // `batch` (which must be empty) and the caller holds the socket until Release. kBusy: another
  // thread holds it; it writes what is queued when it is done. Closed: kEmpty.
  Take TakeBatch(OutgoingFrames& batch) QRV_EXCLUDES(mutex);
  // The holder, after a batch: `bytes` of it were not counted by Drained. When more was queued
  // meanwhile it moves into `batch` (which must be empty) and the caller holds the socket still
  // (true); otherwise the socket is let go, as by Release (false).
  bool ReleaseOrTakeMore(size_t bytes, OutgoingFrames& batch) QRV_EXCLUDES(mutex);
  // A holder that may not block, when the socket takes no more of its batch: the writer thread
  // holds the socket from now on and writes the rest, woken for it.
  void HandOver() QRV_EXCLUDES(mutex);
  // The writer thread: true when a batch was handed over to it; it holds the socket then.
  bool TakeHandOver() QRV_EXCLUDES(mutex);
  // The holder: `bytes` of the batch reached the kernel, which gives a tool above its bound the
  // patience again.
  void Drained(size_t bytes) QRV_EXCLUDES(mutex);
  // The holder lets go of the socket; `bytes` of its batch were not counted by Drained.
  void Release(size_t bytes) QRV_EXCLUDES(mutex);

  // The writer thread: sleeps until it may take a batch or a batch was handed over to it. False
  // once the queue is closed and nothing was handed over. No time-out: every change that can end
  // this wait (a frame queued, the socket let go or handed over, the reader awake no more, a close)
  // notifies, so an idle tool costs no wake-ups at all.
  bool WaitForWork() QRV_EXCLUDES(mutex);
  // Wakes a sleeping writer. The waker thread, or whoever Add asked to.
  void WakeWriter() { cv.notify_one(); }

  // The reader, around its awake wait for answers: while awake it writes the answers itself, and
  // the writer is not woken for them (a wake-up costs about as much as a loopback round trip).
  // Meanwhile the host posts answers to the tool's budget instead of queuing them here; whatever
  // takes a batch takes them in first, behind the frames queued before them, and the end of the
  // awake state takes in the rest, before any answer can be queued here again. So the answers go
  // out in the order the host gave them, whichever way each came.
  void BeginAwake() QRV_EXCLUDES(mutex);
  void EndAwake() QRV_EXCLUDES(mutex);
  // Frames queued or answers posted, read without the lock: for the awake reader's tight loop.
  bool WaitingNow() const {
    return queuedFrames.load(std::memory_order_acquire) != 0 ||
           (posted != nullptr && posted->HasPostedAnswers());
  }
  // True once posted answers were lost for want of memory: the queue is closed, and the
  // connection must end, since the tool would wait for them for ever.
  bool Failed() QRV_EXCLUDES(mutex);

  // Any thread, any number of times: refuses every later frame and wakes the writer for good.
  void Close() QRV_EXCLUDES(mutex);

 private:
  // Counts `bytes` more for the tool. False when the tool does not read: its frames are above the
  // bound and nothing of them has reached its socket for the patience. A tool that reads is never
  // judged by what the host sends it, however far above the bound a burst goes.
  bool Admit(size_t bytes) QRV_REQUIRES(mutex);
  void Enqueue(OutgoingFrame frame) QRV_REQUIRES(mutex);
  // Moves the answers posted so far behind the frames queued, oldest first, counted as queued;
  // their commands go back to the tool's reader as spares. `newest` is what the budget gave.
  void TakeInPosted(SpareCommand* newest) QRV_REQUIRES(mutex);
  void TakeInPosted() QRV_REQUIRES(mutex) {
    if (posted != nullptr) TakeInPosted(posted->TakePostedAnswers());
  }
  void Drain(size_t bytes) QRV_REQUIRES(mutex);
  // True when a frame queued now must wake the writer thread.
  bool WriterMustWake() const QRV_REQUIRES(mutex) { return writerSleeping && !readerAwake; }
  void WakeWriterIfWaiting() QRV_REQUIRES(mutex);

  // frames.size(), written under `mutex`. First, with the condition variable after it: an awake
  // reader reads it in a tight loop, and a line it shared with what the host writes under the
  // lock would go back and forth between their cores for every write of an answer's.
  std::atomic<size_t> queuedFrames{0};
  std::condition_variable_any cv;
  const size_t limit;
  const std::chrono::steady_clock::duration backlogPatience;
  Mutex mutex;
  OutgoingFrames frames QRV_GUARDED_BY(mutex);
  // Queued, or taken for writing and not yet handed to the kernel: what the tool has not drained.
  size_t bytes QRV_GUARDED_BY(mutex) = 0;
  // Since when `bytes` has been above the bound with nothing of it sent.
  bool overBound QRV_GUARDED_BY(mutex) = false;
  std::chrono::steady_clock::time_point overBoundSince QRV_GUARDED_BY(mutex);
  bool held QRV_GUARDED_BY(mutex) = false;  // a thread writes to the socket
  // Set with `held`: the holder handed its batch over, and the writer thread is to take it.
  bool handedOver QRV_GUARDED_BY(mutex) = false;
  bool writerSleeping QRV_GUARDED_BY(mutex) = false;
  bool readerAwake QRV_GUARDED_BY(mutex) = false;
  bool closed QRV_GUARDED_BY(mutex) = false;
  bool failed QRV_GUARDED_BY(mutex) = false;  // see Failed
  InboundBudget* const posted;
};

}  // namespace quorvane
