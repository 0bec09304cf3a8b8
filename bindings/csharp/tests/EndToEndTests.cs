// The editor package end to end: this program plays the editor (stand-ins of EditorStandIns.cs,
// each script domain an AppDomain) running the package's real scripts on the real library, and
// end_to_end.py, a tool written with the Python client, drives it over TCP: the built-ins, the
// project's commands below with every kind of parameter, bad parameters, deferred results, a
// time-out, script reloads (one interrupting a command, one caused by entering play mode, one by a
// refresh that compiles) and the project's old-style CommandHandler.
//
//   mono QuorvaneEndToEndTests.exe PYTHON CLIENT_DIR SCRIPT
//
// The program's exit status is the tool's. Domains are left loaded after their reload, as in
// EditorHostTests.cs, because Mono cannot unload one that the library's threads have called into.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.CompilerServices;
using System.Threading;
using Quorvane;
using UnityEditor;
using UnityEngine;

namespace Quorvane.Tests {
  public enum Mood { Calm, Angry }

  // Like the engine's vectors: fields, and derived properties that are not written.
  public struct Point {
    public float x;
    public float y;

    public float magnitude {
      get { return (float)Math.Sqrt(x * x + y * y); }
    }

    public Point normalized {
      get { return new Point { x = x / magnitude, y = y / magnitude }; }
    }
  }

  public sealed class TypesEcho {
    public string text;
    public bool flag;
    public sbyte i8;
    public byte u8;
    public short i16;
    public ushort u16;
    public int i32;
    public uint u32;
    public long i64;
    public ulong u64;
    public float f32;
    public double f64;
    public Mood mood;
    public int[] numbers;
    public List<string> words;
    public List<Mood> moods;
    public int? maybe;
    public Mood? maybeMood;
    public JsonValue raw;
    public int count;
    public string label;
    public string Domain { get { return AppDomain.CurrentDomain.FriendlyName; } }
  }

  public sealed class Shapes {
    public Dictionary<string, int> counts;
    public List<Point> points;
    public Point origin;
    public JsonValue raw;
    public string nothing;
  }

  // The project's own commands, as a project writes them.
  static class ProjectCommands {
    [QuorvaneCommand("test_types", "Echoes a parameter of every kind")]
    static TypesEcho Types(
        [QuorvaneParam("Any text")] string text, bool flag, sbyte i8, byte u8, short i16, ushort u16,
        int i32, uint u32, long i64, ulong u64, float f32, double f64, Mood mood, int[] numbers,
        List<string> words, List<Mood> moods, int? maybe, Mood? maybeMood, JsonValue raw,
        [QuorvaneParam("How many")] int count = 1, string label = "none") {
      return new TypesEcho {
        text = text, flag = flag, i8 = i8, u8 = u8, i16 = i16, u16 = u16, i32 = i32, u32 = u32,
        i64 = i64, u64 = u64, f32 = f32, f64 = f64, mood = mood, numbers = numbers, words = words,
        moods = moods, maybe = maybe, maybeMood = maybeMood, raw = raw, count = count, label = label,
      };
    }

    [QuorvaneCommand("test_shapes", "Returns a value of every shape a result may have")]
    static Shapes ShapesOf() {
      return new Shapes {
        counts = new Dictionary<string, int> { { "a", 1 }, { "b", 2 } },
        points = new List<Point> { new Point { x = 1, y = 2 }, new Point { x = 0.5f, y = -3 } },
        origin = new Point(),
        raw = JsonReader.Parse("{\"big\":123456789012345678901234567890}"),
        nothing = null,
      };
    }

    [QuorvaneCommand("test_throw")]
    static void Throw() {
      throw new InvalidOperationException("the enemy is missing");
    }

    [QuorvaneCommand("test_log", "Logs a message to the console")]
    static void Log(string message, ConsoleEntryType type = ConsoleEntryType.log) {
      switch (type) {
        case ConsoleEntryType.warning:
          UnityEngine.Debug.LogWarning(message);
          break;
        case ConsoleEntryType.error:
          UnityEngine.Debug.LogError(message);
          break;
        default:
          UnityEngine.Debug.Log(message);
          break;
      }
    }

    // Completes after some editor updates.
    [QuorvaneCommand("test_later")]
    static Deferred<int> Later(int updates) {
      int seen = 0;
      return Deferred.When(() => ++seen > updates, () => seen);
    }

    [QuorvaneCommand("test_never", TimeoutMs = 120000)]
    static Deferred Never() {
      return new Deferred();
    }

    static int s_abandoned;

