// Stand-ins for the few editor types that Editor/QuorvaneEditorHost.cs uses, so that the script
// compiles and runs under Mono without the editor. They are test code, not the editor's: each has
// the member's name and shape as the script sees it (a static field for update, events for the
// reload and quit notifications, a static dataPath), plus Raise* methods with which the test plays
// the editor. Everything is per application domain, as in the editor, where statics die with the
// script domain.
using System;
using System.Collections.Generic;

namespace UnityEditor {
  // The editor runs the static constructor of every class marked with this when scripts load.
  [AttributeUsage(AttributeTargets.Class)]
  public sealed class InitializeOnLoadAttribute : Attribute {}

  public static class EditorApplication {
    public delegate void CallbackFunction();

    public static CallbackFunction update;

    public static event Action quitting;

    public static void RaiseUpdate() {
      CallbackFunction handlers = update;
      if (handlers != null) {
        handlers();
      }
    }

    public static void RaiseQuitting() {
      Action handlers = quitting;
      if (handlers != null) {
        handlers();
      }
    }
  }

  public static class AssemblyReloadEvents {
    public delegate void AssemblyReloadCallback();

    public static event AssemblyReloadCallback beforeAssemblyReload;
    public static event AssemblyReloadCallback afterAssemblyReload;

    public static void RaiseBeforeAssemblyReload() {
      AssemblyReloadCallback handlers = beforeAssemblyReload;
      if (handlers != null) {
        handlers();
      }
    }

    public static void RaiseAfterAssemblyReload() {
      AssemblyReloadCallback handlers = afterAssemblyReload;
      if (handlers != null) {
        handlers();
      }
    }
  }
}

namespace UnityEngine {
  public static class Application {
    // The project's Assets folder; the test sets it before the script loads.
    public static string dataPath { get; set; }
  }

  // Keeps every line, with its kind, for the test to read. Called from the bridge's threads.
  public static class Debug {
    static readonly List<string> s_lines = new List<string>();

    public static void Log(object message) {
      Add("log", message);
    }

    public static void LogWarning(object message) {
      Add("warning", message);
    }

    public static void LogError(object message) {
      Add("error", message);
    }

    public static string[] Lines() {
      lock (s_lines) {
        return s_lines.ToArray();
      }
    }

    static void Add(string kind, object message) {
      lock (s_lines) {
        s_lines.Add(kind + ": " + message);
      }
    }
  }
}
