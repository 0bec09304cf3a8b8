// The editor's command vocabulary: named commands declared as static methods with an attribute,
//
//   [QuorvaneCommand("spawn_enemy", "Spawns an enemy at a position")]
//   static EnemyInfo Spawn(string prefab, float x, float y, int count = 1) { ... }
//
// found by reflection once per script load (only in assemblies that reference this one), or
// registered from code. A command's "params" object is bound to the method's parameters by name,
// its return value becomes the answer's "data", and list_commands describes every command with a
// JSON Schema generated from its signature. Everything here runs on the editor's main thread.
using System;
using System.Collections;
using System.Collections.Generic;
using System.Globalization;
using System.Reflection;
using System.Text;

namespace Quorvane {
  // Marks a static method as a command. Its parameters become the command's "params".
  [AttributeUsage(AttributeTargets.Method, AllowMultiple = false)]
  public sealed class QuorvaneCommandAttribute : Attribute {
    public QuorvaneCommandAttribute(string name) : this(name, "") {}

    public QuorvaneCommandAttribute(string name, string description) {
      Name = name;
      Description = description ?? "";
      TimeoutMs = QuorvaneCommands.DefaultTimeoutMs;
    }

    public string Name { get; private set; }
    public string Description { get; private set; }

    // How long a deferred result may take before the tool is answered "timeout".
    public int TimeoutMs { get; set; }
  }

  // Describes a parameter in list_commands.
  [AttributeUsage(AttributeTargets.Parameter, AllowMultiple = false)]
  public sealed class QuorvaneParamAttribute : Attribute {
    public QuorvaneParamAttribute(string description) {
      Description = description ?? "";
    }

    public string Description { get; private set; }
  }

  // Thrown by a command to answer with a particular error code ("invalid_params", "not_found", or a
  // code of the project's own) rather than "failed".
  public sealed class CommandException : Exception {
    public CommandException(string code, string message) : base(message) {
      Code = string.IsNullOrEmpty(code) ? CommandCodes.Failed : code;
    }

    public string Code { get; private set; }
  }

  public static class CommandCodes {
    public const string UnknownCommand = "unknown_command";
    public const string InvalidParams = "invalid_params";
    public const string Failed = "failed";
    public const string Timeout = "timeout";
    public const string Interrupted = "interrupted";
    public const string NotFound = "not_found";
  }

  // A result that completes on a later editor update. Either the command completes it (Complete or
  // Fail, from the main thread or any other), or it gives a condition that is checked once per
  // update and a function that makes the result once the condition holds. The answer goes out on
  // the update after completion; one that does not complete in the command's time limit is
  // answered "timeout", and a script reload in between answers it "interrupted".
  public class Deferred {
    readonly object gate = new object();
    readonly Func<bool> condition;
    readonly Func<object> result;
    bool completed;
    object value;
    Exception error;

    public Deferred() {}

    protected Deferred(Func<bool> condition, Func<object> result) {
      if (condition == null) {
        throw new ArgumentNullException("condition");
      }
      this.condition = condition;
      this.result = result;
    }

    // Completes with data null once condition() is true.
    public static Deferred When(Func<bool> condition) {
      return new Deferred(condition, null);
    }

    public static Deferred<T> When<T>(Func<bool> condition, Func<T> result) {
      return new Deferred<T>(condition, result);
    }

    public static Deferred<T> FromResult<T>(T value) {
      Deferred<T> done = new Deferred<T>();
      done.Complete(value);
      return done;
    }

    // A time limit for this one result, in place of the command's.
    public int? TimeoutMs { get; set; }

    // Checked after the time limit passed: when it returns a text, the answer is that text with
    // the code "timeout" in place of the generic one.
    public Func<string> DescribeTimeout { get; set; }

    // Called when the result will never be delivered (time-out), so the command can undo or stop.
    public event Action Abandoned;

    // The first Complete or Fail wins; later ones are ignored.
    public void Complete(object data) {
      lock (gate) {
        if (!completed) {
          completed = true;
          value = data;
        }
      }
    }

    public void Fail(Exception failure) {
      if (failure == null) {
        throw new ArgumentNullException("failure");
      }
      lock (gate) {
        if (!completed) {
          completed = true;
          error = failure;
        }
      }
    }

    public bool IsCompleted {
      get {
        lock (gate) {
          return completed;
        }
      }
    }

    // On the main thread, once per update. True when there is an answer to send.
    internal bool Poll(out object data, out Exception failure) {
      if (condition != null && !IsCompleted) {
        try {
          if (condition()) {
            Complete(result != null ? result() : null);
          }
        } catch (Exception e) {
          Fail(e);
        }
      }
      lock (gate) {
        data = value;
        failure = error;
        return completed;
      }
    }

    internal void Abandon() {
      Action handlers = Abandoned;
      if (handlers != null) {
        handlers();
      }
    }
  }

