// Runs Editor/QuorvaneEditorHost.cs the way the editor does, against the stand-ins of
// EditorStandIns.cs and the real libQuorvane.so: each script domain is an AppDomain in which the
// script's static constructor runs, the test calls its update and raises the reload and quit
// events, and a reload moves on to a new domain; loopback TcpClients play the tools.
//
// The old domain is left loaded rather than unloaded: Mono cannot unload a domain once one of the
// library's threads has called into it (the unload waits forever for that thread to leave, or its
// collector trips over the thread's stack), whatever the library does. Instead the test checks that
// nothing reaches the old domain after its reload began, which is what unloading would have made
// fatal. Run with LD_LIBRARY_PATH pointing at the folder that holds the library.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.CompilerServices;
using System.Text.RegularExpressions;
using System.Threading;
using Quorvane;
using UnityEditor;
using UnityEngine;

namespace Quorvane.Tests {
  // The project's own command handling, installed the way the host's comment tells a project to.
  [InitializeOnLoad]
  static class ProjectCommands {
    public static int Handled;

    static ProjectCommands() {
      QuorvaneEditorHost.CommandHandler = Handle;
    }

    static string Handle(string command) {
      Interlocked.Increment(ref Handled);
      switch (Regex.Match(command, "\"type\":\"([a-z]*)\"").Groups[1].Value) {
        case "throw":
          throw new InvalidOperationException("bo\"om\n");
        case "empty":
          return "";
        case "slow":
          Thread.Sleep(5);
          break;
      }
      return "{\"success\":true,\"domain\":\"" + AppDomain.CurrentDomain.FriendlyName + "\"}";
    }
  }

  // One script domain: created by the test, it loads the scripts, and the test then plays the
  // editor's main thread inside it.
  public sealed class EditorDomain : MarshalByRefObject {
    public static EditorDomain Create(string name, string dataPath) {
      AppDomain domain = AppDomain.CreateDomain(name);
      EditorDomain editor = (EditorDomain)domain.CreateInstanceAndUnwrap(
          typeof(EditorDomain).Assembly.FullName, typeof(EditorDomain).FullName);
      editor.Load(dataPath);
      return editor;
    }

    // As the editor does when scripts load: every [InitializeOnLoad] class's static constructor.
    void Load(string dataPath) {
      Application.dataPath = dataPath;
      foreach (Type type in typeof(EditorDomain).Assembly.GetTypes()) {
        if (type.IsDefined(typeof(InitializeOnLoadAttribute), false)) {
          RuntimeHelpers.RunClassConstructor(type.TypeHandle);
        }
      }
    }

    public int Port {
      get { return QuorvaneEditorHost.Port; }
    }

    public string StateFilePath {
      get { return QuorvaneEditorHost.StateFilePath; }
    }

    public void SetBudget(int maxCommands, int budgetMs) {
      QuorvaneEditorHost.MaxCommandsPerUpdate = maxCommands;
      QuorvaneEditorHost.UpdateBudgetMs = budgetMs;
    }

    public void RemoveCommandHandler() {
      QuorvaneEditorHost.CommandHandler = null;
    }

    // One editor update; returns how many commands the project's handler ran in it.
    public int Update() {
      int before = Volatile.Read(ref ProjectCommands.Handled);
      EditorApplication.RaiseUpdate();
      return Volatile.Read(ref ProjectCommands.Handled) - before;
    }

    // Updates until the handler has run `count` commands or the wait's time-out has passed.
    public bool UpdateUntilHandled(int count) {
      int handled = 0;
      return Wait.Until(() => (handled += Update()) >= count);
    }

    // Updates a few times, as the editor goes on doing while commands wait.
    public void UpdateSeveralTimes() {
      for (int i = 0; i < 20; i++) {
        Update();
        Thread.Sleep(1);
      }
    }

    public void BeforeReload() {
      AssemblyReloadEvents.RaiseBeforeAssemblyReload();
    }

    public void AfterReload() {
      AssemblyReloadEvents.RaiseAfterAssemblyReload();
    }

    public void Quit() {
      EditorApplication.RaiseQuitting();
    }

    public bool WaitForLog(string prefix, string suffix) {
      return Wait.Until(() => Array.Exists(UnityEngine.Debug.Lines(),
                                           l => l.StartsWith(prefix) && l.EndsWith(suffix)));
    }

    public string[] LogLines() {
      return UnityEngine.Debug.Lines();
    }
  }

  static class EditorHostTests {
    static int Main() {
      return Scenarios.Run(120, ServesAToolAcrossAReloadAndStopsWithItsReasonOnQuit,
                           AnUpdateKeepsToItsCountAndTimeBudget, EveryBegunCommandIsAnswered,
                           AStateFileThatCannotBeWrittenIsWarnedAbout);
    }

