// Drives the real libQuorvane.so through the C# binding the way the editor does: this program plays
// the editor (start, poll, begin, respond, pause, broadcast, stop) while TcpClient instances on
// loopback play the tools. Run with LD_LIBRARY_PATH pointing at the folder that holds the library.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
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
        s_failures++;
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
      s_failures++;
      Console.WriteLine("FAIL " + name + ": " + error);
    }

    static string Show(object value) {
      return value == null ? "(null)" : "<" + value + ">";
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

    public ToolClient(int port) {
      tcp = new TcpClient(AddressFamily.InterNetwork);
      tcp.ReceiveTimeout = Wait.TimeoutMs;
      tcp.SendTimeout = Wait.TimeoutMs;
      tcp.Connect(IPAddress.Loopback, port);
      stream = tcp.GetStream();
    }

    public int LocalPort {
      get { return ((IPEndPoint)tcp.Client.LocalEndPoint).Port; }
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

  static class Program {
    const string Pong = "{\"success\":true,\"message\":\"pong\"}";

    static readonly LogRecorder Logs = new LogRecorder();
    static int s_mainThread;
    static string s_statePath;

    static int Main() {
      s_mainThread = Thread.CurrentThread.ManagedThreadId;
      try {
        QuorvaneNative.QRV_GetAbiVersion();
      } catch (DllNotFoundException error) {
        Console.WriteLine("FAIL libQuorvane.so cannot be loaded (is LD_LIBRARY_PATH set?): " +
                          error.Message);
        return 1;
      }
      ManualResetEvent finished = new ManualResetEvent(false);
      Thread watchdog = new Thread(() => {
        if (!finished.WaitOne(TimeSpan.FromSeconds(240))) {
          Console.WriteLine("FAIL the test program did not finish within 240 s");
      QuorvaneNative.Log_SetCallback(null);
      Environment.Exit(3);
    }
  });
  watchdog.IsBackground = true;
  watchdog.Start();

  string root = Path.Combine(Path.GetTempPath(), "qrv-cs-" + Guid.NewGuid().ToString("N"));
  Directory.CreateDirectory(root);
  s_statePath = Path.Combine(root, "bridge-state.json");
  List<ToolClient> clients = new List<ToolClient>();
  try {
    Run(root, clients);
  } catch (Exception error) {
    Check.Fail("unexpected exception; remaining checks skipped", error);
  } finally {
    // Before the runtime goes away: at process exit the library would otherwise log its own
    // stop into a callback that no longer has a runtime behind it.
    QuorvaneBridge.SetLogHandler(null);
    if (QuorvaneBridge.IsRunning) {
      QuorvaneBridge.Stop();
    }
    foreach (ToolClient client in clients) {
      client.Dispose();
    }
    try {
      Directory.Delete(root, true);
    } catch (IOException) {
    }
    finished.Set();
  }

  Console.WriteLine(Check.Failures == 0 ? "all checks passed"
                                        : Check.Failures + " check(s) failed");
  return Check.Failures == 0 ? 0 : 1;
}

static void Run(string root, List<ToolClient> clients) {
  // Non-ASCII on purpose: the paths must reach the library as UTF-8.
  string projectRoot = Path.Combine(root, "Bühne");
  string dataPath = Path.Combine(projectRoot, "Assets");
  CommandPoller poller = new CommandPoller(256);

  Console.WriteLine("-- before a start");
  Check.Equal(2, QuorvaneBridge.AbiVersion, "the interface version is 2");
  Check.That(!QuorvaneBridge.IsRunning && QuorvaneBridge.BoundPort == 0 &&
                 QuorvaneBridge.ConnectionCount == 0,
             "a bridge never started is stopped, unbound and has no clients");
  // 14 bytes of text need 15 with the NUL: the wrapper must grow and ask again.
  Check.Equal("{\"clients\":[]}", QuorvaneBridge.GetClientsJson(14),
              "the listing grows its buffer when the text plus NUL does not fit");
  int untouched = 7;
  ulong unusedId;
  Check.That(
      QuorvaneNative.QRV_TryDequeueCommand(out unusedId, new byte[8], 0, ref untouched) == 0 &&
          untouched == 7,
      "a refused dequeue leaves the caller's length alone");
  Check.That(!QuorvaneBridge.Broadcast("x"), "broadcast on a stopped bridge reaches no one");
  CheckLogDecoding();

  Console.WriteLine("-- start");
  QuorvaneBridge.SetLogHandler(Logs.Add);
  int port = QuorvaneBridge.Start(0, 1000, s_statePath, dataPath, 0);
  Check.That(port > 0 && port == QuorvaneBridge.BoundPort,
             "start on port 0 returns the bound port");
  Check.That(QuorvaneBridge.IsRunning, "the bridge is running");
  Check.Equal(1024, QuorvaneBridge.FrameLimit, "a frame limit below 1024 is taken as 1024");
  LogEntry started = Logs.Snapshot().Find(e => e.Text == "Quorvane started on port " + port);
  Check.That(started != null && started.Level == 0 && started.ThreadId == s_mainThread,
             "the start line reaches the log handler before Start returns, on its thread");
  Check.Equal(port.ToString(), StateMember("unity_port"), "state file: the bound port");
  Check.Equal("ready", StateMember("reason"), "state file: ready");
  Check.Equal(dataPath, StateMember("project_path"), "state file: the UTF-8 data path");

  Console.WriteLine("-- connection, greeting, ping");
  ToolClient a = new ToolClient(port);
  clients.Add(a);
  string expectedGreeting = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=" +
                            Uri.EscapeDataString(projectRoot) + "\n";
  Check.Equal(expectedGreeting, a.ReadGreeting(), "greeting with the encoded project root");
  string aSuffix = ":" + a.LocalPort;
  LogEntry connected = Logs.WaitFor(e => e.Text.StartsWith("Quorvane: Client connected: ") &&
                                         e.Text.EndsWith(aSuffix));
  Check.That(connected != null, "the connect line arrives through the log handler");
  Check.That(connected != null && connected.ThreadId != s_mainThread,
             "the connect line comes from a bridge thread");
  Check.That(Wait.Until(() => QuorvaneBridge.ConnectionCount == 1), "one connection counted");
  a.Send("ping");
  Check.Equal(Pong, a.ReadFrame(), "ping is answered by the bridge");

  Console.WriteLine("-- relayed command");
  string echo = "{\"type\":\"echo\",\"request_id\":\"r1\",\"params\":{\"text\":\"Grüße, 世界\"}}";
  a.Send(echo);
  ulong id;
  string command;
  Check.That(TakeCommand(poller, out id, out command), "the command is handed to the editor");
  Check.Equal(echo, command, "the command text arrives intact as UTF-8");
  Check.That(QuorvaneBridge.Begin(id), "the command can be begun");
  Check.That(!QuorvaneBridge.Begin(id), "and only once");
  Check.Equal(ResponseOutcome.Queued,
              QuorvaneBridge.Respond(id, "{\"success\":true,\"message\":\"Grüße\"}"),
              "the response is queued");
  Check.Equal("{\"success\":true,\"message\":\"Grüße\",\"request_id\":\"r1\"}", a.ReadFrame(),
              "the tool gets the response with its request id");

  Console.WriteLine("-- command larger than the poller's buffer");
  string big = "{\"type\":\"big\",\"request_id\":\"r2\",\"pad\":\"" + new string('é', 300) + "\"}";
  int bigBytes = Encoding.UTF8.GetByteCount(big);
  a.Send(big);
  int needed = 0;
  ulong ignored;
  Check.That(Wait.Until(() => QuorvaneNative.QRV_TryDequeueCommand(out ignored, new byte[16], 16,
                                                                   ref needed) == 0 &&
                              needed > 0),
             "a too small buffer is refused with the length needed");
  Check.Equal(bigBytes, needed, "the length needed is the command's size in bytes");
  Check.That(poller.TryTake(out id, out command), "the poller grows and takes the command");
  Check.Equal(big, command, "the large command arrives intact");
  Check.That(poller.Capacity >= bigBytes, "the poller keeps the larger buffer");
  QuorvaneBridge.Begin(id);
  QuorvaneBridge.Respond(id, "{\"ok\":1}");
  Check.Equal("{\"ok\":1,\"request_id\":\"r2\"}", a.ReadFrame(), "the large command is answered");

  CheckSharedPoller(a);

  Console.WriteLine("-- pause and resume");
  a.Send("{\"type\":\"held\",\"request_id\":\"r3\"}");
  ulong heldId;
  Check.That(TakeCommand(poller, out heldId, out command), "a command is taken before the pause");
  QuorvaneBridge.Pause();
  Check.Equal("true", StateMember("reloading"), "state file: reloading while paused");
  Check.Equal("reloading", StateMember("reason"), "state file: reason reloading");
  Check.That(!QuorvaneBridge.Begin(heldId), "a taken command cannot be begun once paused");
  a.Send("{\"type\":\"later\",\"request_id\":\"r4\"}");
  // The reader handles one connection's frames in order, so the pong proves r4 is queued.
  a.Send("ping");
  Check.Equal(Pong, a.ReadFrame(), "ping is still answered while paused");
  ulong none;
  Check.That(!poller.TryTake(out none, out command), "nothing is handed out while paused");
  QuorvaneBridge.Resume();
  Check.Equal("ready", StateMember("reason"), "state file: ready after the resume");
  ulong againId;
  string again;
  Check.That(TakeCommand(poller, out againId, out again) && againId == heldId &&
                 again.Contains("\"held\""),
             "the held command comes back first with its id");
  ulong laterId;
  Check.That(TakeCommand(poller, out laterId, out command) && command.Contains("\"later\""),
             "the command sent during the pause follows");
  Check.That(QuorvaneBridge.Begin(againId) && QuorvaneBridge.Begin(laterId),
             "both can be begun after the resume");
  QuorvaneBridge.Respond(againId, "{\"n\":3}");
  QuorvaneBridge.Respond(laterId, "{\"n\":4}");
  Check.Equal("{\"n\":3,\"request_id\":\"r3\"}", a.ReadFrame(), "the held command is answered");
  Check.Equal("{\"n\":4,\"request_id\":\"r4\"}", a.ReadFrame(), "then the later one");

  Console.WriteLine("-- hellos and the client listing");
  ToolClient b = new ToolClient(port);
  clients.Add(b);
  b.ReadGreeting();
  string bSuffix = ":" + b.LocalPort;
  b.Send("PLATFORM=tëst \"q\"");
  b.Send("CLIENT_VERSION=2");
  LogEntry version = Logs.WaitFor(e => e.Text.StartsWith("Client session ") &&
                                       e.Text.EndsWith(bSuffix + " version: 2"));
  Check.That(version != null && version.ThreadId != s_mainThread,
             "the version line comes through the log handler from a bridge thread");
  string listing = QuorvaneBridge.GetClientsJson(16);
  Check.That(listing != null && listing.StartsWith("{\"clients\":[{") && listing.EndsWith("}]}"),
             "the listing is a complete JSON text: " + listing);
  Check.That(listing != null && Regex.Matches(listing, "\"id\":").Count == 2,
             "the listing names both clients");
  Check.That(listing != null && listing.Contains(bSuffix + "\",\"platform\":\"tëst \\\"q\\\"\"," +
                                                 "\"version\":2}"),
             "the second client shows its UTF-8 platform, escaped, and version 2");
  Check.That(
      listing != null && listing.Contains(aSuffix + "\",\"platform\":\"unknown\",\"version\":1}"),
      "the first client shows the defaults");

  Console.WriteLine("-- broadcast");
  string note = "{\"event\":\"reloaded\",\"where\":\"Bühne\"}";
  Check.That(QuorvaneBridge.Broadcast(note), "a broadcast reaches the version-2 client");
  Check.Equal(note, b.ReadFrame(), "the version-2 client receives it");
  byte[] raw = { 0x7B, 0x00, 0xFF, 0x7D };
  Check.That(QuorvaneBridge.Broadcast(raw), "a binary broadcast is accepted");
  Check.That(BytesEqual(raw, b.ReadFrameBytes()), "and arrives byte for byte, NUL included");
  a.Send("ping");
  Check.Equal(Pong, a.ReadFrame(), "the version-1 client got no broadcast");
  Check.That(!QuorvaneBridge.Broadcast(new byte[0]), "an empty broadcast is refused");

  Console.WriteLine("-- responses at and over the frame limit");
  a.Send("{\"type\":\"huge\",\"request_id\":\"big\"}");
  Check.That(TakeCommand(poller, out id, out command), "the command is taken");
  QuorvaneBridge.Begin(id);
  // 600 characters but 1200 bytes: the limit is counted in bytes.
  Check.Equal(ResponseOutcome.ReplacedByError, QuorvaneBridge.Respond(id, new string('ü', 600)),
              "an oversized response is replaced");
  Check.Equal(
      "{\"success\":false,\"error\":\"response of 1200 bytes exceeds the frame limit of 1024 " +
          "bytes\",\"request_id\":\"big\"}",
      a.ReadFrame(), "the tool gets the error naming both sizes");
  a.Send("no request id here");
  Check.That(TakeCommand(poller, out id, out command), "a non-JSON command is taken");
  QuorvaneBridge.Begin(id);
  string full = new string('a', 1024);
  Check.Equal(ResponseOutcome.Queued, QuorvaneBridge.Respond(id, full),
              "a response of exactly the limit is queued");
  Check.Equal(full, a.ReadFrame(), "and delivered unchanged");
  Check.Equal(ResponseOutcome.Refused, QuorvaneBridge.Respond(0, "{}"), "request id 0 is refused");

  Console.WriteLine("-- disconnect");
  a.Dispose();
  clients.Remove(a);
  LogEntry gone = Logs.WaitFor(e => e.Text.StartsWith("Quorvane: Client disconnected: ") &&
                                    e.Text.EndsWith(aSuffix));
  Check.That(gone != null && gone.ThreadId != s_mainThread,
             "the disconnect line comes from a bridge thread");
  Check.That(Wait.Until(() => QuorvaneBridge.ConnectionCount == 1), "one connection is left");

  Console.WriteLine("-- stop with a reason");
  string reason = "editor quit – Übung";
  int before = Logs.Count;
  QuorvaneBridge.StopWithReason(reason);
  Check.That(!QuorvaneBridge.IsRunning && QuorvaneBridge.BoundPort == 0 &&
                 QuorvaneBridge.ConnectionCount == 0,
             "the bridge is stopped, unbound and has no clients");
  Check.Equal(reason, StateMember("reason"), "state file: the UTF-8 reason");
  Check.Equal("-1", StateMember("unity_port"), "state file: no port");
  List<LogEntry> stopLines = Logs.Snapshot().GetRange(before, Logs.Count - before);
  Check.That(stopLines.Exists(e => e.Text == "Quorvane stopping") &&
                 stopLines.FindIndex(e => e.Text == "Quorvane stopping") <
                     stopLines.FindIndex(e => e.Text == "Quorvane stopped."),
             "stopping and stopped are logged in order");
  Check.That(b.WaitForClose(), "the remaining tool sees its connection end");

  Console.WriteLine("-- without a log handler");
  QuorvaneBridge.SetLogHandler(null);
  before = Logs.Count;
  int secondPort = QuorvaneBridge.Start(0, 0, null, null);
  Check.That(secondPort > 0, "the bridge starts again with null paths");
  QuorvaneBridge.Stop();
  Check.Equal(before, Logs.Count, "no log line reaches a removed handler");
  Check.Equal(reason, StateMember("reason"),
              "a start without a state file leaves the old file alone");
}

// No line the library logs today carries non-ASCII text, so the callback's decoding is driven
// directly with a native UTF-8 string, as the library would pass it.
static void CheckLogDecoding() {
  byte[] utf8 = Encoding.UTF8.GetBytes("Grüße 世界\0left over");
  IntPtr native = Marshal.AllocHGlobal(utf8.Length);
  try {
    Marshal.Copy(utf8, 0, native, utf8.Length);
    string seen = null;
    QuorvaneBridge.SetLogHandler((level, text) => seen = text);
    QuorvaneBridge.OnNativeLog(0, native);
    Check.Equal("Grüße 世界", seen, "log text is decoded as UTF-8 up to the NUL");
    QuorvaneBridge.SetLogHandler((level, text) => { throw new InvalidOperationException(); });
    bool escaped = false;
    try {
      QuorvaneBridge.OnNativeLog(0, native);
    } catch (Exception) {
      escaped = true;
    }
    Check.That(!escaped, "an exception in the log handler never reaches the library");
  } finally {
    QuorvaneBridge.SetLogHandler(null);
    Marshal.FreeHGlobal(native);
  }
}

// Several threads share one small poller while commands of growing sizes arrive: each command
// must come out exactly once and intact, whichever thread grew the buffer.
static void CheckSharedPoller(ToolClient client) {
  Console.WriteLine("-- one poller shared by several threads");
  const int count = 40;
  HashSet<string> sent = new HashSet<string>();
  for (int i = 0; i < count; i++) {
    string text =
        "{\"type\":\"shared\",\"n\":" + i + ",\"pad\":\"" + new string('x', 25 * i) + "\"}";
    sent.Add(text);
    client.Send(text);
  }
  CommandPoller shared = new CommandPoller(64);
  List<string> received = new List<string>();
  int begun = 0;
  Thread[] pollers = new Thread[3];
  for (int t = 0; t < pollers.Length; t++) {
        pollers[t] = new Thread(() => {
          Stopwatch clock = Stopwatch.StartNew();
        while (clock.ElapsedMilliseconds < Wait.TimeoutMs) {
          lock (received) {
            if (received.Count >= count) {
              return;
            }
          }
          ulong id;
          string command;
          if (shared.TryTake(out id, out command)) {
            if (QuorvaneBridge.Begin(id)) {
              Interlocked.Increment(ref begun);
            }
            lock (received) {
              received.Add(command);
            }
          } else {
            Thread.Sleep(1);
          }
        }
  });
  pollers[t].Start();
}
foreach (Thread poller in pollers) {
  poller.Join();
}
Check.Equal(count, received.Count, "every command is taken exactly once");
Check.That(sent.SetEquals(received), "every command arrives intact");
Check.Equal(count, begun, "every taken command is begun once");
}

static bool TakeCommand(CommandPoller poller, out ulong id, out string command) {
  ulong takenId = 0;
  string taken = null;
  bool ok = Wait.Until(() => poller.TryTake(out takenId, out taken));
  id = takenId;
  command = taken;
  return ok;
}

// The state file is written with one member per line; this reads a member's raw value (strings
// without their quotes). The texts the tests put in need no JSON escapes.
static string StateMember(string key) {
  string text = File.ReadAllText(s_statePath, Encoding.UTF8);
  Match match = Regex.Match(text, "^  \"" + key + "\": (\"(?<s>[^\"]*)\"|(?<v>[^,\\n]*)),?$",
                            RegexOptions.Multiline);
  if (!match.Success) {
    return null;
  }
  return match.Groups["s"].Success ? match.Groups["s"].Value : match.Groups["v"].Value;
}

static bool BytesEqual(byte[] x, byte[] y) {
  if (x.Length != y.Length) {
    return false;
  }
  for (int i = 0; i < x.Length; i++) {
    if (x[i] != y[i]) {
      return false;
    }
  }
  return true;
}
}
}