  public sealed class Deferred<T> : Deferred {
    public Deferred() {}

    internal Deferred(Func<bool> condition, Func<T> result)
        : base(condition, result == null ? (Func<object>)null : () => result()) {}

    public void Complete(T data) {
      base.Complete(data);
    }
  }

  // One registered command.
  public sealed class CommandInfo {
    internal CommandInfo(string name, string description, MethodInfo method, object target,
                         int timeoutMs, bool builtin) {
      Name = name;
      Description = description ?? "";
      Method = method;
      Target = target;
      TimeoutMs = timeoutMs;
      Builtin = builtin;
      Parameters = method.GetParameters();
    }

    public string Name { get; private set; }
    public string Description { get; private set; }
    public MethodInfo Method { get; private set; }
    public int TimeoutMs { get; private set; }
    public bool Builtin { get; private set; }
    internal object Target { get; private set; }
    internal ParameterInfo[] Parameters { get; private set; }
  }

  public static class QuorvaneCommands {
    public const int DefaultTimeoutMs = 30000;
    public const string ListCommandsName = "list_commands";

    // The answer to a command: a response to send now, or a deferred result to wait for.
    internal struct Outcome {
      public string Response;
      public Deferred Pending;
      public CommandInfo Command;
    }

    // How deep a command that is too deep for the registry is read to find its "type".
    const int RoutingMaxDepth = 512;

    static readonly Dictionary<string, CommandInfo> s_commands =
        new Dictionary<string, CommandInfo>(StringComparer.Ordinal);
    static bool s_scanned;

    // Registers method (static, or an instance method of target) under name, replacing any
    // command of that name. Throws ArgumentException when a parameter cannot be bound, so a
    // mistake shows when the command is registered, not when a tool first calls it.
    public static CommandInfo Register(string name, string description, MethodInfo method,
                                       object target = null, int timeoutMs = DefaultTimeoutMs) {
      return Add(name, description, method, target, timeoutMs, false);
    }

    public static CommandInfo Register(string name, string description, Delegate handler,
                                       int timeoutMs = DefaultTimeoutMs) {
      if (handler == null) {
        throw new ArgumentNullException("handler");
      }
      return Add(name, description, handler.Method, handler.Target, timeoutMs, false);
    }

    internal static CommandInfo RegisterBuiltin(string name, string description, Delegate handler,
                                                int timeoutMs = DefaultTimeoutMs) {
      return Add(name, description, handler.Method, handler.Target, timeoutMs, true);
    }

    // True when there was such a command. Built-ins may be removed too.
    public static bool Unregister(string name) {
      EnsureScanned();
      return name != null && s_commands.Remove(name);
    }

    public static bool IsRegistered(string name) {
      EnsureScanned();
      return name != null && s_commands.ContainsKey(name);
    }

    public static CommandInfo Find(string name) {
      EnsureScanned();
      CommandInfo command;
      return name != null && s_commands.TryGetValue(name, out command) ? command : null;
    }

    public static IList<CommandInfo> All() {
      EnsureScanned();
      List<CommandInfo> all = new List<CommandInfo>(s_commands.Values);
      all.Sort((a, b) => string.CompareOrdinal(a.Name, b.Name));
      return all;
    }

    static CommandInfo Add(string name, string description, MethodInfo method, object target,
                           int timeoutMs, bool builtin) {
      if (method == null) {
        throw new ArgumentNullException("method");
      }
      if (!method.IsStatic && target == null) {
        throw new ArgumentException(name + ": an instance method needs its target", "target");
      }
      Validate(name, method, timeoutMs);
      // Scan first, so that a command registered from code before the scan is not replaced by it.
      EnsureScanned();
      CommandInfo existing;
      // A project's command of a built-in's name is the project's choice: it stays.
      if (builtin && s_commands.TryGetValue(name, out existing) && !existing.Builtin) {
        return existing;
      }
      CommandInfo command = new CommandInfo(name, description, method, target, timeoutMs, builtin);
      s_commands[name] = command;
      return command;
    }

    // Throws ArgumentException, naming the command, for what no tool could call.
    static void Validate(string name, MethodInfo method, int timeoutMs) {
      if (string.IsNullOrEmpty(name)) {
        throw new ArgumentException("a command needs a name", "name");
      }
      if (timeoutMs <= 0) {
        throw new ArgumentException(name + ": the time limit must be positive", "timeoutMs");
      }
      if (method.ContainsGenericParameters) {
        throw new ArgumentException(name + ": a generic method, or one of a generic class, " +
                                    "cannot be called without its type arguments");
      }
      foreach (ParameterInfo parameter in method.GetParameters()) {
        if (parameter.ParameterType.IsByRef) {
          throw new ArgumentException(name + ": parameter \"" + parameter.Name +
                                      "\" is passed by reference, which a command cannot be");
        }
        if (!ParamBinder.CanBind(parameter.ParameterType)) {
          throw new ArgumentException(name + ": parameter \"" + parameter.Name + "\" has type " +
                                      parameter.ParameterType.Name +
                                      ", which a command cannot take; use JsonValue for it");
        }
      }
    }