    // A project folder as the editor has it: Assets and Library.
    sealed class Project : IDisposable {
      readonly ScratchFolder scratch = new ScratchFolder("qrv-cs-editor-");
      public readonly string Root;
      public readonly string DataPath;

      public Project() {
        Root = Path.Combine(scratch.Path, "Spiel");
        DataPath = Path.Combine(Root, "Assets");
        Directory.CreateDirectory(DataPath);
        Directory.CreateDirectory(Path.Combine(Root, "Library"));
      }

      public void Dispose() {
        scratch.Dispose();
      }
    }

    static void ServesAToolAcrossAReloadAndStopsWithItsReasonOnQuit() {
      using (Project project = new Project()) {
        EditorDomain first = EditorDomain.Create("first", project.DataPath);
        string statePath = Path.Combine(project.Root, "Library", "QuorvaneBridge.json");
        int port = first.Port;
        Check.That(port > 0, "the script starts the bridge when scripts load");
        Check.Equal(statePath, first.StateFilePath, "the state file is the project's");
        Check.Equal(port.ToString(), StateFile.Member(statePath, "unity_port"),
                    "the state file names the port");
        Check.Equal("ready", StateFile.Member(statePath, "reason"), "and says ready");
        Check.That(
            Array.Exists(first.LogLines(), l => l == "log: Quorvane started on port " + port),
            "the start is logged through Debug.Log");
        Check.That(!Array.Exists(first.LogLines(), l => l.Contains("could not write its state file")),
                   "a state file that was written is not warned about");

        ToolClient tool = new ToolClient(port);
        try {
          Check.That(tool.ReadGreeting().EndsWith(
                         "PROJECT_ROOT=" + Uri.EscapeDataString(project.Root) + "\n"),
                     "the greeting names the project");
          Check.That(first.WaitForLog("log: Quorvane: Client connected: ", tool.EndpointSuffix),
                     "the connect line reaches Debug.Log");
          for (int i = 1; i <= 3; i++) {
            tool.Send("{\"type\":\"echo\",\"request_id\":\"a" + i + "\"}");
          }
          Check.That(first.UpdateUntilHandled(3), "updates run the project's handler");
          for (int i = 1; i <= 3; i++) {
            Check.Equal("{\"success\":true,\"domain\":\"first\",\"request_id\":\"a" + i + "\"}",
                        tool.ReadFrame(), "command a" + i + " is answered by the first domain");
          }

          first.BeforeReload();
          Check.Equal("reloading", StateFile.Member(statePath, "reason"),
                      "before a reload the state file says reloading");
          tool.Send("{\"type\":\"echo\",\"request_id\":\"held\"}");
          tool.Send("ping");
          Check.Equal("{\"success\":true,\"message\":\"pong\"}", tool.ReadFrame(),
                      "during the reload the tool is still served");
          first.UpdateSeveralTimes();
          int firstLines = first.LogLines().Length;

          EditorDomain second = EditorDomain.Create("second", project.DataPath);
          Check.Equal(port, second.Port, "the new domain finds the bridge running on its port");
          second.AfterReload();
          Check.Equal("ready", StateFile.Member(statePath, "reason"),
                      "after the reload the state file says ready");
          Check.That(second.UpdateUntilHandled(1), "the new domain takes the held command");
          Check.Equal("{\"success\":true,\"domain\":\"second\",\"request_id\":\"held\"}",
                      tool.ReadFrame(), "the command sent during the reload is answered");
          string lateSuffix;
          using (ToolClient late = new ToolClient(port)) {
            lateSuffix = late.EndpointSuffix;
            Check.That(second.WaitForLog("log: Quorvane: Client connected: ", lateSuffix),
                       "the log continues in the new domain");
          }
          Check.That(second.WaitForLog("log: Quorvane: Client disconnected: ", lateSuffix),
                     "disconnects too");
          Check.Equal(firstLines, first.LogLines().Length,
                      "nothing is logged into the old domain after its reload began");

          second.Quit();
          Check.Equal(QuorvaneEditorHost.QuitReason, StateFile.Member(statePath, "reason"),
                      "after quitting the state file's reason is the script's");
          Check.Equal("-1", StateFile.Member(statePath, "unity_port"), "and names no port");
          Check.That(!QuorvaneBridge.IsRunning, "the bridge is stopped");
          Check.That(tool.WaitForClose(), "the tool sees its connection end");
          Check.That(Array.Exists(second.LogLines(), l => l == "log: Quorvane stopped."),
                     "the stop is logged");
        } finally {
          tool.Dispose();
        }
      }
    }

