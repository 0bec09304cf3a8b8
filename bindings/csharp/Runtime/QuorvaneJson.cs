// A small, strict JSON reader and writer, so that the package needs nothing the editor does not
// already have. The reader accepts exactly RFC 8259 text: no comments, no trailing commas, no
// leading zeros, no unescaped control characters, no lone surrogates (escaped or not), no
// duplicate member names. Numbers keep their literal text, so a 64-bit integer (or a longer one)
// comes out of a read-write round trip exactly as it went in. Nesting deeper than the reader's
// limit is an error, not a stack overflow.
using System;
using System.Collections.Generic;
using System.Globalization;
using System.Text;

namespace Quorvane {
  public enum JsonKind { Null, False, True, Number, String, Array, Object }

  // Bad JSON text, with the character offset where reading stopped.
  public sealed class JsonException : Exception {
    public JsonException(string message, int offset)
        : base(message + " at offset " + offset.ToString(CultureInfo.InvariantCulture)) {
      Offset = offset;
    }

    public int Offset { get; private set; }
  }

  // One JSON value. Objects keep their members in the order they were read or added; arrays and
  // objects are mutable so that answers can be built from them.
  public sealed class JsonValue {
    public static readonly JsonValue Null = new JsonValue(JsonKind.Null, null);
    public static readonly JsonValue True = new JsonValue(JsonKind.True, null);
    public static readonly JsonValue False = new JsonValue(JsonKind.False, null);

    readonly JsonKind kind;
    // A number's literal text or a string's value.
    readonly string text;
    readonly List<JsonValue> items;
    readonly List<KeyValuePair<string, JsonValue>> members;
    readonly Dictionary<string, int> index;

    JsonValue(JsonKind kind, string text) {
      this.kind = kind;
      this.text = text;
      if (kind == JsonKind.Array) {
        items = new List<JsonValue>();
      } else if (kind == JsonKind.Object) {
        members = new List<KeyValuePair<string, JsonValue>>();
        index = new Dictionary<string, int>(StringComparer.Ordinal);
      }
    }

    public JsonKind Kind {
      get { return kind; }
    }

    public static JsonValue NewArray() {
      return new JsonValue(JsonKind.Array, null);
    }

    public static JsonValue NewObject() {
      return new JsonValue(JsonKind.Object, null);
    }

    public static JsonValue From(string value) {
      return value == null ? Null : new JsonValue(JsonKind.String, value);
    }

    public static JsonValue From(bool value) {
      return value ? True : False;
    }

    public static JsonValue From(long value) {
      return new JsonValue(JsonKind.Number, value.ToString(CultureInfo.InvariantCulture));
    }

    public static JsonValue From(ulong value) {
      return new JsonValue(JsonKind.Number, value.ToString(CultureInfo.InvariantCulture));
    }

    // NaN and the infinities have no JSON form; they become null.
    public static JsonValue From(double value) {
      if (double.IsNaN(value) || double.IsInfinity(value)) {
        return Null;
      }
      // "R" is the shortest text that reads back as the same double, except on runtimes where it
      // is known to miss by one unit in the last place; G17 always reads back exactly.
      string shortest = value.ToString("R", CultureInfo.InvariantCulture);
      if (double.Parse(shortest, NumberStyles.Float, CultureInfo.InvariantCulture) != value) {
        shortest = value.ToString("G17", CultureInfo.InvariantCulture);
      }
      return new JsonValue(JsonKind.Number, shortest);
    }

    public static JsonValue From(float value) {
      if (float.IsNaN(value) || float.IsInfinity(value)) {
        return Null;
      }
      // A float's own shortest form: widening it to double first would print 0.1f as
      // 0.100000001490116.
      return new JsonValue(JsonKind.Number, value.ToString("R", CultureInfo.InvariantCulture));
    }

    // A number from its literal text, which must be a JSON number.
    public static JsonValue NumberFromText(string literal) {
      JsonValue value = JsonReader.Parse(literal);
      if (value.Kind != JsonKind.Number) {
        throw new ArgumentException("not a JSON number: " + literal, "literal");
      }
      return value;
    }