    // Once per script domain: the attribute's methods in every assembly that can see the attribute,
    // i.e. this one and those that reference it. Other assemblies (the editor's, the engine's, the
    // system's) are not opened, which keeps the scan to the project's own code.
    internal static void EnsureScanned() {
      if (s_scanned) {
        return;
      }
      s_scanned = true;
      Assembly binding = typeof(QuorvaneCommandAttribute).Assembly;
      string bindingName = binding.GetName().Name;
      foreach (Assembly assembly in AppDomain.CurrentDomain.GetAssemblies()) {
        if (assembly != binding && !References(assembly, bindingName)) {
          continue;
        }
        Type[] types;
        try {
          types = assembly.GetTypes();
        } catch (ReflectionTypeLoadException e) {
          types = e.Types;
        }
        foreach (Type type in types) {
          if (type == null) {
            continue;
          }
          foreach (MethodInfo method in type.GetMethods(BindingFlags.Static | BindingFlags.Public |
                                                        BindingFlags.NonPublic |
                                                        BindingFlags.DeclaredOnly)) {
            QuorvaneCommandAttribute declared = (QuorvaneCommandAttribute)Attribute.GetCustomAttribute(
                method, typeof(QuorvaneCommandAttribute));
            if (declared == null) {
              continue;
            }
            try {
              Validate(declared.Name, method, declared.TimeoutMs);
              if (s_commands.ContainsKey(declared.Name)) {
                UnityEngine.Debug.LogWarning("Quorvane: the command \"" + declared.Name +
                                             "\" of " + type.FullName + "." + method.Name +
                                             " replaces another one of that name");
              }
              s_commands[declared.Name] = new CommandInfo(declared.Name, declared.Description,
                                                          method, null, declared.TimeoutMs, false);
            } catch (ArgumentException e) {
              UnityEngine.Debug.LogWarning("Quorvane: " + type.FullName + "." + method.Name +
                                           " is not a command: " + e.Message);
            }
          }
        }
      }
    }

    static bool References(Assembly assembly, string name) {
      try {
        foreach (AssemblyName reference in assembly.GetReferencedAssemblies()) {
          if (reference.Name == name) {
            return true;
          }
        }
      } catch (Exception) {
        // A dynamic or broken assembly: it has no commands we could call anyway.
      }
      return false;
    }

    // Runs one command's text. fallback, when set, gets every command the registry does not know
    // (and text that is not a JSON object) as it came, as the project's CommandHandler always did.
    // Never throws.
    internal static Outcome Run(string text, Func<string, string> fallback) {
      Outcome outcome = new Outcome();
      try {
        EnsureScanned();
        JsonValue command;
        string error;
        if (!JsonReader.TryParse(text, out command, out error)) {
          // Too deep for a command of ours, but perhaps one for the project's handler, which
          // never had a limit: only a deeper look can tell whose it is.
          JsonValue deeper = null;
          string ignored;
          bool ours = error.StartsWith(JsonReader.TooDeep, StringComparison.Ordinal) &&
                      JsonReader.TryParse(text, RoutingMaxDepth, out deeper, out ignored) &&
                      deeper.Kind == JsonKind.Object && deeper["type"] != null &&
                      deeper["type"].Kind == JsonKind.String &&
                      s_commands.ContainsKey(deeper["type"].Text);
          if (ours) {
            outcome.Response = Answers.Error(CommandCodes.InvalidParams,
                                             deeper["type"].Text + ": the command is " + error);
            return outcome;
          }
          outcome.Response = Fallback(text, fallback) ??
                             Answers.Error(CommandCodes.InvalidParams,
                                           "the command is not valid JSON: " + error);
          return outcome;
        }
        JsonValue type = command.Kind == JsonKind.Object ? command["type"] : null;
        if (type == null || type.Kind != JsonKind.String) {
          outcome.Response = Fallback(text, fallback) ??
                             Answers.Error(CommandCodes.InvalidParams,
                                           "a command is a JSON object with a string \"type\"");
          return outcome;
        }
        CommandInfo info;
        if (!s_commands.TryGetValue(type.Text, out info)) {
          outcome.Response = Fallback(text, fallback) ?? Answers.Error(CommandCodes.UnknownCommand,
                                           "unknown command: " + type.Text +
                                               " (list_commands lists the known ones)");
          return outcome;
        }
        outcome.Command = info;
        object[] arguments;
        try {
          arguments = ParamBinder.Bind(info, command["params"]);
        } catch (CommandException e) {
          outcome.Response = Answers.Error(e.Code, e.Message);
          return outcome;
        }
        object returned;
        try {
          returned = info.Method.Invoke(info.Target, arguments);
        } catch (TargetInvocationException e) {
          outcome.Response = Answers.Failure(info, e.InnerException ?? e);
          return outcome;
        }
        Deferred pending = returned as Deferred;
        if (pending != null) {
          outcome.Pending = pending;
          return outcome;
        }
        outcome.Response = Answers.Success(info, returned);
      } catch (Exception e) {
        // Whatever went wrong (a fallback that threw, a result that could not be written), the
        // tool is answered and the poller carries on.
        outcome.Response = Answers.Failure(outcome.Command, e);
      }
      return outcome;
    }

