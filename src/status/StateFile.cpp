#include "status/StateFile.h"

#include <chrono>
#include <cstdint>
#include <cstdio>

#include "json/JsonString.h"

namespace quorvane {

namespace {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1 to 12
  unsigned day;    // 1 to 31
};

// The date of a day counted from 1970-01-01, in the Gregorian calendar extended backwards. The
// years are counted from March, so that the leap day is the last day of a year, and in eras of
// 400 years, which repeat exactly.
CivilDate CivilFromDays(int64_t days) {
  days += 719468;  // from 0000-03-01
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);  // 0 to 146096
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;  // 0 to 399
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const unsigned monthFromMarch = (5 * dayOfYear + 2) / 153;  // 0 to 11
  const unsigned day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  const unsigned month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
  return {era * 400 + yearOfEra + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string FormatStateTimestamp(int64_t nanosecondsSinceEpoch) {
  // Floored, so that an instant before 1970 still reads forwards from its second.
  constexpr int64_t kMillisPerDay = 86400000;
  int64_t millis = nanosecondsSinceEpoch / 1000000;
  if (nanosecondsSinceEpoch % 1000000 < 0) --millis;
  int64_t days = millis / kMillisPerDay;
  int64_t ofDay = millis % kMillisPerDay;
  if (ofDay < 0) {
    ofDay += kMillisPerDay;
    --days;
  }
  const CivilDate date = CivilFromDays(days);
  const auto seconds = static_cast<int>(ofDay / 1000);
  char text[48] = {};
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                static_cast<long long>(date.year), date.month, date.day, seconds / 3600,
                seconds / 60 % 60, seconds % 60, static_cast<int>(ofDay % 1000));
  return text;
}

std::string BuildStateDocument(int port, const std::string& dataPath, bool reloading,
                               const std::string& reason, const std::string& timestamp) {
  // The file has always been the JSON library's pretty print, and keeps that form to the byte:
  // two-space indents, ": " after each key, no final line feed, strings as that library writes
  // them with bad UTF-8 replaced. Five fixed members need no document to be built for them.
  std::string text;
  text.reserve(128 + dataPath.size() + reason.size() + timestamp.size());
  text += "{\n  \"unity_port\": ";
  text += std::to_string(port);
  text += ",\n  \"project_path\": ";
  AppendJsonString(text, dataPath, kReplacingJsonStyle);
  text += ",\n  \"reloading\": ";
  text += reloading ? "true" : "false";
  text += ",\n  \"reason\": ";
  AppendJsonString(text, reason, kReplacingJsonStyle);
  text += ",\n  \"last_updated\": ";
  AppendJsonString(text, timestamp, kReplacingJsonStyle);
  text += "\n}";
  return text;
}
}  // namespace quorvane
