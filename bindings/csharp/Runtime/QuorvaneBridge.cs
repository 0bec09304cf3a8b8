// The editor-side wrapper over QuorvaneNative: strings in and out as UTF-8, buffers sized for you,
// and a log callback that cannot be collected while the library holds it.
//
// Threads:
// - Every member of QuorvaneBridge may be called from any thread. Start, Stop, StopWithReason,
//   SetLogHandler, Pause and Resume are meant for the editor's main thread; calling them from two
//   threads at once is safe for the library but leaves it open which call wins.
// - The log handler runs on whichever thread logs: the thread inside Start/Stop, the bridge's
//   accept thread and its per-client reader threads, possibly several at the same time. It must be
//   thread-safe, must not throw (exceptions are dropped, since they cannot cross into native code)
//   and must not call Start, Stop or StopWithReason.
// - A CommandPoller serialises its own calls with a private lock, so sharing one is safe, but a
//   thread that polls should own its poller so that it never waits for another.
using System;
using System.Globalization;

namespace Quorvane {
  public enum ResponseOutcome {
    // The response was queued for the tool that sent the command.
    Queued,
    // The response was longer than the frame limit; a short JSON error went to the tool instead.
    ReplacedByError,
    // Nothing was queued: request id 0 or an empty response.
    Refused,
  }

  public static class QuorvaneBridge {
    public const int ExpectedAbiVersion = QuorvaneNative.QRV_ABI_VERSION;

    // The library raises any smaller limit to this.
    public const int MinFrameBytes = QuorvaneNative.QRV_MIN_FRAME_BYTES;

    // The library's limit before its first start, and the one to pass without a reason to choose.
    public const int DefaultFrameBytes = QuorvaneNative.QRV_DEFAULT_FRAME_BYTES;

    static volatile int s_frameLimit = DefaultFrameBytes;
    static volatile bool s_frameLimitSet;

    // Held in a static field for the life of the domain: the library keeps only the function
    // pointer, and a collected delegate would crash the editor on the next log line.
    static readonly LogCallback s_nativeLogCallback = OnNativeLog;
    static volatile Action<int, string> s_logHandler;

    public static int AbiVersion {
      get { return QuorvaneNative.QRV_GetAbiVersion(); }
    }

    public static bool IsRunning {
      get { return QuorvaneNative.QRV_IsRunning() != 0; }
    }

    // 0 while stopped.
    public static int BoundPort {
      get { return QuorvaneNative.QRV_GetBoundPort(); }
    }

    public static int ConnectionCount {
      get { return QuorvaneNative.QRV_GetConnectionCount(); }
    }

    // The largest response (and broadcast) in bytes that this wrapper passes to the library.
    public static int FrameLimit {
      get { return s_frameLimit; }
    }

    // Returns the bound port (also when the bridge was already running), or one of the
    // QuorvaneNative.QRV_START_* codes (DescribeStartResult words them). Null paths count as empty;
    // an empty stateFilePath writes no state file.
    public static int Start(int port, int maxFrameBytes, string stateFilePath, string dataPath,
                            int streamPort) {
      bool wasRunning = IsRunning;
      int result =
          QuorvaneNative.QRV_StartBridge(port, maxFrameBytes, Utf8Text.ToNative(stateFilePath),
                                         Utf8Text.ToNative(dataPath), 0, streamPort);
      // A start that finds the bridge running keeps the old limit. After a script reload this
      // domain never saw that limit, and the editor restarts with its usual settings, so the
      // argument is then the best guess; Respond still copes when the guess is too high.
      if (!wasRunning || !s_frameLimitSet) {
        s_frameLimit = Math.Max(MinFrameBytes, maxFrameBytes);
        s_frameLimitSet = true;
      }
      return result;
    }

    public static int Start(int port, int maxFrameBytes, string stateFilePath, string dataPath) {
      return Start(port, maxFrameBytes, stateFilePath, dataPath, 0);
    }

    // What a result of Start means, for a log line.
    public static string DescribeStartResult(int result) {
      switch (result) {
        case QuorvaneNative.QRV_START_NO_THREAD:
          return "a bridge thread could not be created";
        case QuorvaneNative.QRV_START_ERR_SOCKET:
          return "the listening socket could not be created";
        case QuorvaneNative.QRV_START_ERR_BIND:
          return "the port could not be bound (is it in use?)";
        case QuorvaneNative.QRV_START_ERR_LISTEN:
          return "the socket could not listen";
        case QuorvaneNative.QRV_START_ERR_ADDRESS:
          return "the bound address could not be read";
        default:
          return result > 0 ? "running on port " + result.ToString(CultureInfo.InvariantCulture)
                            : "unknown result " + result.ToString(CultureInfo.InvariantCulture);
      }
    }

    // Returns once every bridge thread has ended; the state file then says "stopped".
    public static void Stop() {
      QuorvaneNative.QRV_Stop();
    }

    // The reason lands in the state file's "reason" member; null or empty gives "stopped", and the
    // library cuts it to 64 bytes without splitting a character.
    public static void StopWithReason(string reason) {
      QuorvaneNative.QRV_StopWithReason(Utf8Text.ToNative(reason));
    }

    public static void SetStreamPort(int streamPort) {
      QuorvaneNative.QRV_SetStreamPort(streamPort);
    }

    // True exactly once for a command that was taken and may now run. False when a pause has put
    // it back (it will be handed out again after the resume) or it was already begun.
    public static bool Begin(ulong requestId) {
      return QuorvaneNative.QRV_TryBeginCommand(requestId) != 0;
    }

    public static ResponseOutcome Respond(ulong requestId, string response) {
      if (response == null) {
        throw new ArgumentNullException("response");
      }
      return Respond(requestId, Utf8Text.GetBytes(response));
    }