    // The fallback's answer, or null when there is no fallback or it has none.
    static string Fallback(string text, Func<string, string> fallback) {
      return fallback != null ? fallback(text) : null;
    }

    internal static void RegisterListCommands() {
      RegisterBuiltin(ListCommandsName,
                      "Lists the commands the editor understands, with a JSON Schema of each " +
                          "command's parameters and of its result",
                      new Func<JsonValue>(ListCommands));
    }

    static JsonValue ListCommands() {
      JsonValue commands = JsonValue.NewArray();
      foreach (CommandInfo command in All()) {
        commands.Add(Describe(command));
      }
      return JsonValue.NewObject().Set("commands", commands);
    }

    internal static JsonValue Describe(CommandInfo command) {
      JsonValue described = JsonValue.NewObject()
                                .Set("name", JsonValue.From(command.Name))
                                .Set("description", JsonValue.From(command.Description))
                                .Set("params", Schemas.ForParameters(command.Parameters));
      JsonValue result = Schemas.ForResult(command.Method.ReturnType);
      if (result != null) {
        described.Set("result", result);
      }
      return described.Set("timeoutMs", JsonValue.From(command.TimeoutMs))
          .Set("builtin", JsonValue.From(command.Builtin));
    }
  }

  // The answers a tool receives.
  internal static class Answers {
    public static string Success(CommandInfo command, object data) {
      JsonValue answer = JsonValue.NewObject()
                             .Set("success", JsonValue.True)
                             .Set("message", JsonValue.From(command.Name))
                             .Set("data", Results.ToJson(data));
      // list_commands' count is the one thing a person reads first.
      if (command.Builtin && command.Name == QuorvaneCommands.ListCommandsName) {
        JsonValue commands = answer["data"]["commands"];
        answer.Set("message", JsonValue.From(commands.Count.ToString(CultureInfo.InvariantCulture) +
                                             " commands"));
      }
      return JsonWriter.Write(answer);
    }

    public static string Error(string code, string message) {
      return JsonWriter.Write(JsonValue.NewObject()
                                  .Set("success", JsonValue.False)
                                  .Set("error", JsonValue.From(message))
                                  .Set("code", JsonValue.From(code)));
    }

    // A command that threw: the tool gets the type and message, the console the stack trace.
    public static string Failure(CommandInfo command, Exception error) {
      CommandException chosen = error as CommandException;
      if (chosen != null) {
        return Error(chosen.Code, chosen.Message);
      }
      string name = command != null ? command.Name : "command";
      // The console's entry for an exception carries its type, message and stack trace.
      UnityEngine.Debug.LogException(error);
      return Error(CommandCodes.Failed, name + ": " + error.GetType().Name + ": " + error.Message);
    }
  }

  // JSON values to the parameters of a command.
  internal static class ParamBinder {
    public static bool CanBind(Type type) {
      Type underlying = Nullable.GetUnderlyingType(type);
      if (underlying != null) {
        return CanBindScalar(underlying);
      }
      if (CanBindScalar(type) || type == typeof(JsonValue)) {
        return true;
      }
      Type element = ElementType(type);
      return element != null && element != typeof(object) && CanBind(element);
    }

    static bool CanBindScalar(Type type) {
      return type == typeof(string) || type == typeof(bool) || type == typeof(float) ||
             type == typeof(double) || type.IsEnum || IntegerRange(type) != null;
    }

    // The element type of the arrays and lists a parameter may be; null for anything else.
    internal static Type ElementType(Type type) {
      if (type.IsArray && type.GetArrayRank() == 1) {
        return type.GetElementType();
      }
      if (type.IsGenericType) {
        Type definition = type.GetGenericTypeDefinition();
        if (definition == typeof(List<>) || definition == typeof(IList<>) ||
            definition == typeof(IReadOnlyList<>) || definition == typeof(IEnumerable<>) ||
            definition == typeof(ICollection<>) || definition == typeof(IReadOnlyCollection<>)) {
          return type.GetGenericArguments()[0];
        }
      }
      return null;
    }

