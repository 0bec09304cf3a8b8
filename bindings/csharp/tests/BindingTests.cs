// What the binding itself adds to the library, one scenario each, against the real libQuorvane.so
// with loopback TcpClients playing the tools: the mirrored header constants, UTF-8 both ways, the
// poller's growth and sharing, the oversize replacement, the log delegate, the listing's growth and
// broadcast bytes. The library's own rules are tested in C++ and are not repeated here.
// Arguments: the path of include/quorvane/quorvane.h. Run with LD_LIBRARY_PATH pointing at the
// folder that holds the library.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;
using System.Threading;
using Quorvane;

namespace Quorvane.Tests {
  static class BindingTests {
    static string s_headerPath;

    static int Main(string[] args) {
      s_headerPath = args.Length > 0 ? args[0] : null;
      return Scenarios.Run(240, ConstantsMatchTheHeaderAndTheLibrary,
                           Utf8CrossesTheBoundaryBothWays, PollerGrowsToTheCommandItIsGiven,
                           SharedPollerHandsOutEachCommandOnce, OversizeResponseIsReplacedByAnError,
                           LogDelegateSurvivesCollectionAndContainsFailures,
                           ListingGrowsUntilTheTextFits, BroadcastSendsTextAsUtf8AndBytesAsTheyAre);
    }

    // Every QRV_* constant of the binding has the header's value, every number the header names
    // has a mirror, and the library agrees with the two it can show.
    static void ConstantsMatchTheHeaderAndTheLibrary() {
      Dictionary<string, int> header = HeaderConstants(s_headerPath);
      Check.That(header.ContainsKey("QRV_ABI_VERSION") && header.ContainsKey("QRV_START_ERR_BIND"),
                 "the header's named numbers are found in " + s_headerPath);
      Dictionary<string, int> mirrored = new Dictionary<string, int>();
      foreach (FieldInfo field in typeof(QuorvaneNative).GetFields()) {
        if (field.IsLiteral && field.Name.StartsWith("QRV_")) {
          mirrored[field.Name] = (int)field.GetRawConstantValue();
        }
      }
      foreach (KeyValuePair<string, int> entry in header) {
        int value;
        Check.That(mirrored.TryGetValue(entry.Key, out value) && value == entry.Value,
                   entry.Key + " = " + entry.Value + " is mirrored in QuorvaneNative");
      }
      foreach (string name in mirrored.Keys) {
        Check.That(header.ContainsKey(name), name + " exists in the header");
      }

      Check.Equal(QuorvaneNative.QRV_ABI_VERSION, QuorvaneBridge.AbiVersion,
                  "the library reports the mirrored interface version");
      TcpListener holder = new TcpListener(IPAddress.Loopback, 0);
      holder.Start();
      try {
        int result = QuorvaneBridge.Start(((IPEndPoint)holder.LocalEndpoint).Port, 0, null, null);
        Check.Equal(QuorvaneNative.QRV_START_ERR_BIND, result,
                    "a port in use gives the mirrored bind code");
        Check.Equal("the port could not be bound (is it in use?)",
                    QuorvaneBridge.DescribeStartResult(result), "and is described in words");
      } finally {
        holder.Stop();
      }
    }

    // #define QRV_NAME value, where value is an integer, a negative one in parentheses or a
    // product.
    static Dictionary<string, int> HeaderConstants(string path) {
      Dictionary<string, int> found = new Dictionary<string, int>();
      if (path == null || !File.Exists(path)) {
        return found;
      }
      Regex define =
          new Regex(@"^#define\s+(QRV_[A-Z_]+)\s+\(?(-?\d+(?:\s*\*\s*\d+)*)\)?\s*(/\*.*)?$");
      foreach (string line in File.ReadAllLines(path)) {
        Match match = define.Match(line);
        if (!match.Success) {
          continue;
        }
        int value = 1;
        foreach (string factor in match.Groups[2].Value.Split('*')) {
          value *= int.Parse(factor.Trim(), CultureInfo.InvariantCulture);
        }
        found[match.Groups[1].Value] = value;
      }
      return found;
    }