    internal static JsonValue RawNumber(string literal) {
      return new JsonValue(JsonKind.Number, literal);
    }

    public bool IsNull {
      get { return kind == JsonKind.Null; }
    }

    // A string's value, a number's literal text, null otherwise.
    public string Text {
      get { return text; }
    }

    public bool AsBool {
      get {
        if (kind != JsonKind.True && kind != JsonKind.False) {
          throw new InvalidOperationException("not a JSON boolean: " + kind);
        }
        return kind == JsonKind.True;
      }
    }

    public int Count {
      get {
        if (items != null) {
          return items.Count;
        }
        if (members != null) {
          return members.Count;
        }
        return 0;
      }
    }

    public IList<JsonValue> Items {
      get {
        if (items == null) {
          throw new InvalidOperationException("not a JSON array: " + kind);
        }
        return items;
      }
    }

    public IList<KeyValuePair<string, JsonValue>> Members {
      get {
        if (members == null) {
          throw new InvalidOperationException("not a JSON object: " + kind);
        }
        return members.AsReadOnly();
      }
    }

    internal KeyValuePair<string, JsonValue> MemberAt(int at) {
      return members[at];
    }

    // A member's value, or null (the C# null) when there is no such member or this is no object.
    public JsonValue this[string name] {
      get {
        int at;
        if (index != null && index.TryGetValue(name, out at)) {
          return members[at].Value;
        }
        return null;
      }
    }

    public JsonValue Add(JsonValue item) {
      Items.Add(item ?? Null);
      return this;
    }

    // Sets a member: replaces an existing one in its place, or appends a new one.
    public JsonValue Set(string name, JsonValue value) {
      if (members == null) {
        throw new InvalidOperationException("not a JSON object: " + kind);
      }
      if (name == null) {
        throw new ArgumentNullException("name");
      }
      value = value ?? Null;
      int at;
      if (index.TryGetValue(name, out at)) {
        members[at] = new KeyValuePair<string, JsonValue>(name, value);
      } else {
        index[name] = members.Count;
        members.Add(new KeyValuePair<string, JsonValue>(name, value));
      }
      return this;
    }

    internal bool TryAddNew(string name, JsonValue value) {
      if (index.ContainsKey(name)) {
        return false;
      }
      index[name] = members.Count;
      members.Add(new KeyValuePair<string, JsonValue>(name, value));
      return true;
    }

    // Integer forms: false for a fraction, an exponent, or a value outside the type.
    public bool TryGetInt64(out long value) {
      value = 0;
      return kind == JsonKind.Number && IsIntegerLiteral(text) &&
             long.TryParse(text, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture,
                           out value);
    }

    public bool TryGetUInt64(out ulong value) {
      value = 0;
      return kind == JsonKind.Number && IsIntegerLiteral(text) &&
             ulong.TryParse(text, NumberStyles.None, CultureInfo.InvariantCulture, out value);
    }

    // Any number; a magnitude beyond double's range is false rather than an infinity.
    public bool TryGetDouble(out double value) {
      value = 0;
      if (kind != JsonKind.Number) {
        return false;
      }
      if (!double.TryParse(text, NumberStyles.Float, CultureInfo.InvariantCulture, out value)) {
        return false;
      }
      return !double.IsInfinity(value);
    }

    public bool IsInteger {
      get { return kind == JsonKind.Number && IsIntegerLiteral(text); }
    }

    static bool IsIntegerLiteral(string literal) {
      return literal.IndexOfAny(new[] { '.', 'e', 'E' }) < 0;
    }

    public override string ToString() {
      return JsonWriter.Write(this);
    }
  }

  public static class JsonReader {
    // Deep enough for any command a tool sends, shallow enough for the editor's thread stack.
    public const int DefaultMaxDepth = 64;

    // How the error about nesting beyond the limit begins.
    public const string TooDeep = "nested deeper than";