    // The smallest and largest value of an integer type, or null for a type that is none.
    internal static decimal[] IntegerRange(Type type) {
      if (type == typeof(sbyte)) return new decimal[] { sbyte.MinValue, sbyte.MaxValue };
      if (type == typeof(byte)) return new decimal[] { byte.MinValue, byte.MaxValue };
      if (type == typeof(short)) return new decimal[] { short.MinValue, short.MaxValue };
      if (type == typeof(ushort)) return new decimal[] { ushort.MinValue, ushort.MaxValue };
      if (type == typeof(int)) return new decimal[] { int.MinValue, int.MaxValue };
      if (type == typeof(uint)) return new decimal[] { uint.MinValue, uint.MaxValue };
      if (type == typeof(long)) return new decimal[] { long.MinValue, long.MaxValue };
      if (type == typeof(ulong)) return new decimal[] { ulong.MinValue, ulong.MaxValue };
      return null;
    }

    public static object[] Bind(CommandInfo command, JsonValue parameters) {
      ParameterInfo[] declared = command.Parameters;
      if (parameters == null || parameters.IsNull) {
        parameters = JsonValue.NewObject();
      }
      if (parameters.Kind != JsonKind.Object) {
        throw Invalid(command, "\"params\" must be a JSON object, not " + Show(parameters));
      }
      foreach (KeyValuePair<string, JsonValue> member in parameters.Members) {
        if (Array.Find(declared, p => p.Name == member.Key) == null) {
          throw Invalid(command, "unknown parameter \"" + member.Key + "\"; " + Expected(declared));
        }
      }
      object[] arguments = new object[declared.Length];
      for (int i = 0; i < declared.Length; i++) {
        ParameterInfo parameter = declared[i];
        JsonValue given = parameters[parameter.Name];
        bool optional = parameter.IsOptional;
        if (given == null || (given.IsNull && optional && !AcceptsNull(parameter.ParameterType))) {
          if (!optional) {
            throw Invalid(command, "parameter \"" + parameter.Name + "\" is required (" +
                                       Schemas.Words(parameter.ParameterType) + ")");
          }
          arguments[i] = DefaultOf(parameter);
          continue;
        }
        arguments[i] = Convert(command, parameter.Name, given, parameter.ParameterType);
      }
      return arguments;
    }

    static bool AcceptsNull(Type type) {
      return type == typeof(JsonValue) || Nullable.GetUnderlyingType(type) != null;
    }

    static object DefaultOf(ParameterInfo parameter) {
      object value = parameter.DefaultValue;
      if (value == DBNull.Value || value == Missing.Value) {
        return parameter.ParameterType.IsValueType ? Activator.CreateInstance(parameter.ParameterType)
                                                   : null;
      }
      // An enum's default comes as its underlying integer.
      if (value != null && parameter.ParameterType.IsEnum) {
        return Enum.ToObject(parameter.ParameterType, value);
      }
      return value;
    }

    static string Expected(ParameterInfo[] declared) {
      if (declared.Length == 0) {
        return "this command takes no parameters";
      }
      string[] names = Array.ConvertAll(declared, p => "\"" + p.Name + "\"");
      return "expected " + string.Join(", ", names);
    }

    static object Convert(CommandInfo command, string name, JsonValue given, Type type) {
      if (type == typeof(JsonValue)) {
        return given;
      }
      Type underlying = Nullable.GetUnderlyingType(type);
      if (underlying != null) {
        return given.IsNull ? null : Convert(command, name, given, underlying);
      }
      if (type == typeof(string)) {
        if (given.Kind != JsonKind.String) {
          throw Mismatch(command, name, type, given);
        }
        return given.Text;
      }
      if (type == typeof(bool)) {
        if (given.Kind != JsonKind.True && given.Kind != JsonKind.False) {
          throw Mismatch(command, name, type, given);
        }
        return given.AsBool;
      }
      if (type == typeof(double) || type == typeof(float)) {
        double number;
        if (!given.TryGetDouble(out number) ||
            (type == typeof(float) && Math.Abs(number) > float.MaxValue)) {
          throw Mismatch(command, name, type, given);
        }
        return type == typeof(float) ? (object)(float)number : number;
      }
      if (type.IsEnum) {
        if (given.Kind != JsonKind.String || !IsMemberName(type, given.Text)) {
          throw Mismatch(command, name, type, given);
        }
        return Enum.Parse(type, given.Text, false);
      }
      decimal[] range = IntegerRange(type);
      if (range != null) {
        decimal whole;
        if (!TryWhole(given, out whole) || whole < range[0] || whole > range[1]) {
          throw Mismatch(command, name, type, given);
        }
        return System.Convert.ChangeType(whole, type, CultureInfo.InvariantCulture);
      }
      Type element = ElementType(type);
      if (element != null) {
        if (given.Kind != JsonKind.Array) {
          throw Mismatch(command, name, type, given);
        }
        Array items = Array.CreateInstance(element, given.Count);
        for (int i = 0; i < given.Count; i++) {
          JsonValue item = given.Items[i];
          string itemName = name + "[" + i.ToString(CultureInfo.InvariantCulture) + "]";
          if (item.IsNull && !AcceptsNull(element)) {
            throw Mismatch(command, itemName, element, item);
          }
          items.SetValue(Convert(command, itemName, item, element), i);
        }
        if (type.IsArray) {
          return items;
        }
        IList list = (IList)Activator.CreateInstance(typeof(List<>).MakeGenericType(element));
        foreach (object item in items) {
          list.Add(item);
        }
        return list;
      }
      throw Mismatch(command, name, type, given);
    }