    static void AnUpdateKeepsToItsCountAndTimeBudget() {
      using (Project project = new Project()) {
        EditorDomain editor = EditorDomain.Create("budget", project.DataPath);
        using (ToolClient tool = new ToolClient(editor.Port)) {
          tool.ReadGreeting();
          // Each bound alone: a time budget too large to matter on a slow machine, then a count.
          editor.SetBudget(QuorvaneEditorHost.DefaultMaxCommandsPerUpdate, 60000);
          int flood = QuorvaneEditorHost.DefaultMaxCommandsPerUpdate + 8;
          for (int i = 0; i < flood; i++) {
            tool.Send("{\"type\":\"echo\"}");
          }
          tool.Send("ping");
          tool.ReadFrame();  // every command before the ping is queued now
          Check.Equal(QuorvaneEditorHost.DefaultMaxCommandsPerUpdate, editor.Update(),
                      "one update runs at most the budgeted count");
          Check.Equal(8, editor.Update(), "the next update runs the rest");

          const int slow = 10;
          for (int i = 0; i < slow; i++) {
            tool.Send("{\"type\":\"slow\"}");
          }
          tool.Send("ping");
          for (int i = 0; i < flood + 1; i++) {
            tool.ReadFrame();  // the flood's answers, then the pong
          }
          // 5 ms each against the default 8 ms: a second command may start, never a third.
          editor.SetBudget(1000, QuorvaneEditorHost.DefaultUpdateBudgetMs);
          int handled = editor.Update();
          Check.That(handled >= 1 && handled <= 2,
                     "an update stops once its time is spent (" + handled + " of " + slow + ")");
          editor.UpdateUntilHandled(slow - handled);
        }
        editor.Quit();
      }
    }

    // The console must not say only that the bridge started when no tool can find it.
    static void AStateFileThatCannotBeWrittenIsWarnedAbout() {
      using (ScratchFolder scratch = new ScratchFolder("qrv-cs-nostate-")) {
        string root = Path.Combine(scratch.Path, "Spiel");
        Directory.CreateDirectory(Path.Combine(root, "Assets"));
        // A file where the Library folder should be: nothing can be written under it.
        File.WriteAllText(Path.Combine(root, "Library"), "not a folder");
        EditorDomain editor = EditorDomain.Create("nostate", Path.Combine(root, "Assets"));
        Check.That(editor.Port > 0, "the bridge still starts");
        string expected = "warning: Quorvane bridge runs on port " + editor.Port +
                          " but could not write its state file " +
                          Path.Combine(root, "Library", "QuorvaneBridge.json");
        Check.That(Array.Exists(editor.LogLines(), l => l.StartsWith(expected)),
                   "and the console warns with the state file's path");
        editor.Quit();
      }
    }

    // A handler that throws, returns nothing or is missing still gives the tool an answer.
    static void EveryBegunCommandIsAnswered() {
      using (Project project = new Project()) {
        EditorDomain editor = EditorDomain.Create("answers", project.DataPath);
        using (ToolClient tool = new ToolClient(editor.Port)) {
          tool.ReadGreeting();
          // Without a request id the bridge passes a response on byte for byte.
          tool.Send("{\"type\":\"throw\"}");
          tool.Send("{\"type\":\"empty\",\"request_id\":\"e\"}");
          editor.UpdateUntilHandled(2);
          Check.Equal(
              "{\"success\":false,\"error\":\"InvalidOperationException: bo\\\"om\\n\",\"code\":\"failed\"}",
              tool.ReadFrame(), "an exception is answered with its type and message");
          Check.That(Array.Exists(editor.LogLines(), l => l == "exception: InvalidOperationException: bo\"om\n"),
                     "and the exception reaches the console");
          Check.Equal("{\"success\":false,\"error\":\"the command handler returned no response\"," +
                          "\"code\":\"failed\",\"request_id\":\"e\"}",
                      tool.ReadFrame(), "an empty response is answered with an error");
          editor.RemoveCommandHandler();
          tool.Send("{\"type\":\"echo\",\"request_id\":\"n\"}");
          tool.Send("ping");
          tool.ReadFrame();
          editor.Update();
          Check.Equal("{\"success\":false,\"error\":\"unknown command: echo (list_commands lists " +
                          "the known ones)\",\"code\":\"unknown_command\",\"request_id\":\"n\"}",
                      tool.ReadFrame(), "without a handler an unknown command is answered so");
        }
        editor.Quit();
      }
    }
  }
}
