// Script reloads the way the editor makes them, fifty in a row, while tools keep working: the
// managed side lives in an AppDomain that installs its log handler, starts (or finds) the bridge,
// resumes, polls and answers; then it pauses and removes its handler, and a new domain takes over.
// Meanwhile tools connect, send commands, wait for every answer and disconnect, and one more keeps
// connecting and hanging up so that log lines are always on their way.
//
// What must hold: every command of a tool that waits for it is answered, those sent during a
// reload by the next domain; each new domain hears the log; and once a domain's removal of its
// handler has returned, nothing runs in that handler any more. In the editor the old domain is now
// unloaded, and a call still on its way into it would crash the editor. Mono cannot unload a domain
// once one of the library's threads has called into it, whatever the library does (the unload
// waits forever for that thread to leave, or its collector trips over the thread's stack), so the
// old domains stay loaded and their handlers report such a late call instead of crashing on it.
// Run with LD_LIBRARY_PATH pointing at the folder that holds the library.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Text.RegularExpressions;
using System.Threading;
using Quorvane;

namespace Quorvane.Tests {
  // The managed side of one script domain.
  public sealed class ScriptDomain : MarshalByRefObject {
    int cycle;
    int logLines;
    int lateCalls;
    volatile bool removed;
    string firstLateLine;
    readonly CommandPoller poller = new CommandPoller();

    public static ScriptDomain Create(int cycle) {
      AppDomain domain = AppDomain.CreateDomain("script-" + cycle);
      ScriptDomain script = (ScriptDomain)domain.CreateInstanceAndUnwrap(
          typeof(ScriptDomain).Assembly.FullName, typeof(ScriptDomain).FullName);
      script.cycle = cycle;
      return script;
    }

    // What the editor script does when its domain loads. Returns the bridge's port.
    public int Load(string statePath, string dataPath) {
      QuorvaneBridge.SetLogHandler(OnLog);
      int port = QuorvaneBridge.Start(0, 1 << 20, statePath, dataPath);
      QuorvaneBridge.Resume();
      return port;
    }

    // Polls and answers until this domain has answered `minAnswered` commands, among them the one
    // whose request id is `mustAnswer` (if any), and has heard at least one log line. False when
    // that takes longer than the wait's time-out.
    public bool Serve(int minAnswered, string mustAnswer) {
      int answered = 0;
      bool answeredMarked = mustAnswer == null;
      Stopwatch clock = Stopwatch.StartNew();
      while (answered < minAnswered || !answeredMarked || Volatile.Read(ref logLines) == 0) {
        if (clock.ElapsedMilliseconds > Wait.TimeoutMs) {
          return false;
        }
        if (ServeOne(ref answeredMarked, mustAnswer)) {
          answered++;
        } else {
          Thread.Sleep(1);
        }
      }
      return true;
    }

    // Polls and answers for about `milliseconds`.
    public void ServeFor(int milliseconds) {
      bool ignored = true;
      Stopwatch clock = Stopwatch.StartNew();
      while (clock.ElapsedMilliseconds < milliseconds) {
        if (!ServeOne(ref ignored, null)) {
          Thread.Sleep(1);
        }
      }
    }

    bool ServeOne(ref bool answeredMarked, string mustAnswer) {
      ulong id;
      string command;
      if (!poller.TryTake(out id, out command)) {
        return false;
      }
      if (!QuorvaneBridge.Begin(id)) {
        return false;
      }
      if (mustAnswer != null && command.Contains("\"request_id\":\"" + mustAnswer + "\"")) {
        answeredMarked = true;
      }
      QuorvaneBridge.Respond(id, "{\"success\":true,\"domain\":" + cycle + "}");
      return true;
    }

    // What the editor script does before the reload.
    public void Unload() {
      QuorvaneBridge.Pause();
      QuorvaneBridge.SetLogHandler(null);
      removed = true;
    }

    // What the editor script does when the editor quits.
    public void Quit(string reason) {
      QuorvaneBridge.StopWithReason(reason);
      QuorvaneBridge.SetLogHandler(null);
      removed = true;
    }

    public int LogLines {
      get { return Volatile.Read(ref logLines); }
    }