    public static JsonValue Parse(string text) {
      return Parse(text, DefaultMaxDepth);
    }

    public static JsonValue Parse(string text, int maxDepth) {
      if (text == null) {
        throw new ArgumentNullException("text");
      }
      Reader reader = new Reader(text, maxDepth);
      reader.SkipSpace();
      JsonValue value = reader.ReadValue(0);
      reader.SkipSpace();
      if (!reader.AtEnd) {
        throw new JsonException("unexpected text after the JSON value", reader.Position);
      }
      return value;
    }

    public static bool TryParse(string text, out JsonValue value, out string error) {
      return TryParse(text, DefaultMaxDepth, out value, out error);
    }

    public static bool TryParse(string text, int maxDepth, out JsonValue value,
                                out string error) {
      try {
        value = Parse(text, maxDepth);
        error = null;
        return true;
      } catch (JsonException e) {
        value = null;
        error = e.Message;
        return false;
      }
    }

    sealed class Reader {
      readonly string text;
      readonly int maxDepth;
      int at;

      public Reader(string text, int maxDepth) {
        this.text = text;
        this.maxDepth = maxDepth;
      }

      public int Position {
        get { return at; }
      }

      public bool AtEnd {
        get { return at >= text.Length; }
      }

      public void SkipSpace() {
        while (at < text.Length) {
          char c = text[at];
          if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
          }
          at++;
        }
      }

      JsonException Error(string message) {
        return new JsonException(message, at);
      }

      public JsonValue ReadValue(int depth) {
        if (AtEnd) {
          throw Error("unexpected end of the text");
        }
        char c = text[at];
        switch (c) {
          case '{':
            return ReadObject(depth + 1);
          case '[':
            return ReadArray(depth + 1);
          case '"':
            return JsonValue.From(ReadString());
          case 't':
            ReadWord("true");
            return JsonValue.True;
          case 'f':
            ReadWord("false");
            return JsonValue.False;
          case 'n':
            ReadWord("null");
            return JsonValue.Null;
          default:
            if (c == '-' || (c >= '0' && c <= '9')) {
              return ReadNumber();
            }
            throw Error("unexpected character " + Describe(c));
        }
      }

      void ReadWord(string word) {
        if (string.CompareOrdinal(text, at, word, 0, word.Length) != 0) {
          throw Error("invalid literal");
        }
        at += word.Length;
      }

      void CheckDepth(int depth) {
        if (depth > maxDepth) {
          throw Error(TooDeep + " " + maxDepth.ToString(CultureInfo.InvariantCulture) + " levels");
        }
      }

      JsonValue ReadArray(int depth) {
        CheckDepth(depth);
        at++;
        JsonValue array = JsonValue.NewArray();
        SkipSpace();
        if (at < text.Length && text[at] == ']') {
          at++;
          return array;
        }
        while (true) {
          SkipSpace();
          array.Add(ReadValue(depth));
          SkipSpace();
          if (AtEnd) {
            throw Error("unexpected end of the text in an array");
          }
          char c = text[at++];
          if (c == ']') {
            return array;
          }
          if (c != ',') {
            at--;
            throw Error("expected ',' or ']' in an array, found " + Describe(c));
          }
        }
      }

      JsonValue ReadObject(int depth) {
        CheckDepth(depth);
        at++;
        JsonValue obj = JsonValue.NewObject();
        SkipSpace();
        if (at < text.Length && text[at] == '}') {
          at++;
          return obj;
        }
        while (true) {
          SkipSpace();
          if (AtEnd || text[at] != '"') {
            throw Error("expected a member name in an object");
          }
          int nameAt = at;
          string name = ReadString();
          SkipSpace();
          if (AtEnd || text[at] != ':') {
            throw Error("expected ':' after a member name");
          }
          at++;
          SkipSpace();
          JsonValue value = ReadValue(depth);
          if (!obj.TryAddNew(name, value)) {
            throw new JsonException("duplicate member name \"" + name + "\"", nameAt);
          }
          SkipSpace();
          if (AtEnd) {
            throw Error("unexpected end of the text in an object");
          }
          char c = text[at++];
          if (c == '}') {
            return obj;
          }
          if (c != ',') {
            at--;
            throw Error("expected ',' or '}' in an object, found " + Describe(c));
          }
        }
      }

