// The commands the package brings, each a thin wrapper of the editor's scripting API. All are on
// by default; ProjectSettings/QuorvaneSettings.json's "disabledCommands" or
// QuorvaneCommands.Unregister switches one off. None blocks the editor's thread for long: what takes
// time (play mode) is a deferred result checked once per update.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;
using UnityEditor;
using UnityEngine;

namespace Quorvane {
  public enum PlayModeAction { enter, exit, pause, resume, step }

  public enum ConsoleEntryType { log, warning, error, assert, exception }

  public static class QuorvaneBuiltins {
    public static readonly string[] Names = { "editor_state", "play_mode", "execute_menu_item",
                                              "refresh_assets", "read_console", "find_assets" };

    public sealed class EditorState {
      public string version;
      public string platform;
      public string projectRoot;
      // "edit", "playing" or "paused".
      public string playMode;
      public bool compiling;
      public bool importing;
    }

    public sealed class PlayModeState {
      public string playMode;
    }

    public sealed class RefreshResult {
      public bool compiling;
    }

    public sealed class ConsoleEntry {
      public long seq;
      public string time;
      public string type;
      public string message;
      public string stackTrace;
    }

    public sealed class ConsolePage {
      public ConsoleEntry[] entries;
      // Pass this as "after" next time.
      public long after;
      // Entries after the given "after" that the ring no longer holds.
      public long missed;
    }

    public sealed class AssetInfo {
      public string path;
      public string type;
      public string guid;
    }

    public sealed class AssetList {
      public AssetInfo[] assets;
      public int total;
      public bool truncated;
    }

    internal static void Register() {
      Add("editor_state",
          "The editor's version, platform, project folder, play mode (edit, playing, paused) and " +
              "whether it is compiling or importing",
          new Func<EditorState>(GetEditorState));
      Add("play_mode",
          "Enters, exits, pauses, resumes or steps play mode; answers once the state has changed",
          new Func<PlayModeAction, Deferred<PlayModeState>>(PlayMode));
      Add("execute_menu_item", "Runs a menu item by its path, such as \"Assets/Refresh\"",
          new Func<string, bool>(ExecuteMenuItem));
      Add("refresh_assets",
          "Refreshes the asset database; answers before any script reload that it causes, " +
              "saying whether compiling started",
          new Func<bool, RefreshResult>(RefreshAssets));
      Add("read_console",
          "Console entries captured since the scripts loaded, oldest first, after a sequence number",
          new Func<long, int, ConsoleEntryType[], ConsolePage>(ReadConsole));
      Add("find_assets",
          "Finds assets with the asset database's search filter (\"t:Texture\", \"l:Label\", a name)",
          new Func<string, string[], int, AssetList>(FindAssets));

      InFlight.AddResumer(EnterTag, () => WaitForPlayMode(true, false));
      InFlight.AddResumer(ExitTag, () => WaitForPlayMode(false, false));
    }

    static void Add(string name, string description, Delegate handler) {
      QuorvaneCommands.RegisterBuiltin(name, description, handler);
    }

    static string PlayModeName() {
      if (!EditorApplication.isPlaying) {
        return "edit";
      }
      return EditorApplication.isPaused ? "paused" : "playing";
    }

    static PlayModeState CurrentPlayMode() {
      return new PlayModeState { playMode = PlayModeName() };
    }

    static EditorState GetEditorState() {
      return new EditorState {
        version = Application.unityVersion,
        platform = Application.platform.ToString(),
        projectRoot = QuorvaneEditorHost.ProjectRoot,
        playMode = PlayModeName(),
        compiling = EditorApplication.isCompiling,
        importing = EditorApplication.isUpdating,
      };
    }

    const string EnterTag = "play_mode:enter";
    const string ExitTag = "play_mode:exit";

    static Deferred<PlayModeState> PlayMode(
        [QuorvaneParam("enter, exit, pause, resume or step")] PlayModeAction action) {
      switch (action) {
        case PlayModeAction.enter: {
          if (EditorApplication.isPlaying) {
            return Deferred.FromResult(CurrentPlayMode());
          }
          EditorApplication.isPlaying = true;
          Deferred<PlayModeState> entering = WaitForPlayMode(true, true);
          // Entering play mode normally reloads scripts; the next domain waits on.
          InFlight.Resumable(entering, EnterTag);
          return entering;
        }
        case PlayModeAction.exit: {
          if (!EditorApplication.isPlaying) {
            return Deferred.FromResult(CurrentPlayMode());
          }
          EditorApplication.isPlaying = false;
          Deferred<PlayModeState> exiting = WaitForPlayMode(false, true);
          InFlight.Resumable(exiting, ExitTag);
          return exiting;
        }
        case PlayModeAction.pause:
        case PlayModeAction.resume: {
          RequirePlaying(action);
          bool paused = action == PlayModeAction.pause;
          EditorApplication.isPaused = paused;
          return Deferred.When(() => EditorApplication.isPaused == paused, CurrentPlayMode);
        }
        default:
          RequirePlaying(action);
          EditorApplication.Step();
          return Deferred.FromResult(CurrentPlayMode());
      }
    }

