// Stand-ins for the editor types that the package's editor scripts use (the host script, the
// command registry and the built-ins), so that they compile and run under Mono without the editor.
// They are test code, not the editor's: each keeps the signature of the documented member the
// scripts call, and behaves the way the editor is documented to (or, where the documentation is
// silent, the way the README's list of assumptions says). What the test needs to play the editor
// lives in classes whose names say they are stand-ins (StandInEditor, StandInProcess).
//
// The editor keeps some state across a script reload (play mode, SessionState) while statics die
// with the domain. Here every script domain is an AppDomain, so that state is kept process-wide, in
// environment variables of the test process, by StandInProcess.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Security.Cryptography;
using System.Text;

namespace UnityEditor {
  // Stand-in. The editor runs the static constructor of every class marked with this when scripts
  // load.
  [AttributeUsage(AttributeTargets.Class)]
  public sealed class InitializeOnLoadAttribute : Attribute {}

  // Stand-in of the editor's enum of the same name.
  public enum PlayModeStateChange { EnteredEditMode, ExitingEditMode, EnteredPlayMode, ExitingPlayMode }

  // Stand-in of the editor's flags of the same name (only the members the scripts use).
  [Flags]
  public enum ImportAssetOptions { Default = 0, ForceUpdate = 1 }

  // Stand-in. Setting isPlaying asks for a change that the editor makes later, on a later update
  // (StandInEditor applies it); isPlayingOrWillChangePlaymode says it is coming.
  public static class EditorApplication {
    public delegate void CallbackFunction();

    public static CallbackFunction update;

    public static event Action quitting;

    public static event Action<PlayModeStateChange> playModeStateChanged;

    public static bool isPlaying {
      get { return StandInProcess.GetBool("playing"); }
      set {
        if (value != isPlaying) {
          StandInProcess.Set("playRequest", value ? "enter" : "exit");
        }
      }
    }

    public static bool isPlayingOrWillChangePlaymode {
      get {
        string request = StandInProcess.Get("playRequest");
        return request.Length > 0 ? request == "enter" : isPlaying;
      }
    }

    public static bool isPaused {
      get { return StandInProcess.GetBool("paused"); }
      set { StandInProcess.SetBool("paused", value); }
    }

    public static bool isCompiling {
      get { return StandInProcess.GetBool("compiling"); }
    }

    public static bool isUpdating {
      get { return false; }
    }

    // One frame of play mode, then paused.
    public static void Step() {
      if (isPlaying) {
        isPaused = true;
      }
    }

    public static bool ExecuteMenuItem(string menuItemPath) {
      return StandInEditor.RunMenuItem(menuItemPath);
    }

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

