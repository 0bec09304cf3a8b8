// Whole-file reads and writes for tests.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "support/System.h"

namespace quorvane::test {

// The file's bytes, or nullopt when it cannot be opened.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the file the way a careful tool reads the bridge's state file (ReadFileCarefully says
// how on each platform). At most 4 MiB are read.
inline std::optional<std::string> ReadWholeFileLocked(const std::string& path) {
  return ReadFileCarefully(path);
}

// Replaces the file's content; false when it could not be written.
inline bool WriteWholeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return static_cast<bool>(out);
}

}  // namespace quorvane::test