    public static ResponseOutcome Respond(ulong requestId, byte[] response) {
      if (response == null) {
        throw new ArgumentNullException("response");
      }
      if (requestId == 0 || response.Length == 0) {
        return ResponseOutcome.Refused;
      }
      int limit = s_frameLimit;
      if (response.Length <= limit &&
          QuorvaneNative.QRV_EnqueueResponse(requestId, response, response.Length) != 0) {
        return ResponseOutcome.Queued;
      }
      // With a valid id and a non-empty response the library refuses only what is over its limit,
      // so a refusal below our own limit means the bridge runs with a smaller one than we assumed.
      // The tool is answered either way rather than left waiting for a response that never comes.
      string error = string.Format(
          CultureInfo.InvariantCulture,
          "{{\"success\":false,\"error\":\"response of {0} bytes exceeds the frame limit of {1} bytes\"}}",
          response.Length, limit);
      byte[] errorBytes = Utf8Text.GetBytes(error);
      if (QuorvaneNative.QRV_EnqueueResponse(requestId, errorBytes, errorBytes.Length) != 0) {
        return ResponseOutcome.ReplacedByError;
      }
      return ResponseOutcome.Refused;
    }

    // While paused the bridge hands out no commands and puts back those taken but not begun; tools
    // stay connected and their commands wait.
    public static void Pause() {
      QuorvaneNative.QRV_PauseManagedCommandProcessing();
    }

    public static void Resume() {
      QuorvaneNative.QRV_ResumeManagedCommandProcessing();
    }

    // True when at least one tool that announced CLIENT_VERSION=2 or more will receive the message.
    public static bool Broadcast(string message) {
      if (message == null) {
        throw new ArgumentNullException("message");
      }
      return Broadcast(Utf8Text.GetBytes(message));
    }

    public static bool Broadcast(byte[] message) {
      if (message == null) {
        throw new ArgumentNullException("message");
      }
      if (message.Length == 0) {
        return false;
      }
      return QuorvaneNative.QRV_NotifyAll(message, message.Length) != 0;
    }

    // {"clients":[...]}, or null when clients kept arriving faster than the buffer could follow.
    public static string GetClientsJson() {
      return GetClientsJson(512);
    }

    const int MaxListingAttempts = 8;
    const int ListingHeadroom = 256;

    internal static string GetClientsJson(int initialCapacity) {
      int capacity = Math.Max(1, initialCapacity);
      for (int attempt = 0; attempt < MaxListingAttempts; attempt++) {
        byte[] buffer = new byte[capacity];
        // -1 is no length the library can report, so an untouched value means it refused the
        // arguments rather than asking for more room.
        int length = -1;
        if (QuorvaneNative.QRV_GetClientsJson(buffer, capacity, ref length) != 0) {
          return Utf8Text.GetString(buffer, length);
        }
        if (length < 0) {
          return null;
        }
        // The NUL needs one more byte, and the headroom absorbs clients connecting in between.
        capacity = Math.Max(capacity + 1, length + 1 + ListingHeadroom);
      }
      return null;
    }

    // Installs handler for every log line of the library (level, text), or removes it with null.
    // Remove it before the script domain unloads: the library would otherwise call into a domain
    // that no longer exists.
    public static void SetLogHandler(Action<int, string> handler) {
      s_logHandler = handler;
      QuorvaneNative.Log_SetCallback(handler != null ? s_nativeLogCallback : null);
    }

    internal static void OnNativeLog(int level, IntPtr message) {
      Action<int, string> handler = s_logHandler;
      if (handler == null) {
        return;
      }
      try {
        // The text is copied before the handler sees it; the pointer dies when we return.
        handler(level, Utf8Text.FromNative(message));
      } catch (Exception) {
        // An exception unwinding into the library's threads would take the editor down with it.
      }
    }
  }

  // Takes queued commands as text, growing its buffer when the library reports a larger command.
  public sealed class CommandPoller {
    public const int DefaultInitialCapacity = 4096;

    // Each round either delivers, finds nothing, or grows to the size just reported; more than a
    // couple of rounds only happen when a pause puts a bigger command in front meanwhile.
    const int MaxAttempts = 4;

    readonly object gate = new object();
    byte[] buffer;

    public CommandPoller() : this(DefaultInitialCapacity) {}

    public CommandPoller(int initialCapacity) {
      if (initialCapacity < 1) {
        throw new ArgumentOutOfRangeException("initialCapacity");
      }
      buffer = new byte[initialCapacity];
    }

    public int Capacity {
      get {
        lock (gate) {
          return buffer.Length;
        }
      }
    }

    // Takes the oldest command, if any. It then still has to be begun (QuorvaneBridge.Begin) before
    // it runs. False when nothing is queued or processing is paused.
    public bool TryTake(out ulong requestId, out string command) {
      lock (gate) {
        for (int attempt = 0; attempt < MaxAttempts; attempt++) {
          int length = 0;
          if (QuorvaneNative.QRV_TryDequeueCommand(out requestId, buffer, buffer.Length,
                                                   ref length) != 0) {
            command = Utf8Text.GetString(buffer, length);
            return true;
          }
          if (length <= buffer.Length) {
            break;
          }
          // Doubling keeps a run of slowly growing commands from reallocating each time; the frame
          // limit caps it, since no command is larger.
          int doubled = buffer.Length <= int.MaxValue / 2 ? buffer.Length * 2 : int.MaxValue;
          buffer = new byte[Math.Max(length, Math.Min(doubled, QuorvaneBridge.FrameLimit))];
        }
      }
      requestId = 0;
      command = null;
      return false;
    }
  }
}