      JsonValue ReadNumber() {
        int start = at;
        if (text[at] == '-') {
          at++;
        }
        if (AtEnd || !IsDigit(text[at])) {
          throw Error("expected a digit");
        }
        if (text[at] == '0') {
          at++;
          if (!AtEnd && IsDigit(text[at])) {
            throw Error("a number may not have a leading zero");
          }
        } else {
          SkipDigits();
        }
        if (!AtEnd && text[at] == '.') {
          at++;
          if (AtEnd || !IsDigit(text[at])) {
            throw Error("expected a digit after the decimal point");
          }
          SkipDigits();
        }
        if (!AtEnd && (text[at] == 'e' || text[at] == 'E')) {
          at++;
          if (!AtEnd && (text[at] == '+' || text[at] == '-')) {
            at++;
          }
          if (AtEnd || !IsDigit(text[at])) {
            throw Error("expected a digit in the exponent");
          }
          SkipDigits();
        }
        return JsonValue.RawNumber(text.Substring(start, at - start));
      }

      static bool IsDigit(char c) {
        return c >= '0' && c <= '9';
      }

      void SkipDigits() {
        while (at < text.Length && IsDigit(text[at])) {
          at++;
        }
      }

      string ReadString() {
        at++;
        StringBuilder value = null;
        int runStart = at;
        while (true) {
          if (AtEnd) {
            throw Error("unterminated string");
          }
          char c = text[at];
          if (c == '"') {
            string result = value == null ? text.Substring(runStart, at - runStart)
                                          : value.Append(text, runStart, at - runStart).ToString();
            at++;
            return result;
          }
          if (c < ' ') {
            throw Error("unescaped control character " + Describe(c) + " in a string");
          }
          if (char.IsHighSurrogate(c)) {
            if (at + 1 >= text.Length || !char.IsLowSurrogate(text[at + 1])) {
              throw Error("unpaired surrogate in a string");
            }
            at += 2;
            continue;
          }
          if (char.IsLowSurrogate(c)) {
            throw Error("unpaired surrogate in a string");
          }
          if (c != '\\') {
            at++;
            continue;
          }
          if (value == null) {
            value = new StringBuilder();
          }
          value.Append(text, runStart, at - runStart);
          at++;
          if (AtEnd) {
            throw Error("unterminated escape");
          }
          char escape = text[at++];
          switch (escape) {
            case '"': value.Append('"'); break;
            case '\\': value.Append('\\'); break;
            case '/': value.Append('/'); break;
            case 'b': value.Append('\b'); break;
            case 'f': value.Append('\f'); break;
            case 'n': value.Append('\n'); break;
            case 'r': value.Append('\r'); break;
            case 't': value.Append('\t'); break;
            case 'u': {
              char unit = ReadHex4();
              if (char.IsHighSurrogate(unit)) {
                if (at + 6 > text.Length || text[at] != '\\' || text[at + 1] != 'u') {
                  throw Error("unpaired surrogate escape in a string");
                }
                at += 2;
                char low = ReadHex4();
                if (!char.IsLowSurrogate(low)) {
                  throw Error("unpaired surrogate escape in a string");
                }
                value.Append(unit).Append(low);
              } else if (char.IsLowSurrogate(unit)) {
                throw Error("unpaired surrogate escape in a string");
              } else {
                value.Append(unit);
              }
              break;
            }
            default:
              at--;
              throw Error("invalid escape \\" + escape);
          }
          runStart = at;
        }
      }