    [QuorvaneCommand("test_timeout", TimeoutMs = 300)]
    static Deferred TimesOut() {
      Deferred never = new Deferred();
      never.Abandoned += () => s_abandoned++;
      return never;
    }

    [QuorvaneCommand("test_abandoned", "How many timed-out results were told so")]
    static int Abandoned() {
      return s_abandoned;
    }

    // Fails from another thread, as a result waiting on a job would.
    [QuorvaneCommand("test_fail_later")]
    static Deferred<int> FailLater() {
      Deferred<int> result = new Deferred<int>();
      ThreadPool.QueueUserWorkItem(_ => result.Fail(new TimeoutException("the job gave up")));
      return result;
    }

    [QuorvaneCommand("test_busy")]
    static void Busy() {
      throw new CommandException("busy", "test_busy: the editor is busy baking");
    }

    public sealed class Loop {
      public Loop next;
    }

    [QuorvaneCommand("test_cycle")]
    static Loop Cycle() {
      Loop loop = new Loop();
      loop.next = loop;
      return loop;
    }

    // Asks the editor played by Main for a script reload after this update.
    [QuorvaneCommand("test_reload")]
    static void Reload() {
      StandInProcess.SetBool("reloadRequest", true);
    }

    [QuorvaneCommand("test_compile_on_refresh")]
    static void CompileOnRefresh() {
      StandInEditor.CompileOnNextRefresh = true;
    }

    [QuorvaneCommand("test_handler", "Installs or removes the old-style command handler")]
    static void Handler(bool installed) {
      QuorvaneEditorHost.CommandHandler = installed ? LegacyCommands.Handle : (Func<string, string>)null;
    }

    // Commands registered and removed from code, as a project does for commands it makes up at
    // run time; the answer is what the registry said to an unusable signature.
    [QuorvaneCommand("test_register")]
    static string Register(bool add) {
      if (!add) {
        return QuorvaneCommands.Unregister("dynamic_add") ? "removed" : "absent";
      }
      QuorvaneCommands.Register("dynamic_add", "Adds two numbers", new Func<int, int, long>((a, b) => (long)a + b),
                                timeoutMs: 5000);
      try {
        QuorvaneCommands.Register("dynamic_bad", "", new Func<object, int>(o => 0));
        return "an object parameter was accepted";
      } catch (ArgumentException e) {
        return e.Message;
      }
    }

    // The deferred commands that a reload would interrupt, as the host keeps them.
    [QuorvaneCommand("test_in_flight")]
    static string InFlightIds() {
      return SessionState.GetString("Quorvane.InFlight", "");
    }

    [QuorvaneCommand("test_menu_items_run")]
    static string[] MenuItemsRun() {
      return StandInEditor.RanMenuItems();
    }
  }

  // A project written against the CommandHandler of old: it parses commands by hand.
  [InitializeOnLoad]
  static class LegacyCommands {
    static LegacyCommands() {
      QuorvaneEditorHost.CommandHandler = Handle;
    }

    public static string Handle(string command) {
      if (command.Contains("\"legacy_echo\"")) {
        return "{\"success\":true,\"message\":\"legacy\",\"data\":" + command + "}";
      }
      if (command.Contains("\"legacy_string\"")) {
        return "\"done\"";
      }
      if (command.Contains("\"legacy_array\"")) {
        return "[1,2,3]";
      }
      if (command.Contains("\"legacy_throw\"")) {
        throw new ArgumentException("legacy handler broke");
      }
      return "{\"success\":false,\"error\":\"the legacy handler does not know it\"}";
    }
  }

  public sealed class ScriptDomain : MarshalByRefObject {
    public static ScriptDomain Create(string name, string dataPath) {
      AppDomain domain = AppDomain.CreateDomain(name);
      ScriptDomain scripts = (ScriptDomain)domain.CreateInstanceAndUnwrap(
          typeof(ScriptDomain).Assembly.FullName, typeof(ScriptDomain).FullName);
      scripts.Load(dataPath);
      return scripts;
    }

    void Load(string dataPath) {
      Application.dataPath = dataPath;
      foreach (Type type in typeof(ScriptDomain).Assembly.GetTypes()) {
        if (type.IsDefined(typeof(InitializeOnLoadAttribute), false)) {
          RuntimeHelpers.RunClassConstructor(type.TypeHandle);
        }
      }
    }

    public int Port {
      get { return QuorvaneEditorHost.Port; }
    }

    public void Update() {
      EditorApplication.RaiseUpdate();
    }

    public void BeforeReload() {
      AssemblyReloadEvents.RaiseBeforeAssemblyReload();
    }

    public void BeginPlayModeChange() {
      StandInEditor.BeginPlayModeChange();
    }

