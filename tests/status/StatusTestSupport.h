// Helpers shared by the status and pause tests: the state-file layout as tools read it, with the
// generic helpers those tests use.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "quorvane/quorvane.h"
#include "support/BackgroundThread.h"
#include "support/Files.h"
#include "support/ScratchDir.h"

namespace quorvane::test {

// The state file for the given values, up to the time stamp, whose 24 characters follow, then
// "\"\n}". `projectPathJson` and `reasonJson` are the values as JSON string literals.
inline std::string StateDocumentHead(int port, const std::string& projectPathJson, bool reloading,
                                     const std::string& reasonJson) {
  return "{\n  \"unity_port\": " + std::to_string(port) +
         ",\n  \"project_path\": " + projectPathJson +
         ",\n  \"reloading\": " + (reloading ? "true" : "false") +
         ",\n  \"reason\": " + reasonJson + ",\n  \"last_updated\": \"";
}

// Checks the whole text of a state file: the five members in order, two-space indentation, a
// well-formed time stamp and no final line feed.
inline ::testing::AssertionResult IsStateDocument(const std::optional<std::string>& text, int port,
                                                  const std::string& projectPathJson,
                                                  bool reloading, const std::string& reasonJson) {
  if (!text) return ::testing::AssertionFailure() << "the state file does not exist";
  const std::string head = StateDocumentHead(port, projectPathJson, reloading, reasonJson);
  static const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  const std::string tail = "\"\n}";
  const bool matches = text->size() == head.size() + 24 + tail.size() &&
                       text->compare(0, head.size(), head) == 0 &&
                       std::regex_match(text->substr(head.size(), 24), stamp) &&
                       text->compare(head.size() + 24, tail.size(), tail) == 0;
  if (matches) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "state file is\n[" << *text << "]\nexpected\n[" << head
                                       << "YYYY-MM-DDTHH:MM:SS.mmmZ" << tail << "]";
}

// The time stamp inside a state file that IsStateDocument accepted.
inline std::string StateTimestamp(const std::string& text) {
  return text.substr(text.size() - 3 - 24, 24);
}

}  // namespace quorvane::test