    // Paths, commands, responses, broadcasts, stop reasons and log lines all cross as UTF-8, and
    // text that UTF-8 cannot carry becomes U+FFFD instead of an exception.
    static void Utf8CrossesTheBoundaryBothWays() {
      using (ScratchFolder scratch = new ScratchFolder("qrv-cs-")) {
        string projectRoot = Path.Combine(scratch.Path, "Bühne 世界");
        string dataPath = Path.Combine(projectRoot, "Assets");
        string statePath = Path.Combine(scratch.Path, "Zustand-ü.json");
        int port = QuorvaneBridge.Start(0, 0, statePath, dataPath);
        Check.That(File.Exists(statePath), "the state file is written under its UTF-8 name");
        Check.Equal(dataPath, StateFile.Member(statePath, "project_path"),
                    "the data path reaches the state file as UTF-8");
        using (ToolClient tool = new ToolClient(port)) {
          // Percent-encoded byte by byte, so the encoding shows which bytes the library got.
          Check.That(tool.ReadGreeting().EndsWith(
                         " PROJECT_ROOT=" + Uri.EscapeDataString(projectRoot) + "\n"),
                     "the greeting names the UTF-8 project root");
          CommandPoller poller = new CommandPoller();
          string command = "{\"type\":\"echo\",\"request_id\":\"r1\",\"text\":\"Grüße, 世界 🎲\"}";
          tool.Send(command);
          ulong id;
          string taken;
          Check.That(Wait.ForCommand(poller, out id, out taken) && taken == command,
                     "a command's UTF-8 text is decoded intact, astral characters included");
          QuorvaneBridge.Begin(id);
          QuorvaneBridge.Respond(id, "{\"text\":\"Grüße 🎲\"}");
          Check.That(
              BytesEqual(Encoding.UTF8.GetBytes("{\"text\":\"Grüße 🎲\",\"request_id\":\"r1\"}"),
                         tool.ReadFrameBytes()),
              "a response is sent as UTF-8");
          tool.Send("{\"request_id\":\"r2\"}");
          Check.That(Wait.ForCommand(poller, out id, out taken), "a second command is taken");
          QuorvaneBridge.Begin(id);
          QuorvaneBridge.Respond(id, "{\"text\":\"a\uD800b\"}");
          Check.That(
              BytesEqual(Encoding.UTF8.GetBytes("{\"text\":\"a\uFFFDb\",\"request_id\":\"r2\"}"),
                         tool.ReadFrameBytes()),
              "a lone surrogate in a response becomes U+FFFD");
        }
        string reason = "editor quit – Übung";
        QuorvaneBridge.StopWithReason(reason);
        Check.Equal(reason, StateFile.Member(statePath, "reason"),
                    "a stop reason is sent as UTF-8");
      }

      Check.That(Utf8Text.ToNative(null) == null, "null text stays null for the library");
      byte[] native = Utf8Text.ToNative("é");
      Check.That(native.Length == 3 && native[0] == 0xC3 && native[1] == 0xA9 && native[2] == 0,
                 "text for the library is UTF-8 with a terminating NUL");
      Check.Equal(string.Empty, Utf8Text.FromNative(IntPtr.Zero), "a null pointer reads as empty");
      // No line the library logs today carries non-ASCII text, so the callback's decoding is driven
      // directly with a native UTF-8 string, as the library would pass it.
      string seen = null;
      WithNativeText("Grüße 世界\0left over", pointer => {
        QuorvaneBridge.SetLogHandler((level, text) => seen = text);
        QuorvaneBridge.OnNativeLog(0, pointer);
      });
      Check.Equal("Grüße 世界", seen, "log text is decoded as UTF-8 up to the NUL");
    }

