// What the Mono test programs share: checks that count failures, scenarios run one by one, waits
// on conditions, a log recorder, a loopback tool and a reader for the state file.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Quorvane;

namespace Quorvane.Tests {
  static class Check {
    static int s_failures;

    public static int Failures {
      get { return s_failures; }
    }

    public static void That(bool condition, string name) {
      if (condition) {
        Console.WriteLine("ok   " + name);
      } else {
        Interlocked.Increment(ref s_failures);
        Console.WriteLine("FAIL " + name);
      }
    }

    public static void Equal<T>(T expected, T actual, string name) {
      bool same = EqualityComparer<T>.Default.Equals(expected, actual);
      That(same, name);
      if (!same) {
        Console.WriteLine("       expected: " + Show(expected));
        Console.WriteLine("       actual:   " + Show(actual));
      }
    }

    public static void Fail(string name, Exception error) {
      Interlocked.Increment(ref s_failures);
      Console.WriteLine("FAIL " + name + ": " + error);
    }

    static string Show(object value) {
      return value == null ? "(null)" : "<" + value + ">";
    }
  }

  // Runs named scenarios in order. Each gets a stopped bridge without a log handler and leaves one
  // behind even when it fails, so one failure does not spill into the next scenario.
  static class Scenarios {
    public static int Run(int limitSeconds, params Action[] scenarios) {
      try {
        QuorvaneNative.QRV_GetAbiVersion();
      } catch (DllNotFoundException error) {
        Console.WriteLine("FAIL libQuorvane.so cannot be loaded (is LD_LIBRARY_PATH set?): " +
                          error.Message);
        return 1;
      }
      Watchdog watchdog = new Watchdog(limitSeconds);

      foreach (Action scenario in scenarios) {
        Console.WriteLine("== " + scenario.Method.Name);
        try {
          scenario();
        } catch (Exception error) {
          Check.Fail(scenario.Method.Name + " ended with an exception", error);
        } finally {
          // Before anything else: the runtime must not be called into once it is shutting down.
          QuorvaneBridge.SetLogHandler(null);
          if (QuorvaneBridge.IsRunning) {
            QuorvaneBridge.Stop();
          }
        }
      }
      watchdog.Finish();
      Console.WriteLine(Check.Failures == 0 ? "all checks passed"
                                            : Check.Failures + " check(s) failed");
      return Check.Failures == 0 ? 0 : 1;
    }
  }

  // Ends the program when it runs longer than it may, so that a hang fails instead of blocking.
  sealed class Watchdog {
    readonly ManualResetEvent finished = new ManualResetEvent(false);
    readonly int limitSeconds;

    public Watchdog(int limitSeconds) {
      this.limitSeconds = limitSeconds;
      Thread thread = new Thread(Watch);
      thread.IsBackground = true;
      thread.Start();
    }

    public void Finish() {
      finished.Set();
    }

    void Watch() {
      if (!finished.WaitOne(TimeSpan.FromSeconds(limitSeconds))) {
        Console.WriteLine("FAIL the test program did not finish within " + limitSeconds + " s");
        QuorvaneNative.Log_SetCallback(null);
        Environment.Exit(3);
      }
    }
  }

  // Waits on conditions the library gives no notification for (queue contents, connection count).
  static class Wait {
    public const int TimeoutMs = 15000;

    public static bool Until(Func<bool> condition) {
      Stopwatch clock = Stopwatch.StartNew();
      while (!condition()) {
        if (clock.ElapsedMilliseconds > TimeoutMs) {
          return false;
        }
        Thread.Sleep(2);
      }
      return true;
    }

    // Polls until a command is handed out; false when none comes within the time-out.
    public static bool ForCommand(CommandPoller poller, out ulong id, out string command) {
      ulong takenId = 0;
      string taken = null;
      bool ok = Until(() => poller.TryTake(out takenId, out taken));
      id = takenId;
      command = taken;
      return ok;
    }
  }

  sealed class LogEntry {
    public int Level;
    public string Text;
    public int ThreadId;
  }

  // Collects log lines from whatever thread the library logs on, and lets the test wait for one.
  sealed class LogRecorder {
    readonly List<LogEntry> entries = new List<LogEntry>();

    public void Add(int level, string text) {
      lock (entries) {
        entries.Add(new LogEntry { Level = level, Text = text,
                                   ThreadId = Thread.CurrentThread.ManagedThreadId });
        Monitor.PulseAll(entries);
      }
    }

    public int Count {
      get {
        lock (entries) {
          return entries.Count;
        }
      }
    }

    public List<LogEntry> Snapshot() {
      lock (entries) {
        return new List<LogEntry>(entries);
      }
    }