    public static void RaisePlayModeStateChanged(PlayModeStateChange change) {
      Action<PlayModeStateChange> handlers = playModeStateChanged;
      if (handlers != null) {
        handlers(change);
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

  // Stand-in: strings that survive a script reload and end with the editor session.
  public static class SessionState {
    public static string GetString(string key, string defaultValue) {
      string value = StandInProcess.Get("session." + key, null);
      return value ?? defaultValue;
    }

    public static void SetString(string key, string value) {
      StandInProcess.Set("session." + key, value ?? "");
    }

    public static void EraseString(string key) {
      StandInProcess.Set("session." + key, null);
    }
  }

  // Stand-in of the editor's asset classes the stand-in database names as main asset types.
  public sealed class MonoScript {}
  public sealed class DefaultAsset {}

  // Stand-in over the real files under Application.dataPath. Asset paths are "Assets/...", a GUID is
  // derived from the path, and the filter understands "t:Type" (the main asset type's name), a
  // word of the file name, and both together; an empty filter finds everything.
  public static class AssetDatabase {
    public static void Refresh() {
      Refresh(ImportAssetOptions.Default);
    }

    public static void Refresh(ImportAssetOptions options) {
      StandInEditor.Refreshes++;
      if (StandInProcess.GetBool("compileOnRefresh")) {
        StandInProcess.SetBool("compileOnRefresh", false);
        StandInProcess.SetBool("compiling", true);
      }
    }

    public static bool IsValidFolder(string path) {
      if (path == null || (path != "Assets" && !path.StartsWith("Assets/", StringComparison.Ordinal))) {
        return false;
      }
      return Directory.Exists(FullPath(path));
    }

    public static string[] FindAssets(string filter) {
      return FindAssets(filter, new[] { "Assets" });
    }

    public static string[] FindAssets(string filter, string[] searchInFolders) {
      string type = null;
      List<string> words = new List<string>();
      foreach (string part in (filter ?? "").Split(new[] { ' ' }, StringSplitOptions.RemoveEmptyEntries)) {
        if (part.StartsWith("t:", StringComparison.Ordinal)) {
          type = part.Substring(2);
        } else {
          words.Add(part);
        }
      }
      List<string> found = new List<string>();
      foreach (string folder in searchInFolders) {
        string full = FullPath(folder);
        if (!Directory.Exists(full)) {
          continue;
        }
        List<string> entries = new List<string>(Directory.GetFileSystemEntries(full, "*", SearchOption.AllDirectories));
        entries.Sort(StringComparer.Ordinal);
        foreach (string entry in entries) {
          string path = AssetPath(entry);
          Type main = GetMainAssetTypeAtPath(path);
          if (type != null && (main == null || main.Name != type)) {
            continue;
          }
          string name = Path.GetFileNameWithoutExtension(entry);
          if (words.Exists(w => name.IndexOf(w, StringComparison.OrdinalIgnoreCase) < 0)) {
            continue;
          }
          string guid = Guid(path);
          if (!found.Contains(guid)) {
            found.Add(guid);
          }
        }
      }
      return found.ToArray();
    }

    public static string GUIDToAssetPath(string guid) {
      foreach (string entry in Directory.GetFileSystemEntries(UnityEngine.Application.dataPath, "*",
                                                              SearchOption.AllDirectories)) {
        string path = AssetPath(entry);
        if (Guid(path) == guid) {
          return path;
        }
      }
      return "";
    }

    public static Type GetMainAssetTypeAtPath(string assetPath) {
      string full = FullPath(assetPath);
      if (Directory.Exists(full)) {
        return typeof(DefaultAsset);
      }
      if (!File.Exists(full)) {
        return null;
      }
      switch (Path.GetExtension(full)) {
        case ".png":
          return typeof(UnityEngine.Texture2D);
        case ".prefab":
          return typeof(UnityEngine.GameObject);
        case ".mat":
          return typeof(UnityEngine.Material);
        case ".cs":
          return typeof(MonoScript);
        default:
          return typeof(DefaultAsset);
      }
    }

    static string FullPath(string assetPath) {
      string data = UnityEngine.Application.dataPath;
      return assetPath == "Assets" ? data : Path.Combine(Path.GetDirectoryName(data), assetPath);
    }

    static string AssetPath(string full) {
      string root = Path.GetDirectoryName(UnityEngine.Application.dataPath);
      return full.Substring(root.Length + 1).Replace('\\', '/');
    }

    static string Guid(string path) {
      using (MD5 md5 = MD5.Create()) {
        byte[] hash = md5.ComputeHash(Encoding.UTF8.GetBytes(path));
        return BitConverter.ToString(hash).Replace("-", "").ToLowerInvariant();
      }
    }
  }

  // The test's controls of the stand-in editor.
  public static class StandInEditor {
    public static int Refreshes;

    static readonly HashSet<string> s_menuItems = new HashSet<string> { "Assets/Refresh", "Edit/Play" };
    static readonly List<string> s_ranMenuItems = new List<string>();

    public static bool RunMenuItem(string path) {
      lock (s_menuItems) {
        if (!s_menuItems.Contains(path)) {
          return false;
        }
        s_ranMenuItems.Add(path);
        return true;
      }
    }

    public static string[] RanMenuItems() {
      lock (s_menuItems) {
        return s_ranMenuItems.ToArray();
      }
    }

    // "enter", "exit" or "" while no change of play mode is waiting.
    public static string PlayModeRequest {
      get { return StandInProcess.Get("playRequest"); }
    }

    // The editor's side of a change of play mode, in the domain that sees it begin; a test that
    // plays a reload in between calls FinishPlayModeChange in the new domain.
    public static void BeginPlayModeChange() {
      bool entering = PlayModeRequest == "enter";
      EditorApplication.RaisePlayModeStateChanged(entering ? PlayModeStateChange.ExitingEditMode
                                                           : PlayModeStateChange.ExitingPlayMode);
    }

    public static void FinishPlayModeChange() {
      bool entering = PlayModeRequest == "enter";
      StandInProcess.Set("playRequest", "");
      StandInProcess.SetBool("playing", entering);
      if (!entering) {
        StandInProcess.SetBool("paused", false);
      }
      EditorApplication.RaisePlayModeStateChanged(entering ? PlayModeStateChange.EnteredPlayMode
                                                           : PlayModeStateChange.EnteredEditMode);
    }

    public static bool CompileOnNextRefresh {
      set { StandInProcess.SetBool("compileOnRefresh", value); }
    }

    public static bool Compiling {
      get { return StandInProcess.GetBool("compiling"); }
      set { StandInProcess.SetBool("compiling", value); }
    }
  }

  // Process-wide state of the stand-in editor, visible from every AppDomain of the test.
  public static class StandInProcess {
    const string Prefix = "QRV_STANDIN_";

    public static string Get(string key) {
      return Get(key, "");
    }

    public static string Get(string key, string defaultValue) {
      string value = Environment.GetEnvironmentVariable(Prefix + Encode(key));
      return value == null ? defaultValue : Decode(value);
    }

    // Null removes the key.
    public static void Set(string key, string value) {
      Environment.SetEnvironmentVariable(Prefix + Encode(key), value == null ? null : Encode(value) + "!");
    }

    public static bool GetBool(string key) {
      return Get(key) == "1";
    }

    public static void SetBool(string key, bool value) {
      Set(key, value ? "1" : "0");
    }

    // Environment values may be neither empty nor hold every character: hexadecimal UTF-8, with a
    // final mark so that the empty string survives.
    static string Encode(string text) {
      StringBuilder hex = new StringBuilder();
      foreach (byte b in Encoding.UTF8.GetBytes(text)) {
        hex.Append(b.ToString("x2", CultureInfo.InvariantCulture));
      }
      return hex.ToString();
    }

    static string Decode(string value) {
      string hex = value.Substring(0, value.Length - 1);
      byte[] bytes = new byte[hex.Length / 2];
      for (int i = 0; i < bytes.Length; i++) {
        bytes[i] = byte.Parse(hex.Substring(2 * i, 2), NumberStyles.HexNumber, CultureInfo.InvariantCulture);
      }
      return Encoding.UTF8.GetString(bytes);
    }
  }
}

namespace UnityEngine {
  // Stand-in of the editor's enum of the same name (only the member this test's editor reports).
  public enum RuntimePlatform { LinuxEditor = 16 }

  // Stand-in of the editor's enum of the same name, with its values.
  public enum LogType { Error = 0, Assert = 1, Warning = 2, Log = 3, Exception = 4 }

  // Stand-ins of the engine classes the stand-in asset database names as main asset types.
  public sealed class Texture2D {}
  public sealed class GameObject {}
  public sealed class Material {}

  public static class Application {
    public delegate void LogCallback(string condition, string stackTrace, LogType type);

    // The project's Assets folder; the test sets it before the script loads.
    public static string dataPath { get; set; }

    public static string unityVersion {
      get { return "2022.3.0f1-standin"; }
    }

    public static RuntimePlatform platform {
      get { return RuntimePlatform.LinuxEditor; }
    }

    // Every console message, on the thread that logged it.
    public static event LogCallback logMessageReceivedThreaded;

    internal static void RaiseLog(string condition, string stackTrace, LogType type) {
      LogCallback handlers = logMessageReceivedThreaded;
      if (handlers != null) {
        handlers(condition, stackTrace, type);
      }
    }
  }

  // Stand-in: keeps every line, with its kind, for the test to read, and raises the threaded log
  // event as the editor's console does. Called from the bridge's threads too.
  public static class Debug {
    static readonly List<string> s_lines = new List<string>();

    public static void Log(object message) {
      Add("log", message, LogType.Log, Environment.StackTrace);
    }

    public static void LogWarning(object message) {
      Add("warning", message, LogType.Warning, Environment.StackTrace);
    }

    public static void LogError(object message) {
      Add("error", message, LogType.Error, Environment.StackTrace);
    }

    public static void LogException(Exception exception) {
      Add("exception", exception.GetType().Name + ": " + exception.Message, LogType.Exception,
          exception.StackTrace ?? "");
    }

    public static string[] Lines() {
      lock (s_lines) {
        return s_lines.ToArray();
      }
    }

    static void Add(string kind, object message, LogType type, string stackTrace) {
      string text = message == null ? "Null" : message.ToString();
      lock (s_lines) {
        s_lines.Add(kind + ": " + text);
      }
      Application.RaiseLog(text, stackTrace, type);
    }
  }
}