    static void RequirePlaying(PlayModeAction action) {
      if (!EditorApplication.isPlaying) {
        throw new CommandException(CommandCodes.Failed,
                                   "play_mode: cannot " + action + " while the editor is not in play mode");
      }
    }

    // Done on the editor's own word: the play mode event for the target state, or, when that event
    // came before this domain was there to see it, the state read on a later update.
    static Deferred<PlayModeState> WaitForPlayMode(bool playing, bool sameUpdateIsTooEarly) {
      Deferred<PlayModeState> result = new Deferred<PlayModeState>();
      PlayModeStateChange wanted =
          playing ? PlayModeStateChange.EnteredPlayMode : PlayModeStateChange.EnteredEditMode;
      Action<PlayModeStateChange> changed = null;
      changed = change => {
        if (change == wanted) {
          EditorApplication.playModeStateChanged -= changed;
          result.Complete(CurrentPlayMode());
        }
      };
      EditorApplication.playModeStateChanged += changed;
      int updates = 0;
      Deferred<PlayModeState> polled = Deferred.When(
          () => {
            if (result.IsCompleted) {
              return true;
            }
            bool settled = EditorApplication.isPlaying == playing &&
                           EditorApplication.isPlayingOrWillChangePlaymode == playing &&
                           (!sameUpdateIsTooEarly || ++updates > 1);
            if (settled) {
              EditorApplication.playModeStateChanged -= changed;
            }
            return settled;
          },
          CurrentPlayMode);
      polled.Abandoned += () => EditorApplication.playModeStateChanged -= changed;
      polled.DescribeTimeout = () => "play_mode: the editor is still " +
                                     (EditorApplication.isCompiling ? "compiling" : PlayModeName()) +
                                     " after the time limit";
      return polled;
    }

    static bool ExecuteMenuItem([QuorvaneParam("The menu item's path, such as \"Edit/Play\"")] string path) {
      if (path.Length == 0) {
        throw new CommandException(CommandCodes.InvalidParams,
                                   "execute_menu_item: parameter \"path\" expects a menu path, got an empty string");
      }
      if (!EditorApplication.ExecuteMenuItem(path)) {
        throw new CommandException(CommandCodes.NotFound,
                                   "execute_menu_item: the editor has no menu item \"" + path + "\"");
      }
      return true;
    }

    // Refresh runs the import now, on this thread; a script reload that it causes comes on a later
    // update, so this answer goes out before it.
    static RefreshResult RefreshAssets(
        [QuorvaneParam("Reimport every asset, not only the changed ones")] bool force = false) {
      AssetDatabase.Refresh(force ? ImportAssetOptions.ForceUpdate : ImportAssetOptions.Default);
      return new RefreshResult { compiling = EditorApplication.isCompiling };
    }

    static ConsolePage ReadConsole(
        [QuorvaneParam("Only entries with a larger sequence number; 0 for all")] long after = 0,
        [QuorvaneParam("At most this many entries, 1 to 1000")] int max = 100,
        [QuorvaneParam("Only these types; all when left out")] ConsoleEntryType[] types = null) {
      if (after < 0) {
        throw new CommandException(CommandCodes.InvalidParams,
                                   "read_console: parameter \"after\" expects 0 or more, got " +
                                       after.ToString(CultureInfo.InvariantCulture));
      }
      if (max < 1 || max > QuorvaneConsole.Capacity) {
        throw new CommandException(CommandCodes.InvalidParams,
                                   "read_console: parameter \"max\" expects 1 to 1000, got " +
                                       max.ToString(CultureInfo.InvariantCulture));
      }
      return QuorvaneConsole.Read(after, max, types);
    }

    static AssetList FindAssets(
        [QuorvaneParam("A search filter as in the Project window's search field")] string filter = "",
        [QuorvaneParam("Search only in these folders, such as \"Assets/Art\"")] string[] folders = null,
        [QuorvaneParam("At most this many assets, 1 to 10000")] int max = 200) {
      if (max < 1 || max > 10000) {
        throw new CommandException(CommandCodes.InvalidParams,
                                   "find_assets: parameter \"max\" expects 1 to 10000, got " +
                                       max.ToString(CultureInfo.InvariantCulture));
      }
      if (folders != null) {
        foreach (string folder in folders) {
          if (!AssetDatabase.IsValidFolder(folder)) {
            throw new CommandException(CommandCodes.InvalidParams,
                                       "find_assets: parameter \"folders\" names \"" + folder +
                                           "\", which is not a folder of the project");
          }
        }
      }
      string[] guids = folders != null && folders.Length > 0
                           ? AssetDatabase.FindAssets(filter ?? "", folders)
                           : AssetDatabase.FindAssets(filter ?? "");
      int count = Math.Min(max, guids.Length);
      AssetInfo[] assets = new AssetInfo[count];
      for (int i = 0; i < count; i++) {
        string path = AssetDatabase.GUIDToAssetPath(guids[i]);
        Type type = AssetDatabase.GetMainAssetTypeAtPath(path);
        assets[i] = new AssetInfo { path = path, type = type != null ? type.Name : null, guid = guids[i] };
      }
      return new AssetList { assets = assets, total = guids.Length, truncated = guids.Length > count };
    }
  }