    // Log deliveries that began, or were still running, after the handler's removal had returned.
    public int LateCalls {
      get { return Volatile.Read(ref lateCalls); }
    }

    public string FirstLateLine {
      get { return firstLateLine; }
    }

    void OnLog(int level, string text) {
      CheckNotRemoved(text);
      Interlocked.Increment(ref logLines);
      // A delivery that takes a moment, as Debug.Log does, so that removals often find one on its
      // way on another thread.
      Thread.Sleep(1);
      CheckNotRemoved(text);
    }

    void CheckNotRemoved(string text) {
      if (removed && Interlocked.Increment(ref lateCalls) == 1) {
        firstLateLine = text;
      }
    }
  }

  static class ReloadTests {
    const int Cycles = 50;
    const int Tools = 3;

    static int Main() {
      return Scenarios.Run(100, FiftyReloadsWhileToolsKeepWorking);
    }

    static void FiftyReloadsWhileToolsKeepWorking() {
      using (ScratchFolder scratch = new ScratchFolder("qrv-cs-reload-")) {
        string dataPath = Path.Combine(scratch.Path, "Game", "Assets");
        string statePath = Path.Combine(scratch.Path, "state.json");
        List<ScriptDomain> domains = new List<ScriptDomain>();
        ScriptDomain current = ScriptDomain.Create(1);
        domains.Add(current);
        int port = current.Load(statePath, dataPath);
        Check.That(port > 0, "the first domain starts the bridge");

        ToolFleet fleet = new ToolFleet(port, Tools);
        fleet.Start();
        // Stays connected throughout and sends one command during every reload.
        ToolClient reloadTool = new ToolClient(port);
        reloadTool.ReadGreeting();
        int servedCycles = 0;
        int heldAnsweredByNext = 0;
        int portsFound = 0;
        Stopwatch clock = Stopwatch.StartNew();
        try {
          for (int cycle = 1; cycle <= Cycles; cycle++) {
            string held = cycle > 1 ? "held-" + (cycle - 1) : null;
            if (current.Serve(3, held)) {
              servedCycles++;
            }
            if (held != null && reloadTool.ReadFrame() == "{\"success\":true,\"domain\":" + cycle +
                                                              ",\"request_id\":\"" + held + "\"}") {
              heldAnsweredByNext++;
            }

            current.Unload();
            reloadTool.Send("{\"type\":\"during_reload\",\"request_id\":\"held-" + cycle + "\"}");
            reloadTool.Send("ping");
            reloadTool.ReadFrame();  // the pong: the command above waits in the queue now

            current = ScriptDomain.Create(cycle + 1);
            domains.Add(current);
            if (current.Load(statePath, dataPath) == port) {
              portsFound++;
            }
          }
          Check.That(current.Serve(1, "held-" + Cycles), "the last held command is taken");
          Check.Equal("{\"success\":true,\"domain\":" + (Cycles + 1) + ",\"request_id\":\"held-" +
                          Cycles + "\"}",
                      reloadTool.ReadFrame(), "and answered by the domain after that reload");

          fleet.StopWhileServing(current);
          current.Quit("editor quit");
        } finally {
          reloadTool.Dispose();
          fleet.Abandon();
        }
        Console.WriteLine("     " + Cycles + " reloads in " + clock.ElapsedMilliseconds + " ms; " +
                          fleet.Answered + " commands answered, " + fleet.Connections +
                          " tool connections, " + fleet.HangUps + " hang-ups");

        Check.Equal(Cycles, servedCycles, "every domain answered commands and heard the log");
        Check.Equal(Cycles, portsFound, "every new domain found the bridge on its port");
        Check.Equal(Cycles - 1, heldAnsweredByNext,
                    "every command sent during a reload was answered by the next domain");
        List<string> failures = fleet.Failures;
        Check.That(failures.Count == 0, "every tool got every answer it waited for" +
                                            (failures.Count > 0 ? ": " + failures[0] : ""));
        Check.That(fleet.Answered > 0 && fleet.Answered == fleet.Sent,
                   "no command was lost (" + fleet.Answered + " of " + fleet.Sent + ")");
        Check.Equal("editor quit", StateFile.Member(statePath, "reason"),
                    "the last domain's stop reason is in the state file");

        int late = 0;
        string firstLate = null;
        for (int i = 0; i < domains.Count; i++) {
          late += domains[i].LateCalls;
          if (firstLate == null && domains[i].LateCalls > 0) {
            firstLate = "domain " + (i + 1) + ": " + domains[i].FirstLateLine;
          }
        }
        Check.That(late == 0, "no log delivery ran in a handler after its removal returned (" +
                                  late + (firstLate != null ? ", first in " + firstLate : "") +
                                  ")");
      }
    }
  }