    // JSON Schema counts 3.0 and 3e2 as integers, and so do we, as long as they are whole.
    static bool TryWhole(JsonValue given, out decimal whole) {
      whole = 0;
      long signed;
      ulong unsigned;
      if (given.TryGetInt64(out signed)) {
        whole = signed;
        return true;
      }
      if (given.TryGetUInt64(out unsigned)) {
        whole = unsigned;
        return true;
      }
      if (given.Kind != JsonKind.Number) {
        return false;
      }
      try {
        whole = decimal.Parse(given.Text, NumberStyles.Float, CultureInfo.InvariantCulture);
      } catch (OverflowException) {
        return false;
      } catch (FormatException) {
        return false;
      }
      return decimal.Truncate(whole) == whole;
    }

    static bool IsMemberName(Type type, string name) {
      foreach (string member in Enum.GetNames(type)) {
        if (member == name) {
          return true;
        }
      }
      return false;
    }

    static CommandException Mismatch(CommandInfo command, string name, Type type, JsonValue given) {
      return Invalid(command, "parameter \"" + name + "\" expects " + Schemas.Words(type) +
                                  ", got " + Show(given));
    }

    static CommandException Invalid(CommandInfo command, string message) {
      return new CommandException(CommandCodes.InvalidParams, command.Name + ": " + message);
    }

    // What came, short enough for an error message.
    internal static string Show(JsonValue value) {
      string text = JsonWriter.Write(value);
      if (text.Length > 60) {
        text = text.Substring(0, 57) + "...";
      }
      switch (value.Kind) {
        case JsonKind.String:
          return "the string " + text;
        case JsonKind.Number:
          return "the number " + text;
        case JsonKind.Array:
          return "an array " + text;
        case JsonKind.Object:
          return "an object " + text;
        default:
          return text;
      }
    }
  }

  // JSON Schemas (draft 2020-12) of parameters and results.
  internal static class Schemas {
    public const string Dialect = "https://json-schema.org/draft/2020-12/schema";

    public static JsonValue ForParameters(ParameterInfo[] parameters) {
      JsonValue properties = JsonValue.NewObject();
      JsonValue required = JsonValue.NewArray();
      foreach (ParameterInfo parameter in parameters) {
        JsonValue schema = For(parameter.ParameterType, new HashSet<Type>());
        QuorvaneParamAttribute described = (QuorvaneParamAttribute)Attribute.GetCustomAttribute(
            parameter, typeof(QuorvaneParamAttribute));
        if (described != null && described.Description.Length > 0) {
          schema.Set("description", JsonValue.From(described.Description));
        }
        if (parameter.IsOptional) {
          object value = parameter.DefaultValue;
          if (value != null && value != DBNull.Value && value != Missing.Value) {
            if (parameter.ParameterType.IsEnum ||
                (Nullable.GetUnderlyingType(parameter.ParameterType) ?? typeof(void)).IsEnum) {
              Type enumType = Nullable.GetUnderlyingType(parameter.ParameterType) ?? parameter.ParameterType;
              value = Enum.ToObject(enumType, value);
            }
            schema.Set("default", Results.ToJson(value));
          } else if (value == null) {
            schema.Set("default", JsonValue.Null);
          }
        } else {
          required.Add(JsonValue.From(parameter.Name));
        }
        properties.Set(parameter.Name, schema);
      }
      JsonValue result = JsonValue.NewObject()
                             .Set("$schema", JsonValue.From(Dialect))
                             .Set("type", JsonValue.From("object"))
                             .Set("properties", properties);
      if (required.Count > 0) {
        result.Set("required", required);
      }
      return result.Set("additionalProperties", JsonValue.False);
    }

    // Null when the type says nothing about the data (JsonValue, object, untyped Deferred).
    public static JsonValue ForResult(Type type) {
      if (type == typeof(void)) {
        return JsonValue.NewObject().Set("type", JsonValue.From("null"));
      }
      if (type == typeof(Deferred)) {
        return null;
      }
      if (type.IsGenericType && type.GetGenericTypeDefinition() == typeof(Deferred<>)) {
        return ForResult(type.GetGenericArguments()[0]);
      }
      if (type == typeof(JsonValue) || type == typeof(object)) {
        return null;
      }
      JsonValue schema = For(type, new HashSet<Type>());
      return schema;
    }