    // A small poller takes a larger command by growing to it, keeps the larger buffer, and never
    // grows past the frame limit, since no command is longer.
    static void PollerGrowsToTheCommandItIsGiven() {
      Check.That(Throws<ArgumentOutOfRangeException>(() => new CommandPoller(0)),
                 "a poller needs room for at least one byte");
      int port = QuorvaneBridge.Start(0, 1000, null, null);
      using (ToolClient tool = new ToolClient(port)) {
        tool.ReadGreeting();
        CommandPoller poller = new CommandPoller(16);
        ulong id;
        string command;
        Check.That(!poller.TryTake(out id, out command) && id == 0 && command == null,
                   "nothing queued: false, id 0, no text");

        string big = "{\"pad\":\"" + new string('é', 300) + "\"}";
        int bigBytes = Encoding.UTF8.GetByteCount(big);
        tool.Send(big);
        Check.That(Wait.ForCommand(poller, out id, out command) && command == big,
                   "the poller grows and takes the command intact");
        Check.That(poller.Capacity >= bigBytes, "and keeps a buffer of at least its size");
        QuorvaneBridge.Begin(id);
        QuorvaneBridge.Respond(id, "{}");
        tool.ReadFrame();

        // 600 to 1000 bytes: doubling would give 1200, but the limit is 1024.
        CommandPoller capped = new CommandPoller(600);
        tool.Send(new string('x', 1000));
        Check.That(Wait.ForCommand(capped, out id, out command) && command.Length == 1000,
                   "a command near the limit is taken");
        Check.Equal(1024, capped.Capacity, "growth stops at the frame limit");
        QuorvaneBridge.Begin(id);
        QuorvaneBridge.Respond(id, "{}");
        tool.ReadFrame();
      }
    }

    // Several threads share one small poller while commands of growing sizes arrive: each command
    // comes out exactly once and intact, whichever thread grew the buffer.
    static void SharedPollerHandsOutEachCommandOnce() {
      int port = QuorvaneBridge.Start(0, 0, null, null);
      using (ToolClient tool = new ToolClient(port)) {
        tool.ReadGreeting();
        const int count = 40;
        HashSet<string> sent = new HashSet<string>();
        for (int i = 0; i < count; i++) {
          string text =
              "{\"type\":\"shared\",\"n\":" + i + ",\"pad\":\"" + new string('x', 25 * i) + "\"}";
          sent.Add(text);
          tool.Send(text);
        }
        SharedPolling polling = new SharedPolling(new CommandPoller(64), count);
        Thread[] pollers = new Thread[3];
        for (int t = 0; t < pollers.Length; t++) {
          pollers[t] = new Thread(polling.Run);
          pollers[t].Start();
        }
        foreach (Thread poller in pollers) {
          poller.Join();
        }
        Check.Equal(count, polling.Received.Count, "every command is taken exactly once");
        Check.That(sent.SetEquals(polling.Received), "every command arrives intact");
        Check.Equal(count, polling.Begun, "every taken command is begun once");
      }
    }

    // What each of the threads sharing one poller does: take, begin, keep the text.
    sealed class SharedPolling {
      readonly CommandPoller poller;
      readonly int expected;
      public readonly List<string> Received = new List<string>();
      public int Begun;

      public SharedPolling(CommandPoller poller, int expected) {
        this.poller = poller;
        this.expected = expected;
      }

      public void Run() {
        System.Diagnostics.Stopwatch clock = System.Diagnostics.Stopwatch.StartNew();
        while (clock.ElapsedMilliseconds < Wait.TimeoutMs) {
          lock (Received) {
            if (Received.Count >= expected) {
              return;
            }
          }
          ulong id;
          string command;
          if (!poller.TryTake(out id, out command)) {
            Thread.Sleep(1);
            continue;
          }
          if (QuorvaneBridge.Begin(id)) {
            Interlocked.Increment(ref Begun);
          }
          lock (Received) {
            Received.Add(command);
          }
        }
      }
    }