    public void FinishPlayModeChange() {
      StandInEditor.FinishPlayModeChange();
    }

    public void Quit() {
      EditorApplication.RaiseQuitting();
    }
  }

  static class EndToEndTests {
    static int Main(string[] args) {
      if (args.Length != 3) {
        Console.Error.WriteLine("usage: QuorvaneEndToEndTests.exe PYTHON CLIENT_DIR SCRIPT");
        return 2;
      }
      using (ScratchFolder scratch = new ScratchFolder("qrv-cs-e2e-")) {
        string root = Path.Combine(scratch.Path, "Game");
        string dataPath = Path.Combine(root, "Assets");
        MakeProject(root);
        // A port that was free a moment ago, fixed in the project's settings. Another program on
        // the machine may take it in between; then the start fails, and the next domain tries
        // another one.
        int fixedPort = 0;
        ScriptDomain scripts = null;
        for (int attempt = 1; attempt <= 3 && (scripts == null || scripts.Port != fixedPort); attempt++) {
          fixedPort = FreePort();
          File.WriteAllText(Path.Combine(root, QuorvaneEditorHost.SettingsFile),
                            "{\"port\": " + fixedPort + "}");
          scripts = ScriptDomain.Create("domain-" + attempt, dataPath);
        }
        if (scripts.Port != fixedPort) {
          Console.WriteLine("FAIL the bridge runs on " + scripts.Port + ", not the project's port " + fixedPort);
          return 1;
        }
        ProcessStartInfo start = new ProcessStartInfo(args[0]) {
          Arguments = Quote(args[2]) + " " + Quote(root) + " " + fixedPort,
          UseShellExecute = false,
        };
        start.EnvironmentVariables["PYTHONPATH"] = args[1];
        using (Process tool = Process.Start(start)) {
          int reloads = 0;
          Stopwatch limit = Stopwatch.StartNew();
          // The editor's main thread: an update every couple of milliseconds, and the reloads that
          // the editor would make.
          while (!tool.HasExited) {
            if (limit.Elapsed > TimeSpan.FromSeconds(400)) {
              Console.WriteLine("FAIL the tool did not finish within 400 s");
              tool.Kill();
              return 1;
            }
            scripts.Update();
            string play = StandInEditor.PlayModeRequest;
            if (play == "enter") {
              // Entering play mode reloads the scripts, as the editor does by default.
              scripts.BeginPlayModeChange();
              scripts = Reload(scripts, dataPath, ++reloads);
              scripts.FinishPlayModeChange();
            } else if (play == "exit") {
              scripts.BeginPlayModeChange();
              scripts.FinishPlayModeChange();
            } else if (StandInProcess.GetBool("reloadRequest")) {
              StandInProcess.SetBool("reloadRequest", false);
              scripts = Reload(scripts, dataPath, ++reloads);
            } else if (StandInEditor.Compiling) {
              // The compile that a refresh started ends in a reload a little later.
              Thread.Sleep(50);
              StandInEditor.Compiling = false;
              scripts = Reload(scripts, dataPath, ++reloads);
            }
            Thread.Sleep(2);
          }
          tool.WaitForExit();
          scripts.Quit();
          Console.WriteLine("the tool exited with " + tool.ExitCode + " after " + reloads + " script reloads");
          return tool.ExitCode;
        }
      }
    }

    static ScriptDomain Reload(ScriptDomain old, string dataPath, int number) {
      old.BeforeReload();
      Thread.Sleep(20);
      return ScriptDomain.Create("reload-" + number, dataPath);
    }

    static void MakeProject(string root) {
      string[] files = { "Assets/Art/Hero.png", "Assets/Art/Sky.png", "Assets/Prefabs/Enemy.prefab",
                         "Assets/Materials/Red.mat", "Assets/Scripts/Enemy.cs" };
      foreach (string file in files) {
        string path = Path.Combine(root, file);
        Directory.CreateDirectory(Path.GetDirectoryName(path));
        File.WriteAllText(path, "stand-in asset");
      }
      Directory.CreateDirectory(Path.Combine(root, "Library"));
      Directory.CreateDirectory(Path.Combine(root, "ProjectSettings"));
    }

    static int FreePort() {
      TcpListener probe = new TcpListener(IPAddress.Loopback, 0);
      probe.Start();
      int port = ((IPEndPoint)probe.LocalEndpoint).Port;
      probe.Stop();
      return port;
    }

    static string Quote(string text) {
      return "\"" + text.Replace("\\", "\\\\").Replace("\"", "\\\"") + "\"";
    }
  }
}
