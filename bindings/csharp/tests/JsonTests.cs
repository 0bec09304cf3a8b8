// The package's JSON reader and writer. Without arguments: a table of tricky texts, each read and
// written back (or refused), plus what only code can build. With "echo": reads one JSON text per
// line of standard input and writes each back as the writer prints it ("ERROR ..." for a refused
// one). With "generate SEED COUNT": prints COUNT random documents. json_differential.py drives the
// last two against Python's json module.
using System;
using System.IO;
using System.Text;
using Quorvane;

namespace Quorvane.Tests {
  static class JsonTests {
    static int Main(string[] args) {
      if (args.Length == 1 && args[0] == "echo") {
        return Echo();
      }
      if (args.Length == 3 && args[0] == "generate") {
        return Generate(int.Parse(args[1]), int.Parse(args[2]));
      }
      TrickyTexts();
      Numbers();
      Nesting();
      Writing();
      Console.WriteLine(Check.Failures == 0 ? "all passed" : Check.Failures + " failed");
      return Check.Failures == 0 ? 0 : 1;
    }

    // Each text and what the writer gives back after reading it; null when the reader must refuse.
    static readonly string[][] Texts = {
      new[] { " { \"a\" : 1 , \"b\" : [ true , false , null ] } ", "{\"a\":1,\"b\":[true,false,null]}" },
      new[] { "\t\r\n[]\n", "[]" },
      new[] { "{}", "{}" },
      new[] { "\"\\ud83d\\ude00 \\u00e9 \\/ \\b\\f\\n\\r\\t \\\" \\\\\"", "\"\U0001F600 \u00e9 / \\b\\f\\n\\r\\t \\\" \\\\\"" },
      new[] { "\"\U0001F600\"", "\"\U0001F600\"" },
      new[] { "\"\\u0000\\u001F\"", "\"\\u0000\\u001f\"" },
      new[] { "\"\u2028\"", "\"\u2028\"" },
      new[] { "{\"z\":1,\"a\":2}", "{\"z\":1,\"a\":2}" },
      new[] { "-0", "-0" },
      new[] { "1E+2", "1E+2" },
      new[] { "-1.5e-7", "-1.5e-7" },
      new[] { "18446744073709551615", "18446744073709551615" },
      new[] { "123456789012345678901234567890", "123456789012345678901234567890" },
      // Surrogates: escaped or raw, a half alone is no character.
      new[] { "\"\\ud83d\"", null },
      new[] { "\"\\ude00\"", null },
      new[] { "\"\\ud83d\\u0041\"", null },
      new[] { "\"\ud83d\"", null },
      new[] { "\"\ude00x\"", null },
      // Strings.
      new[] { "\"tab\there\"", null },
      new[] { "\"\\x\"", null },
      new[] { "\"\\u12G4\"", null },
      new[] { "\"\\u12\"", null },
      new[] { "\"open", null },
      new[] { "'single'", null },
      // Numbers.
      new[] { "01", null },
      new[] { "-", null },
      new[] { "1.", null },
      new[] { ".5", null },
      new[] { "1e", null },
      new[] { "+1", null },
      new[] { "0x10", null },
      new[] { "NaN", null },
      new[] { "Infinity", null },
      // Structure.
      new[] { "", null },
      new[] { "   ", null },
      new[] { "[1,]", null },
      new[] { "[,1]", null },
      new[] { "{\"a\":1,}", null },
      new[] { "{\"a\" 1}", null },
      new[] { "{a:1}", null },
      new[] { "{\"a\":1,\"a\":2}", null },
      new[] { "[] []", null },
      new[] { "[1 2]", null },
      new[] { "nul", null },
      new[] { "True", null },
      new[] { "\ufeff[]", null },
      new[] { "[\u00a0]", null },
      new[] { "/* no */ []", null },
    };

    static void TrickyTexts() {
      foreach (string[] row in Texts) {
        JsonValue value;
        string error;
        bool read = JsonReader.TryParse(row[0], out value, out error);
        string name = "reads " + Printable(row[0]);
        if (row[1] == null) {
          Check.That(!read, name + " as an error" + (read ? " (got " + Printable(value.ToString()) + ")" : ""));
        } else {
          Check.Equal(row[1], read ? JsonWriter.Write(value) : "error: " + error, name);
        }
      }
    }

    static void Numbers() {
      long signed;
      ulong unsigned;
      double real;
      Check.That(JsonReader.Parse("-9223372036854775808").TryGetInt64(out signed) &&
                     signed == long.MinValue, "the smallest long is exact");
      Check.That(!JsonReader.Parse("9223372036854775808").TryGetInt64(out signed),
                 "one past the largest long is no long");
      Check.That(JsonReader.Parse("18446744073709551615").TryGetUInt64(out unsigned) &&
                     unsigned == ulong.MaxValue, "the largest ulong is exact");
      Check.That(!JsonReader.Parse("18446744073709551616").TryGetUInt64(out unsigned),
                 "one past the largest ulong is no ulong");
      Check.That(!JsonReader.Parse("-1").TryGetUInt64(out unsigned), "-1 is no ulong");
      Check.That(!JsonReader.Parse("1.0").TryGetInt64(out signed), "1.0 is no integer literal");
      Check.That(!JsonReader.Parse("1e400").TryGetDouble(out real), "1e400 is beyond a double");
      Check.Equal("9007199254740993", JsonValue.From(9007199254740993L).ToString(),
                  "a long beyond a double's precision is written exactly");
      Check.Equal("0.1", JsonValue.From(0.1).ToString(), "a double in its shortest form");
      Check.Equal("0.1", JsonValue.From(0.1f).ToString(), "a float in its own shortest form");
      Check.Equal("null", JsonValue.From(double.NaN).ToString(), "NaN has no JSON form");
      Check.Equal("null", JsonValue.From(float.PositiveInfinity).ToString(), "nor an infinity");
      double[] awkward = { 5e-324, double.MaxValue, -double.Epsilon, 1.0 / 3, 123456789.123456789, 2.2250738585072014E-308 };
      foreach (double d in awkward) {
        double back;
        JsonReader.Parse(JsonValue.From(d).ToString()).TryGetDouble(out back);
        Check.That(back == d, "the double " + d.ToString("G17") + " reads back the same");
      }
    }