  // The editor's console as a ring of the last 1,000 entries, filled from the threaded log event
  // (any thread). The ring lives in the script domain and so starts empty after a reload; the
  // sequence numbers go on from where the last domain stopped, so a tool's "after" stays valid.
  internal static class QuorvaneConsole {
    public const int Capacity = 1000;
    public const int MaxTextBytes = 16 * 1024;
    const string SeqKey = "Quorvane.ConsoleSeq";

    sealed class Entry {
      public long Seq;
      public DateTime Time;
      public ConsoleEntryType Type;
      public string Message;
      public string StackTrace;
    }

    static readonly object s_gate = new object();
    static readonly Entry[] s_ring = new Entry[Capacity];
    static long s_lastSeq;
    static bool s_installed;

    public static void Install() {
      lock (s_gate) {
        if (s_installed) {
          return;
        }
        long saved;
        if (long.TryParse(SessionState.GetString(SeqKey, "0"), NumberStyles.Integer,
                          CultureInfo.InvariantCulture, out saved) && saved > s_lastSeq) {
          s_lastSeq = saved;
        }
        s_installed = true;
      }
      Application.logMessageReceivedThreaded += OnLog;
    }

    public static void Uninstall() {
      Application.logMessageReceivedThreaded -= OnLog;
      lock (s_gate) {
        s_installed = false;
        SessionState.SetString(SeqKey, s_lastSeq.ToString(CultureInfo.InvariantCulture));
      }
    }

    static void OnLog(string condition, string stackTrace, LogType type) {
      Entry entry = new Entry {
        Time = DateTime.UtcNow, Type = Convert(type), Message = Cut(condition), StackTrace = Cut(stackTrace)
      };
      lock (s_gate) {
        entry.Seq = ++s_lastSeq;
        s_ring[entry.Seq % Capacity] = entry;
      }
    }

    static ConsoleEntryType Convert(LogType type) {
      switch (type) {
        case LogType.Error:
          return ConsoleEntryType.error;
        case LogType.Assert:
          return ConsoleEntryType.assert;
        case LogType.Warning:
          return ConsoleEntryType.warning;
        case LogType.Exception:
          return ConsoleEntryType.exception;
        default:
          return ConsoleEntryType.log;
      }
    }

    // At most MaxTextBytes of UTF-8, cut between characters.
    internal static string Cut(string text) {
      if (text == null) {
        return "";
      }
      if (text.Length * 3 <= MaxTextBytes || Encoding.UTF8.GetByteCount(text) <= MaxTextBytes) {
        return text;
      }
      int bytes = 0;
      int at = 0;
      while (at < text.Length) {
        int width = char.IsHighSurrogate(text[at]) && at + 1 < text.Length ? 2 : 1;
        int size = width == 2 ? 4 : (text[at] < 0x80 ? 1 : text[at] < 0x800 ? 2 : 3);
        if (bytes + size > MaxTextBytes) {
          break;
        }
        bytes += size;
        at += width;
      }
      return text.Substring(0, at);
    }

    public static QuorvaneBuiltins.ConsolePage Read(long after, int max, ConsoleEntryType[] types) {
      List<QuorvaneBuiltins.ConsoleEntry> found = new List<QuorvaneBuiltins.ConsoleEntry>();
      long next = after;
      long missed = 0;
      lock (s_gate) {
        long oldest = Math.Max(1, s_lastSeq - Capacity + 1);
        if (after + 1 < oldest) {
          missed = oldest - after - 1;
        }
        // Entries of this domain only; older sequence numbers of an earlier domain are gone.
        for (long seq = Math.Max(after + 1, oldest); seq <= s_lastSeq; seq++) {
          Entry entry = s_ring[seq % Capacity];
          next = seq;
          if (entry == null || entry.Seq != seq) {
            // Logged in an earlier script domain, whose ring is gone.
            missed++;
            continue;
          }
          if (types != null && types.Length > 0 && Array.IndexOf(types, entry.Type) < 0) {
            continue;
          }
          found.Add(new QuorvaneBuiltins.ConsoleEntry {
            seq = entry.Seq,
            time = entry.Time.ToString("yyyy-MM-dd'T'HH:mm:ss.fff'Z'", CultureInfo.InvariantCulture),
            type = entry.Type.ToString(),
            message = entry.Message,
            stackTrace = entry.StackTrace,
          });
          if (found.Count == max) {
            break;
          }
        }
      }
      return new QuorvaneBuiltins.ConsolePage { entries = found.ToArray(), after = next, missed = missed };
    }
  }
}