  // Tools that keep connecting, sending a few commands, waiting for every answer and hanging up,
  // and one that connects and hangs up at once, again and again.
  sealed class ToolFleet {
    readonly int port;
    readonly Thread[] tools;
    readonly Thread hangUps;
    volatile bool stopping;
    int sent;
    int answered;
    int connections;
    int hangUpCount;
    readonly List<string> failures = new List<string>();

    public ToolFleet(int port, int count) {
      this.port = port;
      tools = new Thread[count];
      for (int i = 0; i < count; i++) {
        int tool = i;
        tools[i] = new Thread(() => RunTool(tool));
        tools[i].IsBackground = true;
      }
      hangUps = new Thread(RunHangUps);
      hangUps.IsBackground = true;
    }

    public int Sent {
      get { return Volatile.Read(ref sent); }
    }

    public int Answered {
      get { return Volatile.Read(ref answered); }
    }

    public int Connections {
      get { return Volatile.Read(ref connections); }
    }

    public int HangUps {
      get { return Volatile.Read(ref hangUpCount); }
    }

    public List<string> Failures {
      get {
        lock (failures) {
          return new List<string>(failures);
        }
      }
    }

    public void Start() {
      foreach (Thread tool in tools) {
        tool.Start();
      }
      hangUps.Start();
    }

    // The tools finish what they sent while the domain keeps answering.
    public void StopWhileServing(ScriptDomain domain) {
      stopping = true;
      Stopwatch clock = Stopwatch.StartNew();
      foreach (Thread tool in tools) {
        while (!tool.Join(0) && clock.ElapsedMilliseconds < Wait.TimeoutMs) {
          domain.ServeFor(10);
        }
      }
      hangUps.Join(Wait.TimeoutMs);
    }

    public void Abandon() {
      stopping = true;
    }

    void RunTool(int tool) {
      Random random = new Random(tool);
      for (int round = 0; !stopping && round < 100000; round++) {
        try {
          using (ToolClient client = new ToolClient(port)) {
            Interlocked.Increment(ref connections);
            client.ReadGreeting();
            if (round % 3 == 0) {
              client.Send("CLIENT_VERSION=2");  // one more log line, from the reader
            }
            HashSet<string> waiting = new HashSet<string>();
            int count = 1 + random.Next(4);
            for (int i = 0; i < count; i++) {
              string requestId = "t" + tool + "-" + round + "-" + i;
              client.Send("{\"type\":\"work\",\"request_id\":\"" + requestId + "\"}");
              Interlocked.Increment(ref sent);
              waiting.Add(requestId);
            }
            while (waiting.Count > 0) {
              string frame = client.ReadFrame();
              Match match = Regex.Match(frame, "^\\{\"success\":true,\"domain\":\\d+," +
                                                   "\"request_id\":\"([^\"]*)\"\\}$");
              if (!match.Success || !waiting.Remove(match.Groups[1].Value)) {
                Fail("tool " + tool + " got an unexpected frame: " + frame);
                return;
              }
              Interlocked.Increment(ref answered);
            }
          }
        } catch (Exception error) {
          Fail("tool " + tool + " in round " + round + ": " + error.Message);
          return;
        }
      }
    }

    void RunHangUps() {
      for (int round = 0; !stopping && round < 100000; round++) {
        try {
          new ToolClient(port).Dispose();
          Interlocked.Increment(ref hangUpCount);
        } catch (Exception error) {
          Fail("hang-up " + round + ": " + error.Message);
          return;
        }
        Thread.Sleep(2);
      }
    }

    void Fail(string message) {
      lock (failures) {
        failures.Add(message);
      }
    }
  }
}