      char ReadHex4() {
        if (at + 4 > text.Length) {
          throw Error("expected four hexadecimal digits");
        }
        int code = 0;
        for (int i = 0; i < 4; i++) {
          char h = text[at + i];
          int digit;
          if (h >= '0' && h <= '9') {
            digit = h - '0';
          } else if (h >= 'a' && h <= 'f') {
            digit = h - 'a' + 10;
          } else if (h >= 'A' && h <= 'F') {
            digit = h - 'A' + 10;
          } else {
            throw Error("expected four hexadecimal digits");
          }
          code = code * 16 + digit;
        }
        at += 4;
        return (char)code;
      }

      static string Describe(char c) {
        if (c < ' ' || c > '~') {
          return "U+" + ((int)c).ToString("X4", CultureInfo.InvariantCulture);
        }
        return "'" + c + "'";
      }
    }
  }

  public static class JsonWriter {
    // Compact text: no spaces, members in their order, non-ASCII characters as they are (the
    // bridge sends UTF-8). A lone surrogate, which no JSON reader accepts back, becomes U+FFFD.
    public static string Write(JsonValue value) {
      StringBuilder output = new StringBuilder();
      Write(value, output);
      return output.ToString();
    }

    public static void Write(JsonValue value, StringBuilder output) {
      // Depth-first with an explicit stack of open containers and the index of the next child in
      // each: values built in code have no depth limit, and the editor's thread must not overflow
      // on one.
      Stack<KeyValuePair<JsonValue, int>> open = new Stack<KeyValuePair<JsonValue, int>>();
      JsonValue next = value ?? JsonValue.Null;
      while (true) {
        if (next != null) {
          if (next.Kind == JsonKind.Array || next.Kind == JsonKind.Object) {
            output.Append(next.Kind == JsonKind.Array ? '[' : '{');
            open.Push(new KeyValuePair<JsonValue, int>(next, 0));
          } else {
            WriteScalar(next, output);
          }
          next = null;
        }
        if (open.Count == 0) {
          return;
        }
        KeyValuePair<JsonValue, int> top = open.Pop();
        JsonValue container = top.Key;
        int child = top.Value;
        if (child == container.Count) {
          output.Append(container.Kind == JsonKind.Array ? ']' : '}');
          continue;
        }
        if (child > 0) {
          output.Append(',');
        }
        open.Push(new KeyValuePair<JsonValue, int>(container, child + 1));
        if (container.Kind == JsonKind.Array) {
          next = container.Items[child] ?? JsonValue.Null;
        } else {
          KeyValuePair<string, JsonValue> member = container.MemberAt(child);
          WriteString(member.Key, output);
          output.Append(':');
          next = member.Value;
        }
      }
    }

    static void WriteScalar(JsonValue value, StringBuilder output) {
      switch (value.Kind) {
        case JsonKind.True:
          output.Append("true");
          break;
        case JsonKind.False:
          output.Append("false");
          break;
        case JsonKind.Number:
          output.Append(value.Text);
          break;
        case JsonKind.String:
          WriteString(value.Text, output);
          break;
        default:
          output.Append("null");
          break;
      }
    }

    public static string Quote(string text) {
      StringBuilder output = new StringBuilder(text.Length + 2);
      WriteString(text, output);
      return output.ToString();
    }

    public static void WriteString(string text, StringBuilder output) {
      output.Append('"');
      for (int i = 0; i < text.Length; i++) {
        char c = text[i];
        switch (c) {
          case '"': output.Append("\\\""); continue;
          case '\\': output.Append("\\\\"); continue;
          case '\n': output.Append("\\n"); continue;
          case '\r': output.Append("\\r"); continue;
          case '\t': output.Append("\\t"); continue;
          case '\b': output.Append("\\b"); continue;
          case '\f': output.Append("\\f"); continue;
        }
        if (c < ' ') {
          output.Append("\\u").Append(((int)c).ToString("x4", CultureInfo.InvariantCulture));
        } else if (char.IsHighSurrogate(c) && i + 1 < text.Length &&
                   char.IsLowSurrogate(text[i + 1])) {
          output.Append(c).Append(text[++i]);
        } else if (char.IsSurrogate(c)) {
          output.Append('\uFFFD');
        } else {
          output.Append(c);
        }
      }
      output.Append('"');
    }
  }
}