    public LogEntry WaitFor(Predicate<LogEntry> match) {
      Stopwatch clock = Stopwatch.StartNew();
      lock (entries) {
        while (true) {
          LogEntry found = entries.Find(match);
          if (found != null) {
            return found;
          }
          long left = Wait.TimeoutMs - clock.ElapsedMilliseconds;
          if (left <= 0) {
            return null;
          }
          Monitor.Wait(entries, (int)left);
        }
      }
    }
  }

  // One tool connection: greeting line, then 8-byte big-endian length-framed messages.
  sealed class ToolClient : IDisposable {
    readonly TcpClient tcp;
    readonly NetworkStream stream;

    public ToolClient(int port) : this(port, Wait.TimeoutMs) {}

    public ToolClient(int port, int timeoutMs) {
      tcp = new TcpClient(AddressFamily.InterNetwork);
      tcp.ReceiveTimeout = timeoutMs;
      tcp.SendTimeout = timeoutMs;
      tcp.Connect(IPAddress.Loopback, port);
      stream = tcp.GetStream();
    }

    public int LocalPort {
      get { return ((IPEndPoint)tcp.Client.LocalEndPoint).Port; }
    }

    // The suffix of this client's endpoint text in the library's log lines and listing.
    public string EndpointSuffix {
      get { return ":" + LocalPort; }
    }

    public string ReadGreeting() {
      List<byte> line = new List<byte>();
      while (line.Count < 4096) {
        int b = stream.ReadByte();
        if (b < 0) {
          throw new EndOfStreamException("connection closed inside the greeting");
        }
        line.Add((byte)b);
        if (b == '\n') {
          break;
        }
      }
      return Encoding.UTF8.GetString(line.ToArray());
    }

    public void Send(string text) {
      Send(Encoding.UTF8.GetBytes(text));
    }

    public void Send(byte[] payload) {
      byte[] frame = new byte[8 + payload.Length];
      ulong length = (ulong)payload.Length;
      for (int i = 0; i < 8; i++) {
        frame[i] = (byte)(length >> (8 * (7 - i)));
      }
      Buffer.BlockCopy(payload, 0, frame, 8, payload.Length);
      stream.Write(frame, 0, frame.Length);
    }

    public byte[] ReadFrameBytes() {
      byte[] header = ReadExactly(8);
      ulong length = 0;
      for (int i = 0; i < 8; i++) {
        length = (length << 8) | header[i];
      }
      if (length == 0 || length > 16 * 1024 * 1024) {
        throw new InvalidDataException("implausible frame length " + length);
      }
      return ReadExactly((int)length);
    }

    public string ReadFrame() {
      return Encoding.UTF8.GetString(ReadFrameBytes());
    }

    // True when the server ends the connection before the read time-out.
    public bool WaitForClose() {
      try {
        byte[] one = new byte[1];
        return stream.Read(one, 0, 1) == 0;
      } catch (IOException error) {
        SocketException socketError = error.InnerException as SocketException;
        return socketError != null && socketError.SocketErrorCode == SocketError.ConnectionReset;
      }
    }

    byte[] ReadExactly(int count) {
      byte[] data = new byte[count];
      int done = 0;
      while (done < count) {
        int got = stream.Read(data, done, count - done);
        if (got <= 0) {
          throw new EndOfStreamException("connection closed after " + done + " of " + count);
        }
        done += got;
      }
      return data;
    }

    public void Dispose() {
      tcp.Close();
    }
  }

  // A fresh folder under the system's temporary folder, removed on Dispose.
  sealed class ScratchFolder : IDisposable {
    public readonly string Path;

    public ScratchFolder(string prefix) {
      Path = System.IO.Path.Combine(System.IO.Path.GetTempPath(),
                                    prefix + Guid.NewGuid().ToString("N"));
      Directory.CreateDirectory(Path);
    }

    public void Dispose() {
      try {
        Directory.Delete(Path, true);
      } catch (IOException) {
      } catch (UnauthorizedAccessException) {
      }
    }
  }

  static class StateFile {
    // The state file is written with one member per line; this reads a member's raw value
    // (strings without their quotes, and without JSON escapes, which the tests' texts never need).
    public static string Member(string path, string key) {
      string text = File.ReadAllText(path, Encoding.UTF8);
      Match match = Regex.Match(text, "^  \"" + key + "\": (\"(?<s>[^\"]*)\"|(?<v>[^,\\n]*)),?$",
                                RegexOptions.Multiline);
      if (!match.Success) {
        return null;
      }
      return match.Groups["s"].Success ? match.Groups["s"].Value : match.Groups["v"].Value;
    }
  }
}