    static JsonValue Typed(string type) {
      return JsonValue.NewObject().Set("type", JsonValue.From(type));
    }

    // visiting holds the classes being described, so a class that contains itself ends in {}.
    static JsonValue For(Type type, HashSet<Type> visiting) {
      if (type == typeof(JsonValue) || type == typeof(object)) {
        return JsonValue.NewObject();
      }
      Type underlying = Nullable.GetUnderlyingType(type);
      if (underlying != null) {
        JsonValue inner = For(underlying, visiting);
        JsonValue innerType = inner["type"];
        if (innerType != null && innerType.Kind == JsonKind.String) {
          inner.Set("type", JsonValue.NewArray().Add(innerType).Add(JsonValue.From("null")));
        }
        JsonValue members = inner["enum"];
        if (members != null) {
          members.Add(JsonValue.Null);
        }
        return inner;
      }
      if (type == typeof(string) || type == typeof(char) || type == typeof(DateTime) ||
          type == typeof(Guid)) {
        return Typed("string");
      }
      if (type == typeof(bool)) {
        return Typed("boolean");
      }
      if (type == typeof(float) || type == typeof(double) || type == typeof(decimal)) {
        return Typed("number");
      }
      decimal[] range = ParamBinder.IntegerRange(type);
      if (range != null) {
        return Typed("integer")
            .Set("minimum", JsonValue.NumberFromText(range[0].ToString(CultureInfo.InvariantCulture)))
            .Set("maximum", JsonValue.NumberFromText(range[1].ToString(CultureInfo.InvariantCulture)));
      }
      if (type.IsEnum) {
        JsonValue names = JsonValue.NewArray();
        foreach (string name in Enum.GetNames(type)) {
          names.Add(JsonValue.From(name));
        }
        return Typed("string").Set("enum", names);
      }
      Type value = DictionaryValueType(type);
      if (value != null) {
        return Typed("object").Set("additionalProperties", For(value, visiting));
      }
      Type element = ParamBinder.ElementType(type) ?? EnumerableElement(type);
      if (element != null) {
        return Typed("array").Set("items", For(element, visiting));
      }
      if (typeof(IEnumerable).IsAssignableFrom(type)) {
        return Typed("array");
      }
      if (typeof(Deferred).IsAssignableFrom(type) || !visiting.Add(type)) {
        return JsonValue.NewObject();
      }
      JsonValue properties = JsonValue.NewObject();
      foreach (MemberInfo member in Results.DataMembers(type)) {
        FieldInfo field = member as FieldInfo;
        Type memberType = field != null ? field.FieldType : ((PropertyInfo)member).PropertyType;
        properties.Set(member.Name, For(memberType, visiting));
      }
      visiting.Remove(type);
      return Typed("object").Set("properties", properties);
    }

    static Type EnumerableElement(Type type) {
      foreach (Type face in type.GetInterfaces()) {
        if (face.IsGenericType && face.GetGenericTypeDefinition() == typeof(IEnumerable<>)) {
          return face.GetGenericArguments()[0];
        }
      }
      return null;
    }

    internal static Type DictionaryValueType(Type type) {
      List<Type> faces = new List<Type>(type.GetInterfaces());
      if (type.IsInterface) {
        faces.Add(type);
      }
      foreach (Type face in faces) {
        if (face.IsGenericType && (face.GetGenericTypeDefinition() == typeof(IDictionary<,>) ||
                                   face.GetGenericTypeDefinition() == typeof(IReadOnlyDictionary<,>))) {
          Type[] arguments = face.GetGenericArguments();
          if (arguments[0] == typeof(string)) {
            return arguments[1];
          }
        }
      }
      return null;
    }

    // How an error message names what a parameter expects.
    public static string Words(Type type) {
      Type underlying = Nullable.GetUnderlyingType(type);
      if (underlying != null) {
        return Words(underlying) + " or null";
      }
      if (type == typeof(string)) return "a string";
      if (type == typeof(bool)) return "true or false";
      if (type == typeof(float) || type == typeof(double)) return "a number";
      if (type == typeof(JsonValue)) return "any JSON value";
      if (type.IsEnum) {
        return "one of " + string.Join(", ", Array.ConvertAll(Enum.GetNames(type), n => "\"" + n + "\""));
      }
      decimal[] range = ParamBinder.IntegerRange(type);
      if (range != null) {
        return "an integer from " + range[0].ToString(CultureInfo.InvariantCulture) + " to " +
               range[1].ToString(CultureInfo.InvariantCulture);
      }
      Type element = ParamBinder.ElementType(type);
      if (element != null) {
        return "an array of " + Plural(Words(element));
      }
      return type.Name;
    }

