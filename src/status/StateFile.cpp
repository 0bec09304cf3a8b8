#include "status/StateFile.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "json/JsonString.h"

namespace quorvane {

std::string FormatStateTimestamp(int64_t nanosecondsSinceEpoch) {
  const auto seconds = static_cast<time_t>(nanosecondsSinceEpoch / 1000000000);
  const auto milliseconds = static_cast<int>((nanosecondsSinceEpoch / 1000000) % 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[8] = {};
  std::snprintf(fraction, sizeof fraction, ".%03dZ", milliseconds);
  return std::string(text) + fraction;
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