    static void Nesting() {
      string deepest = new string('[', JsonReader.DefaultMaxDepth) + new string(']', JsonReader.DefaultMaxDepth);
      JsonValue value;
      string error;
      Check.That(JsonReader.TryParse(deepest, out value, out error), "nesting up to the limit reads");
      Check.That(!JsonReader.TryParse("[" + deepest + "]", out value, out error) &&
                     error.Contains("nested deeper than 64"), "one level more is refused: " + error);
      Check.That(!JsonReader.TryParse(new string('[', 200000), out value, out error),
                 "200000 open brackets are refused, not a stack overflow");
      Check.That(!JsonReader.TryParse("{\"a\":" + new string('{', 70), out value, out error),
                 "so are deep objects");
    }

    static void Writing() {
      Check.Equal("\"a\uFFFDb\uFFFD\"", JsonWriter.Quote("a\ud800b\udc00"),
                  "a lone surrogate in a C# string is written as U+FFFD");
      JsonValue deep = JsonValue.NewArray();
      JsonValue inner = deep;
      for (int i = 0; i < 100000; i++) {
        JsonValue next = JsonValue.NewArray();
        inner.Add(next);
        inner = next;
      }
      Check.Equal(200002, JsonWriter.Write(deep).Length, "a value built 100001 deep is written");
      JsonValue obj = JsonValue.NewObject().Set("b", JsonValue.From(1)).Set("a", JsonValue.From("x"));
      obj.Set("b", JsonValue.From(2));
      Check.Equal("{\"b\":2,\"a\":\"x\"}", obj.ToString(), "a member set again keeps its place");
    }

    static string Printable(string text) {
      StringBuilder shown = new StringBuilder();
      foreach (char c in text.Length > 50 ? text.Substring(0, 50) + "..." : text) {
        if (c < ' ' || c > '~') {
          shown.Append("\\u").Append(((int)c).ToString("x4"));
        } else {
          shown.Append(c);
        }
      }
      return shown.ToString();
    }

    static int Echo() {
      TextReader input = new StreamReader(Console.OpenStandardInput(), new UTF8Encoding(false));
      TextWriter output = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
      string line;
      while ((line = input.ReadLine()) != null) {
        JsonValue value;
        string error;
        output.WriteLine(JsonReader.TryParse(line, out value, out error) ? JsonWriter.Write(value)
                                                                         : "ERROR " + error);
      }
      output.Flush();
      return 0;
    }

    // Documents with what a writer must get right: every escape, characters beyond the BMP,
    // 64-bit integers at both ends, doubles of any magnitude, deep and wide nesting.
    static int Generate(int seed, int count) {
      Random random = new Random(seed);
      TextWriter output = new StreamWriter(Console.OpenStandardOutput(), new UTF8Encoding(false));
      for (int i = 0; i < count; i++) {
        output.WriteLine(JsonWriter.Write(RandomValue(random, 0)));
      }
      output.Flush();
      return 0;
    }

    static JsonValue RandomValue(Random random, int depth) {
      int pick = random.Next(depth > 8 ? 7 : 9);
      switch (pick) {
        case 0:
          return JsonValue.Null;
        case 1:
          return JsonValue.From(random.Next(2) == 0);
        case 2: {
          long[] edges = { 0, -1, long.MinValue, long.MaxValue, int.MinValue, 9007199254740993 };
          return random.Next(2) == 0 ? JsonValue.From(edges[random.Next(edges.Length)])
                                     : JsonValue.From(((long)random.Next() << 32) ^ random.Next() - (1L << 62));
        }
        case 3:
          return random.Next(3) == 0 ? JsonValue.From(ulong.MaxValue - (ulong)random.Next(1000))
                                     : JsonValue.From((ulong)random.Next());
        case 4: {
          double mantissa = random.NextDouble() * 2 - 1;
          return JsonValue.From(mantissa * Math.Pow(10, random.Next(-320, 300)));
        }
        case 5:
        case 6:
          return JsonValue.From(RandomString(random));
        case 7: {
          JsonValue array = JsonValue.NewArray();
          for (int n = random.Next(6); n > 0; n--) {
            array.Add(RandomValue(random, depth + 1));
          }
          return array;
        }
        default: {
          JsonValue obj = JsonValue.NewObject();
          for (int n = random.Next(6); n > 0; n--) {
            obj.Set(RandomString(random), RandomValue(random, depth + 1));
          }
          return obj;
        }
      }
    }

    static string RandomString(Random random) {
      StringBuilder text = new StringBuilder();
      for (int n = random.Next(12); n > 0; n--) {
        switch (random.Next(6)) {
          case 0:
            text.Append((char)random.Next(0, 0x20));
            break;
          case 1:
            text.Append("\"\\/"[random.Next(3)]);
            break;
          case 2:
            text.Append(char.ConvertFromUtf32(random.Next(0x10000, 0x110000)));
            break;
          case 3: {
            int c = random.Next(0x80, 0x10000);
            text.Append(c >= 0xD800 && c <= 0xDFFF ? '\u00e9' : (char)c);
            break;
          }
          default:
            text.Append((char)random.Next(0x20, 0x7f));
            break;
        }
      }
      return text.ToString();
    }
  }
}