    // "an integer from 0 to 255" -> "integers from 0 to 255".
    static string Plural(string words) {
      string rest = words.StartsWith("an ", StringComparison.Ordinal) ? words.Substring(3)
                    : words.StartsWith("a ", StringComparison.Ordinal) ? words.Substring(2)
                    : null;
      if (rest == null) {
        return "values, each " + words;
      }
      int space = rest.IndexOf(' ');
      return space < 0 ? rest + "s" : rest.Substring(0, space) + "s" + rest.Substring(space);
    }
  }

  // Return values to JSON.
  internal static class Results {
    const int MaxDepth = 64;

    public static JsonValue ToJson(object value) {
      return ToJson(value, 0);
    }

    static JsonValue ToJson(object value, int depth) {
      if (depth > MaxDepth) {
        throw new InvalidOperationException("the result is nested deeper than " +
                                            MaxDepth.ToString(CultureInfo.InvariantCulture) +
                                            " levels (does it refer to itself?)");
      }
      if (value == null) {
        return JsonValue.Null;
      }
      JsonValue json = value as JsonValue;
      if (json != null) {
        return json;
      }
      string text = value as string;
      if (text != null) {
        return JsonValue.From(text);
      }
      Type type = value.GetType();
      if (type.IsEnum) {
        return JsonValue.From(value.ToString());
      }
      switch (Type.GetTypeCode(type)) {
        case TypeCode.Boolean:
          return JsonValue.From((bool)value);
        case TypeCode.Char:
          return JsonValue.From(value.ToString());
        case TypeCode.SByte:
        case TypeCode.Int16:
        case TypeCode.Int32:
        case TypeCode.Int64:
          return JsonValue.From(System.Convert.ToInt64(value, CultureInfo.InvariantCulture));
        case TypeCode.Byte:
        case TypeCode.UInt16:
        case TypeCode.UInt32:
        case TypeCode.UInt64:
          return JsonValue.From(System.Convert.ToUInt64(value, CultureInfo.InvariantCulture));
        case TypeCode.Single:
          return JsonValue.From((float)value);
        case TypeCode.Double:
          return JsonValue.From((double)value);
        case TypeCode.Decimal:
          return JsonValue.NumberFromText(((decimal)value).ToString(CultureInfo.InvariantCulture));
        case TypeCode.DateTime:
          return JsonValue.From(((DateTime)value).ToUniversalTime().ToString(
              "yyyy-MM-dd'T'HH:mm:ss.fff'Z'", CultureInfo.InvariantCulture));
      }
      if (value is Guid) {
        return JsonValue.From(value.ToString());
      }
      IDictionary dictionary = value as IDictionary;
      if (dictionary != null) {
        JsonValue obj = JsonValue.NewObject();
        foreach (DictionaryEntry entry in dictionary) {
          string key = entry.Key as string;
          if (key == null) {
            throw new InvalidOperationException("a dictionary in a result needs string keys, not " +
                                                entry.Key.GetType().Name);
          }
          obj.Set(key, ToJson(entry.Value, depth + 1));
        }
        return obj;
      }
      IEnumerable sequence = value as IEnumerable;
      if (sequence != null) {
        JsonValue array = JsonValue.NewArray();
        foreach (object item in sequence) {
          array.Add(ToJson(item, depth + 1));
        }
        return array;
      }
      JsonValue fields = JsonValue.NewObject();
      foreach (MemberInfo member in DataMembers(type)) {
        FieldInfo field = member as FieldInfo;
        object memberValue = field != null ? field.GetValue(value)
                                           : ((PropertyInfo)member).GetValue(value, null);
        fields.Set(member.Name, ToJson(memberValue, depth + 1));
      }
      return fields;
    }

    // What a value is written as: public instance fields, then readable public instance properties
    // without an index, each in declaration order. A struct with public fields is written by its
    // fields alone: the vectors and colours of the engine are fields plus derived properties
    // (magnitude, normalized, ...), and a property of the type's own type (normalized) would
    // otherwise go on without end. Such a property is left out of any type.
    internal static List<MemberInfo> DataMembers(Type type) {
      List<MemberInfo> members = new List<MemberInfo>();
      FieldInfo[] fields = type.GetFields(BindingFlags.Public | BindingFlags.Instance);
      Array.Sort(fields, (a, b) => a.MetadataToken.CompareTo(b.MetadataToken));
      members.AddRange(fields);
      if (type.IsValueType && fields.Length > 0) {
        return members;
      }
      PropertyInfo[] properties = type.GetProperties(BindingFlags.Public | BindingFlags.Instance);
      Array.Sort(properties, (a, b) => a.MetadataToken.CompareTo(b.MetadataToken));
      foreach (PropertyInfo property in properties) {
        if (property.CanRead && property.GetIndexParameters().Length == 0 &&
            property.GetGetMethod() != null && property.PropertyType != type) {
          members.Add(property);
        }
      }
      return members;
    }
  }
}