    // A response over the frame limit still answers the tool, with an error naming both sizes in
    // bytes; also when the wrapper's idea of the limit is too high, as after a script reload.
    static void OversizeResponseIsReplacedByAnError() {
      int port = QuorvaneBridge.Start(0, 1000, null, null);
      Check.Equal(QuorvaneBridge.MinFrameBytes, QuorvaneBridge.FrameLimit,
                  "a limit below the minimum is taken as the minimum");
      Check.Equal(port, QuorvaneBridge.Start(0, 1 << 20, null, null),
                  "a second start finds the bridge running");
      Check.Equal(1024, QuorvaneBridge.FrameLimit, "and keeps the limit the bridge runs with");
      CommandPoller poller = new CommandPoller();
      using (ToolClient tool = new ToolClient(port)) {
        tool.ReadGreeting();
        ulong id;
        string command;
        tool.Send("{\"request_id\":\"big\"}");
        Wait.ForCommand(poller, out id, out command);
        QuorvaneBridge.Begin(id);
        // 600 characters but 1200 bytes: the limit is counted in bytes.
        Check.Equal(ResponseOutcome.ReplacedByError,
                    QuorvaneBridge.Respond(id, new string('ü', 600)),
                    "an oversized response is replaced");
        Check.Equal(
            "{\"success\":false,\"error\":\"response of 1200 bytes exceeds the frame limit " +
                "of 1024 bytes\",\"request_id\":\"big\"}",
            tool.ReadFrame(), "the tool gets the error naming both sizes");

        tool.Send("not json");
        Wait.ForCommand(poller, out id, out command);
        QuorvaneBridge.Begin(id);
        string full = new string('a', 1024);
        Check.Equal(ResponseOutcome.Queued, QuorvaneBridge.Respond(id, full),
                    "a response of exactly the limit is queued");
        Check.Equal(full, tool.ReadFrame(), "and delivered unchanged");

        tool.Send("{\"request_id\":\"guess\"}");
        Wait.ForCommand(poller, out id, out command);
        QuorvaneBridge.Begin(id);
        // A new domain has never seen the limit the bridge runs with and takes its own argument.
        AppDomain domain = AppDomain.CreateDomain("after-reload");
        try {
          ReloadedDomain reloaded = (ReloadedDomain)domain.CreateInstanceAndUnwrap(
              typeof(ReloadedDomain).Assembly.FullName, typeof(ReloadedDomain).FullName);
          Check.Equal("ReplacedByError", reloaded.StartAndRespond(1 << 20, id, 2000),
                      "a response the library refuses below the guessed limit is replaced");
        } finally {
          AppDomain.Unload(domain);
        }
        Check.Equal(
            "{\"success\":false,\"error\":\"response of 2000 bytes exceeds the frame limit " +
                "of 1048576 bytes\",\"request_id\":\"guess\"}",
            tool.ReadFrame(), "and the tool is answered rather than left waiting");
      }
      Check.Equal(ResponseOutcome.Refused, QuorvaneBridge.Respond(0, "{}"),
                  "request id 0 is refused");
      Check.Equal(ResponseOutcome.Refused, QuorvaneBridge.Respond(7, ""), "an empty response too");
      Check.That(Throws<ArgumentNullException>(() => QuorvaneBridge.Respond(7, (string)null)),
                 "a null response is a caller's error");
    }

    // The managed side of a script domain other than the test's own.
    sealed class ReloadedDomain : MarshalByRefObject {
      public string StartAndRespond(int maxFrameBytes, ulong id, int responseBytes) {
        QuorvaneBridge.Start(0, maxFrameBytes, null, null);
        return QuorvaneBridge.Respond(id, new string('r', responseBytes)).ToString();
      }
    }

    // The library keeps only a function pointer: the binding keeps the delegate alive, swaps
    // handlers behind it, passes levels through and keeps a handler's exception out of the
    // bridge's threads.
    static void LogDelegateSurvivesCollectionAndContainsFailures() {
      LogRecorder first = new LogRecorder();
      LogRecorder second = new LogRecorder();
      QuorvaneBridge.SetLogHandler(first.Add);
      QuorvaneBridge.SetLogHandler((level, text) => second.Add(level, text));
      GC.Collect();
      GC.WaitForPendingFinalizers();
      GC.Collect();
      int mainThread = Thread.CurrentThread.ManagedThreadId;
      int port = QuorvaneBridge.Start(0, 0, null, null);
      LogEntry started = second.Snapshot().Find(e => e.Text == "Quorvane started on port " + port);
      Check.That(started != null && started.ThreadId == mainThread,
                 "the start line reaches the handler on the starting thread");
      using (ToolClient tool = new ToolClient(port)) {
        string suffix = tool.EndpointSuffix;
        LogEntry connected = second.WaitFor(
            e => e.Text.StartsWith("Quorvane: Client connected: ") && e.Text.EndsWith(suffix));
        Check.That(connected != null && connected.ThreadId != mainThread,
                   "after a collection, a bridge thread still reaches the handler");
      }
      Check.Equal(0, first.Count, "a replaced handler gets nothing more");

      int thrown = 0;
      QuorvaneBridge.SetLogHandler((level, text) => {
        Interlocked.Increment(ref thrown);
        throw new InvalidOperationException(text);
      });
      using (ToolClient tool = new ToolClient(port)) {
        tool.ReadGreeting();
        Check.That(Wait.Until(() => Volatile.Read(ref thrown) > 0),
                   "a handler that throws is called");
      }
      using (ToolClient tool = new ToolClient(port)) {
        Check.That(tool.ReadGreeting().StartsWith("WELCOME "),
                   "and the accept thread it threw on goes on serving");
      }

      int level2 = -1;
      WithNativeText("warn", pointer => {
        QuorvaneBridge.SetLogHandler((level, text) => level2 = level);
        QuorvaneBridge.OnNativeLog(2, pointer);
      });
      Check.Equal(2, level2, "the level is passed through");

      QuorvaneBridge.SetLogHandler(null);
      int before = second.Count;
      QuorvaneBridge.Stop();
      QuorvaneBridge.Start(0, 0, null, null);
      QuorvaneBridge.Stop();
      Check.Equal(before, second.Count, "with the handler removed, nothing is delivered");
    }

