// Runs the Quorvane bridge inside the editor: it starts when scripts load, publishes the project's
// state file (Library/QuorvaneBridge.json, where tools look for it), takes commands once per editor
// update within a count and a time budget, holds them over script reloads and stops with a reason
// when the editor quits. Commands are answered by the registry (QuorvaneCommands: the built-ins and
// the project's [QuorvaneCommand] methods); any command it does not know goes to CommandHandler,
// the project's own hand-written dispatcher, when one is installed.
using System;
using System.Collections.Generic;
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

    // The project's settings, relative to the project folder. See QuorvaneSettings.
    public const string SettingsFile = "ProjectSettings/QuorvaneSettings.json";

    static readonly CommandPoller Poller = new CommandPoller();
    static volatile Func<string, string> s_commandHandler;
    static readonly HashSet<string> s_warnedReplyKinds = new HashSet<string>();

    // Gets, on the main thread, the text of every command the registry does not know (and of text
    // that is no JSON command at all), and returns the response: a JSON object, which reaches the
    // tool with its "request_id" written in. Set it from an [InitializeOnLoad] script of the
    // project: like everything static, it is gone after a script reload, and set again by that
    // script's static constructor.
    public static Func<string, string> CommandHandler {
      get { return s_commandHandler; }
      set { s_commandHandler = value; }
    }

    // The port tools connect to, or the failed start's QuorvaneNative.QRV_START_* code.
    public static int Port { get; private set; }

    public static string StateFilePath { get; private set; }

    public static string ProjectRoot { get; private set; }

    public static QuorvaneSettings Settings { get; private set; }

    // Runs when the editor loads scripts, and again in the new domain after every script reload.
    // The bridge lives in the native library, which stays loaded: after a reload Start finds it
    // running and returns its port, and tools never noticed the reload except that their commands
    // waited.
    static QuorvaneEditorHost() {
      QuorvaneBridge.SetLogHandler(OnLog);
      ProjectRoot = Path.GetDirectoryName(Application.dataPath);
      StateFilePath = Path.Combine(Path.Combine(ProjectRoot, "Library"), "QuorvaneBridge.json");
      Settings = QuorvaneSettings.Load(Path.Combine(ProjectRoot, SettingsFile));
      bool wasRunning = QuorvaneBridge.IsRunning;
      // Port 0, the default, lets the system choose; tools read the port from the state file.
      Port = QuorvaneBridge.Start(Settings.Port, QuorvaneBridge.DefaultFrameBytes, StateFilePath,
                                  Application.dataPath);
      if (Port <= 0) {
        UnityEngine.Debug.LogError("Quorvane bridge did not start: " +
                                   QuorvaneBridge.DescribeStartResult(Port));
      } else if (!wasRunning) {
        CheckStateFile();
      }

      QuorvaneConsole.Install();
      QuorvaneCommands.RegisterListCommands();
      QuorvaneBuiltins.Register();
      foreach (string name in Settings.DisabledCommands) {
        QuorvaneCommands.Unregister(name);
      }

      EditorApplication.update += Poll;
      AssemblyReloadEvents.beforeAssemblyReload += BeforeReload;
      EditorApplication.quitting += Quit;

      // Deferred commands of the old domain: answered "interrupted" (or taken up again, where the
      // command knows how), before anything else of this domain runs.
      InFlight.TakeOverFromLastDomain();
      // Ends the pause that the old domain's BeforeReload began. Here rather than in
      // afterAssemblyReload, whose order against static constructors is not ours to rely on: once
      // this line runs, this domain polls. On the first load there is no pause and it changes
      // nothing but a rewrite of the state file.
      QuorvaneBridge.Resume();
      AnnounceReloadFinished();
    }

    // A state file that could not be written leaves every tool saying the editor never ran, while
    // the console says the bridge started: say where it failed.
    static void CheckStateFile() {
      string port = null;
      try {
        JsonValue state = JsonReader.Parse(File.ReadAllText(StateFilePath));
        JsonValue member = state["unity_port"];
        port = member != null ? member.Text : null;
      } catch (Exception) {
        // Missing, unreadable or half-written: all mean tools cannot find the bridge.
      }
      if (port != Port.ToString(CultureInfo.InvariantCulture)) {
        UnityEngine.Debug.LogWarning(
            "Quorvane bridge runs on port " + Port.ToString(CultureInfo.InvariantCulture) +
            " but could not write its state file " + StateFilePath +
            " (is the Library folder there and writable?); tools that look for the editor " +
            "there will not find it");
      }
    }

    static void Poll() {
      int maxCommands = s_maxCommandsPerUpdate;
      long budgetMs = s_updateBudgetMs;
      Stopwatch spent = Stopwatch.StartNew();
      // Deferred results first: their completion does not count against the budget of new
      // commands, and a time-out is answered as soon as it is due.
      InFlight.Tick();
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
        QuorvaneCommands.Outcome outcome = QuorvaneCommands.Run(command, CallCommandHandler);
        if (outcome.Pending != null) {
          InFlight.Add(id, outcome.Command, outcome.Pending);
        } else {
          QuorvaneBridge.Respond(id, outcome.Response ??
                                         Answers.Error(CommandCodes.Failed, "the command gave no answer"));
        }
      }
    }

    static string CallCommandHandler(string command) {
      Func<string, string> handler = s_commandHandler;
      if (handler == null) {
        return null;
      }
      string response;
      try {
        response = handler(command);
      } catch (Exception error) {
        UnityEngine.Debug.LogException(error);
        return Answers.Error(CommandCodes.Failed, error.GetType().Name + ": " + error.Message);
      }
      if (string.IsNullOrEmpty(response)) {
        return Answers.Error(CommandCodes.Failed, "the command handler returned no response");
      }
      // The bridge can write the tool's request id only into an object; anything else would reach
      // the tool without it, and the tool would wait for its whole time-out.
      string kind = ReplyKind(response);
      if (kind != null) {
        bool first;
        lock (s_warnedReplyKinds) {
          first = s_warnedReplyKinds.Add(kind);
        }
        if (first) {
          UnityEngine.Debug.LogWarning("Quorvane: the command handler returned " + kind +
                                       " instead of a JSON object; tools get an error instead " +
                                       "(this warning is shown once per kind of reply)");
        }
        return Answers.Error(CommandCodes.Failed,
                             "the command handler returned " + kind + ", not a JSON object");
      }
      return response;
    }

    // Null for a JSON object; otherwise what the reply is, in words.
    static string ReplyKind(string response) {
      JsonValue reply;
      string error;
      // Deeper than the commands' limit: a project's reply may well nest more than a command.
      if (!JsonReader.TryParse(response, 512, out reply, out error)) {
        return "text that is not JSON";
      }
      switch (reply.Kind) {
        case JsonKind.Object:
          return null;
        case JsonKind.Array:
          return "a JSON array";
        case JsonKind.String:
          return "a JSON string";
        case JsonKind.Number:
          return "a JSON number";
        default:
          return "JSON " + JsonWriter.Write(reply);
      }
    }

    // The old domain's last moment: commands taken but not begun go back to the queue, and the
    // library must not call this domain's log handler once the domain is gone.
    static void BeforeReload() {
      QuorvaneBridge.Pause();
      QuorvaneBridge.SetLogHandler(null);
      QuorvaneConsole.Uninstall();
      InFlight.Save();
      SessionState.SetString(ReloadStartedKey, DateTime.UtcNow.Ticks.ToString(CultureInfo.InvariantCulture));
    }

    const string ReloadStartedKey = "Quorvane.ReloadStartedTicks";

    // Tools that waited for the reload learn that it ended, as from the host program.
    static void AnnounceReloadFinished() {
      string started = SessionState.GetString(ReloadStartedKey, "");
      if (started.Length == 0) {
        return;
      }
      SessionState.EraseString(ReloadStartedKey);
      long ticks;
      if (!long.TryParse(started, NumberStyles.Integer, CultureInfo.InvariantCulture, out ticks)) {
        return;
      }
      long ms = Math.Max(0, (DateTime.UtcNow.Ticks - ticks) / TimeSpan.TicksPerMillisecond);
      QuorvaneBridge.Broadcast("{\"type\":\"reload_finished\",\"ms\":" +
                               ms.ToString(CultureInfo.InvariantCulture) + "}");
    }

    static void Quit() {
      InFlight.Clear();
      QuorvaneBridge.StopWithReason(QuitReason);
      QuorvaneBridge.SetLogHandler(null);
      QuorvaneConsole.Uninstall();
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
  }

  // The project's settings, from ProjectSettings/QuorvaneSettings.json (kept with the project, so
  // every machine that opens it uses the same):
  //
  //   {"port": 6400, "disabledCommands": ["execute_menu_item"]}
  //
  // "port" 0 (the default) lets the system choose; a fixed port suits an SSH tunnel. A command
  // named in "disabledCommands" is not registered. A missing file means the defaults; a file that
  // cannot be read is warned about, and the defaults are used.
  public sealed class QuorvaneSettings {
    public int Port { get; private set; }
    public IList<string> DisabledCommands { get; private set; }

    public static QuorvaneSettings Load(string path) {
      QuorvaneSettings settings = new QuorvaneSettings();
      settings.DisabledCommands = new string[0];
      if (!File.Exists(path)) {
        return settings;
      }
      try {
        JsonValue file = JsonReader.Parse(File.ReadAllText(path, Encoding.UTF8));
        if (file.Kind != JsonKind.Object) {
          throw new FormatException("it is not a JSON object");
        }
        foreach (KeyValuePair<string, JsonValue> member in file.Members) {
          if (member.Key == "port") {
            long port;
            if (!member.Value.TryGetInt64(out port) || port < 0 || port > 65535) {
              throw new FormatException("\"port\" must be a whole number from 0 to 65535");
            }
            settings.Port = (int)port;
          } else if (member.Key == "disabledCommands") {
            List<string> names = new List<string>();
            if (member.Value.Kind != JsonKind.Array) {
              throw new FormatException("\"disabledCommands\" must be an array of names");
            }
            foreach (JsonValue name in member.Value.Items) {
              if (name.Kind != JsonKind.String) {
                throw new FormatException("\"disabledCommands\" must be an array of names");
              }
              names.Add(name.Text);
            }
            settings.DisabledCommands = names;
          } else {
            throw new FormatException("unknown setting \"" + member.Key + "\"");
          }
        }
      } catch (Exception e) {
        UnityEngine.Debug.LogWarning("Quorvane: ignoring the settings in " + path + ": " + e.Message);
        settings = new QuorvaneSettings();
        settings.DisabledCommands = new string[0];
      }
      return settings;
    }
  }

  // Deferred results waiting for completion, and their ids kept across a script reload in the
  // editor's session-scoped storage, so that the next domain can answer them.
  internal static class InFlight {
    sealed class Entry {
      public ulong Id;
      public CommandInfo Command;
      public Deferred Result;
      public long DeadlineTicks;
    }

    const string Key = "Quorvane.InFlight";
    public const string InterruptedMessage = "interrupted by a script reload";

    static readonly List<Entry> s_entries = new List<Entry>();

    // Commands that know how to wait on in a new domain: a tag saved with the id, and what makes
    // the new domain's deferred result. Entering play mode usually reloads scripts, and its
    // command should answer once the editor plays, not be interrupted by the reload it caused.
    static readonly Dictionary<string, Func<Deferred>> s_resumers =
        new Dictionary<string, Func<Deferred>>(StringComparer.Ordinal);
    static readonly Dictionary<Deferred, string> s_tags = new Dictionary<Deferred, string>();

    internal static void Resumable(Deferred result, string tag) {
      s_tags[result] = tag;
    }

    internal static void AddResumer(string tag, Func<Deferred> make) {
      s_resumers[tag] = make;
    }

    public static void Add(ulong id, CommandInfo command, Deferred result) {
      int timeoutMs = result.TimeoutMs ?? command.TimeoutMs;
      s_entries.Add(new Entry {
        Id = id, Command = command, Result = result,
        DeadlineTicks = DateTime.UtcNow.Ticks + Math.Max(1, timeoutMs) * TimeSpan.TicksPerMillisecond
      });
      Save();
      // One that completed at once goes out in this same update.
      Tick();
    }

    public static void Tick() {
      if (s_entries.Count == 0) {
        return;
      }
      long now = DateTime.UtcNow.Ticks;
      bool changed = false;
      for (int i = 0; i < s_entries.Count; i++) {
        Entry entry = s_entries[i];
        string response = Answer(entry, now);
        if (response == null) {
          continue;
        }
        s_entries.RemoveAt(i--);
        s_tags.Remove(entry.Result);
        changed = true;
        QuorvaneBridge.Respond(entry.Id, response);
      }
      if (changed) {
        Save();
      }
    }

    // The answer to send now, or null while the result is still pending.
    static string Answer(Entry entry, long now) {
      try {
        object data;
        Exception failure;
        if (entry.Result.Poll(out data, out failure)) {
          return failure != null ? Answers.Failure(entry.Command, failure)
                                 : Answers.Success(entry.Command, data);
        }
        if (now < entry.DeadlineTicks) {
          return null;
        }
        string detail = entry.Result.DescribeTimeout != null ? entry.Result.DescribeTimeout() : null;
        entry.Result.Abandon();
        long limitMs = entry.Result.TimeoutMs ?? entry.Command.TimeoutMs;
        return Answers.Error(CommandCodes.Timeout,
                             detail ?? entry.Command.Name + ": no result within " +
                                           limitMs.ToString(CultureInfo.InvariantCulture) + " ms");
      } catch (Exception e) {
        return Answers.Failure(entry.Command, e);
      }
    }

    // id,deadline ticks,tag;... written whenever the set changes and before a reload.
    public static void Save() {
      if (s_entries.Count == 0) {
        SessionState.EraseString(Key);
        return;
      }
      StringBuilder saved = new StringBuilder();
      foreach (Entry entry in s_entries) {
        string tag;
        s_tags.TryGetValue(entry.Result, out tag);
        if (saved.Length > 0) {
          saved.Append(';');
        }
        saved.Append(entry.Id.ToString(CultureInfo.InvariantCulture)).Append(',')
            .Append(entry.DeadlineTicks.ToString(CultureInfo.InvariantCulture)).Append(',')
            .Append(Uri.EscapeDataString(entry.Command.Name)).Append(',')
            .Append(Uri.EscapeDataString(tag ?? ""));
      }
      SessionState.SetString(Key, saved.ToString());
    }

    public static void Clear() {
      s_entries.Clear();
      s_tags.Clear();
      SessionState.EraseString(Key);
    }

    // In a new domain: every id the old one left unanswered.
    public static void TakeOverFromLastDomain() {
      string saved = SessionState.GetString(Key, "");
      SessionState.EraseString(Key);
      foreach (string item in saved.Split(new[] { ';' }, StringSplitOptions.RemoveEmptyEntries)) {
        string[] parts = item.Split(',');
        ulong id;
        long deadline;
        if (parts.Length != 4 ||
            !ulong.TryParse(parts[0], NumberStyles.None, CultureInfo.InvariantCulture, out id) ||
            !long.TryParse(parts[1], NumberStyles.Integer, CultureInfo.InvariantCulture, out deadline)) {
          continue;
        }
        string name = Uri.UnescapeDataString(parts[2]);
        string tag = Uri.UnescapeDataString(parts[3]);
        Func<Deferred> resume;
        CommandInfo command = QuorvaneCommands.Find(name);
        if (tag.Length > 0 && command != null && s_resumers.TryGetValue(tag, out resume)) {
          Deferred result;
          try {
            result = resume();
          } catch (Exception e) {
            QuorvaneBridge.Respond(id, Answers.Failure(command, e));
            continue;
          }
          Resumable(result, tag);
          s_entries.Add(new Entry { Id = id, Command = command, Result = result, DeadlineTicks = deadline });
          continue;
        }
        QuorvaneBridge.Respond(id, Answers.Error(CommandCodes.Interrupted,
                                                 (name.Length > 0 ? name + ": " : "") +
                                                     InterruptedMessage));
      }
      Save();
    }
  }
}
