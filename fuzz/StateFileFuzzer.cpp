// The state file's text: for any data path, reason and time stamp bytes it is the seven-line JSON
// object tools read, byte for byte what the JSON library prints for it, with every value given
// back and bad UTF-8 replaced as a careful decoder does; and the time stamp of any clock reading
// since 1970 is the 24-character UTC form.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "status/StateFile.h"

namespace {

using quorvane::fuzz::Expect;
using quorvane::fuzz::Keys;
using quorvane::fuzz::Printable;
using quorvane::fuzz::ReplaceInvalidUtf8;

// Indexes without a bounds check, so `at + count` must not pass the end of the text;
// CheckTimestamp tests for 24 characters first.
bool Digits(const std::string& text, size_t at, size_t count) {
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Run this only on a range Digits has accepted: std::stoi throws when it finds no number. The
// fields have at most four digits, so the value fits an int.
int Number(const std::string& text, size_t at, size_t count) {
  return std::stoi(text.substr(at, count));
}

// YYYY-MM-DDTHH:MM:SS.mmmZ, naming the same second and millisecond as the reading.
void CheckTimestamp(int64_t nanoseconds) {
  const std::string stamp = quorvane::FormatStateTimestamp(nanoseconds);
  // The size test must stay first, since the && chain stops there for a short stamp before any
  // fixed position is read.
  bool good = stamp.size() == 24 && Digits(stamp, 0, 4) && stamp[4] == '-' && Digits(stamp, 5, 2) &&
              stamp[7] == '-' && Digits(stamp, 8, 2) && stamp[10] == 'T' && Digits(stamp, 11, 2) &&
              stamp[13] == ':' && Digits(stamp, 14, 2) && stamp[16] == ':' &&
              Digits(stamp, 17, 2) && stamp[19] == '.' && Digits(stamp, 20, 3) && stamp[23] == 'Z';
  if (good) {
    tm utc{};
    utc.tm_year = Number(stamp, 0, 4) - 1900;
    utc.tm_mon = Number(stamp, 5, 2) - 1;
    utc.tm_mday = Number(stamp, 8, 2);
    utc.tm_hour = Number(stamp, 11, 2);
    utc.tm_min = Number(stamp, 14, 2);
    utc.tm_sec = Number(stamp, 17, 2);
    // timegm reads the fields as UTC whatever the machine's time zone. Both divisions truncate, so
    // the stamp must cut, not round: 1999999999 ns has to read 00:00:01.999, as 1999 % 1000 is 999
    // and the second is still 1.
    good = timegm(&utc) == nanoseconds / 1000000000 &&
           Number(stamp, 20, 3) == (nanoseconds / 1000000) % 1000;
  }
  Expect(good, [&] {
    return "time stamp for " + std::to_string(nanoseconds) + " ns is " + Printable(stamp);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The order and kinds of these draws define how an input is read, so changing them gives saved
  // inputs another meaning. An input that runs out still yields values.
  const int port = input.ConsumeIntegral<int>();
  const bool reloading = input.ConsumeBool();
  // Never negative, so division rounds down; the upper end falls in the year 2262, which keeps the
  // year at four digits.
  const int64_t clock = input.ConsumeIntegralInRange<int64_t>(0, INT64_MAX);
  const bool ownStamp = input.ConsumeBool();
  const std::string dataPath = input.ConsumeRandomLengthString(512);
  const std::string reason = input.ConsumeRandomLengthString(512);
  // Arbitrary bytes here put the stamp through escaping and UTF-8 replacement too; the clock's own
  // stamp is checked below in either case.
  const std::string timestamp =
      ownStamp ? input.ConsumeRandomLengthString(64) : quorvane::FormatStateTimestamp(clock);
  CheckTimestamp(clock);

  const std::string text =
      quorvane::BuildStateDocument(port, dataPath, reloading, reason, timestamp);
  // The file keeps the JSON library's pretty print to the byte.
  nlohmann::ordered_json built;
  // ordered_json prints members in insertion order, so these assignments fix the expected order of
  // the lines.
  built["unity_port"] = port;
  built["project_path"] = dataPath;
  built["reloading"] = reloading;
  built["reason"] = reason;
  built["last_updated"] = timestamp;
  // Without the replace handler, dump throws on invalid UTF-8.
  const std::string printed =
      built.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  Expect(text == printed, [&] {
    return "state file " + Printable(text) + " is not the library's print " + Printable(printed);
  });
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);
  Expect(!document.is_discarded(), [&] { return "state file is not JSON: " + Printable(text); });

  // Starts at 1 because no newline follows the closing brace: six newlines make seven lines. A
  // newline inside a value is escaped and adds none.
  size_t lines = 1;
  for (const char c : text) lines += c == '\n' ? 1 : 0;
  Expect(lines == 7 && text.rfind("{\n  \"unity_port\": ", 0) == 0 && text.back() == '}' &&
             text[text.size() - 2] == '\n',
         [&] { return "state file is not seven lines from \"{\" to \"}\": " + Printable(text); });

  bool same = document.is_object() && document.size() == 5;
  if (same) {
    // The key comparison comes first because at() throws for a missing member. ReplaceInvalidUtf8
    // gives a second reading of bad bytes, independent of the JSON library's replacement used in
    // the print above.
    same = Keys(document) == std::vector<std::string>{"unity_port", "project_path", "reloading",
                                                      "reason", "last_updated"} &&
           document.at("unity_port").is_number_integer() &&
           document.at("unity_port").get<int64_t>() == port &&
           document.at("reloading").is_boolean() &&
           document.at("reloading").get<bool>() == reloading &&
           document.at("project_path").get<std::string>() == ReplaceInvalidUtf8(dataPath) &&
           document.at("reason").get<std::string>() == ReplaceInvalidUtf8(reason) &&
           document.at("last_updated").get<std::string>() == ReplaceInvalidUtf8(timestamp);
  }
  Expect(same, [&] {
    return "state file for path " + Printable(dataPath) + ", reason " + Printable(reason) +
           ", stamp " + Printable(timestamp) + " reads back wrong: " + Printable(text);
  });
  return 0;
}