    // The listing grows its buffer until the text and its NUL fit, and decodes it as UTF-8.
    static void ListingGrowsUntilTheTextFits() {
      // 14 bytes of text need 15 with the NUL.
      Check.Equal("{\"clients\":[]}", QuorvaneBridge.GetClientsJson(14),
                  "one byte short: the listing grows and asks again");
      int port = QuorvaneBridge.Start(0, 0, null, null);
      using (ToolClient a = new ToolClient(port)) using (ToolClient b = new ToolClient(port)) {
        a.ReadGreeting();
        b.ReadGreeting();
        b.Send("PLATFORM=tëst");
        b.Send("ping");
        b.ReadFrame();  // the platform was read before the ping was answered
        Check.That(Wait.Until(() => QuorvaneBridge.ConnectionCount == 2), "two tools connected");
        string listing = QuorvaneBridge.GetClientsJson(16);
        Check.That(listing != null && listing.StartsWith("{\"clients\":[{") &&
                       listing.EndsWith("}]}") && Regex.Matches(listing, "\"id\":").Count == 2,
                   "from 16 bytes the listing grows to hold both clients: " + listing);
        Check.That(listing != null && listing.Contains("\"platform\":\"tëst\""),
                   "and its UTF-8 is decoded");
        Check.Equal(listing, QuorvaneBridge.GetClientsJson(), "the default size gives the same");
      }
    }

    // Text goes out as UTF-8, bytes exactly as given (NULs too), and nothing empty goes out at all.
    static void BroadcastSendsTextAsUtf8AndBytesAsTheyAre() {
      Check.That(Throws<ArgumentNullException>(() => QuorvaneBridge.Broadcast((string)null)) &&
                     Throws<ArgumentNullException>(() => QuorvaneBridge.Broadcast((byte[])null)),
                 "a null broadcast is a caller's error");
      int port = QuorvaneBridge.Start(0, 0, null, null);
      using (ToolClient tool = new ToolClient(port)) {
        tool.ReadGreeting();
        tool.Send("CLIENT_VERSION=2");
        tool.Send("ping");
        tool.ReadFrame();  // the version was read before the ping was answered
        string note = "{\"where\":\"Bühne\"}";
        Check.That(QuorvaneBridge.Broadcast(note), "a text broadcast reaches the version-2 tool");
        Check.That(BytesEqual(Encoding.UTF8.GetBytes(note), tool.ReadFrameBytes()), "as UTF-8");
        byte[] raw = { 0x7B, 0x00, 0xFF, 0x7D };
        Check.That(QuorvaneBridge.Broadcast(raw), "a byte broadcast is accepted");
        Check.That(BytesEqual(raw, tool.ReadFrameBytes()),
                   "and arrives byte for byte, NUL included");
        Check.That(!QuorvaneBridge.Broadcast(new byte[0]) && !QuorvaneBridge.Broadcast(""),
                   "an empty broadcast is refused");
      }
    }

    static void WithNativeText(string text, Action<IntPtr> use) {
      byte[] utf8 = Encoding.UTF8.GetBytes(text + "\0");
      IntPtr native = Marshal.AllocHGlobal(utf8.Length);
      try {
        Marshal.Copy(utf8, 0, native, utf8.Length);
        use(native);
      } finally {
        Marshal.FreeHGlobal(native);
      }
    }

    static bool Throws<E>(Action action)
        where E : Exception {
      try {
        action();
      } catch (E) {
        return true;
      }
      return false;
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
