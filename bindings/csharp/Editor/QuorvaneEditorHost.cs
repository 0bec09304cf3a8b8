// Runs the Quorvane bridge inside the editor: it starts when scripts load, publishes the project's
// state file (Library/QuorvaneBridge.json, where tools look for it), takes commands once per editor
// update within a count and a time budget, holds them over script reloads and stops with a reason
// when the editor quits. The project's own command handling plugs in through CommandHandler:
//
//   [InitializeOnLoad]
//   static class MyQuorvaneCommands {
//     static MyQuorvaneCommands() {
//       QuorvaneEditorHost.CommandHandler = command => "{\"success\":true}";
//     }
//   }
using System;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Text;
using UnityEditor;
using UnityEngine;

namespace Quorvane {
  [InitializeOnLoad]
  public static class QuorvaneEditorHost {
    // Per editor update: a flood of commands must not freeze the editor, so an update stops after
    // this many commands or once this much time has gone, whichever comes first. At least one
    // command runs per update when any is waiting. A project may change both from its own
    // [InitializeOnLoad] script; like every static, they are back to these after a reload.
    public const int DefaultMaxCommandsPerUpdate = 32;
    public const int DefaultUpdateBudgetMs = 8;

    static volatile int s_maxCommandsPerUpdate = DefaultMaxCommandsPerUpdate;
    static volatile int s_updateBudgetMs = DefaultUpdateBudgetMs;

    public static int MaxCommandsPerUpdate {
      get { return s_maxCommandsPerUpdate; }
      set { s_maxCommandsPerUpdate = Math.Max(1, value); }
    }

    public static int UpdateBudgetMs {
      get { return s_updateBudgetMs; }
      set { s_updateBudgetMs = Math.Max(1, value); }
    }

    // What the state file's "reason" says after the editor quit.
    public const string QuitReason = "editor quit";

    static readonly CommandPoller Poller = new CommandPoller();
    static volatile Func<string, string> s_commandHandler;

    // Called on the main thread with each command's text (JSON from the tool); returns the
    // response, normally a JSON object, which reaches the tool with its "request_id" written in.
    // Null answers every command with an error. Set it from an [InitializeOnLoad] script of the
    // project: like everything static, it is gone after a script reload, and set again by that
    // script's static constructor.
    public static Func<string, string> CommandHandler {
      get { return s_commandHandler; }
      set { s_commandHandler = value; }
    }

    // The port tools connect to, or the failed start's QuorvaneNative.QRV_START_* code.
    public static int Port { get; private set; }

    public static string StateFilePath { get; private set; }

    // Runs when the editor loads scripts, and again in the new domain after every script reload.
    // The bridge lives in the native library, which stays loaded: after a reload Start finds it
    // running and returns its port, and tools never noticed the reload except that their commands
    // waited.
    static QuorvaneEditorHost() {
      QuorvaneBridge.SetLogHandler(OnLog);
      string projectRoot = Path.GetDirectoryName(Application.dataPath);
      StateFilePath = Path.Combine(Path.Combine(projectRoot, "Library"), "QuorvaneBridge.json");
      // Port 0: the system chooses, and tools read the port from the state file.
      Port = QuorvaneBridge.Start(0, QuorvaneBridge.DefaultFrameBytes, StateFilePath,
                                  Application.dataPath);
      if (Port <= 0) {
        UnityEngine.Debug.LogError("Quorvane bridge did not start: " +
                                   QuorvaneBridge.DescribeStartResult(Port));
      }
      EditorApplication.update += Poll;
      AssemblyReloadEvents.beforeAssemblyReload += BeforeReload;
      EditorApplication.quitting += Quit;
      // Ends the pause that the old domain's BeforeReload began. Here rather than in
      // afterAssemblyReload, whose order against static constructors is not ours to rely on: once
      // this line runs, this domain polls. On the first load there is no pause and it changes
      // nothing but a rewrite of the state file.
      QuorvaneBridge.Resume();
    }

    static void Poll() {
      int maxCommands = s_maxCommandsPerUpdate;
      long budgetMs = s_updateBudgetMs;
      Stopwatch spent = Stopwatch.StartNew();
      for (int taken = 0; taken < maxCommands && spent.ElapsedMilliseconds < budgetMs; taken++) {
        ulong id;
        string command;
        if (!Poller.TryTake(out id, out command)) {
          return;
        }
        // False when a pause came in between and put the command back: it is handed out again,
        // with the same id, once processing resumes.
        if (!QuorvaneBridge.Begin(id)) {
          continue;
        }
        // Every begun command is answered, also when the handler fails, so no tool waits for a
        // response that never comes.
        QuorvaneBridge.Respond(id, Execute(command));
      }
    }

    static string Execute(string command) {
      Func<string, string> handler = s_commandHandler;
      if (handler == null) {
        return Error("no command handler is installed in the editor");
      }
      try {
        string response = handler(command);
        return string.IsNullOrEmpty(response) ? Error("the command handler returned no response")
                                              : response;
      } catch (Exception error) {
        return Error(error.GetType().Name + ": " + error.Message);
      }
    }

    // The old domain's last moment: commands taken but not begun go back to the queue, and the
    // library must not call this domain's log handler once the domain is gone.
    static void BeforeReload() {
      QuorvaneBridge.Pause();
      QuorvaneBridge.SetLogHandler(null);
    }

    static void Quit() {
      QuorvaneBridge.StopWithReason(QuitReason);
      QuorvaneBridge.SetLogHandler(null);
    }

    // On the bridge's threads, several at once; Debug.Log may be called from any thread.
    static void OnLog(int level, string text) {
      switch (level) {
        case 1:
          UnityEngine.Debug.LogWarning(text);
          break;
        case 2:
          UnityEngine.Debug.LogError(text);
          break;
        default:
          UnityEngine.Debug.Log(text);
          break;
      }
    }

    static string Error(string message) {
      return "{\"success\":false,\"error\":\"" + EscapeJson(message) + "\"}";
    }

    static string EscapeJson(string text) {
      StringBuilder escaped = new StringBuilder(text.Length + 8);
      foreach (char c in text) {
        if (c == '"' || c == '\\') {
          escaped.Append('\\').Append(c);
        } else if (c < ' ') {
          escaped.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
        } else {
          escaped.Append(c);
        }
      }
      return escaped.ToString();
    }
  }
}
