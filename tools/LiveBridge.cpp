/*
 * Decides whether the bridge named by a state file is still running, by checking the file against
 * what its port answers. FindLiveBridge reads the JSON, takes the port from it, fetches one
 * greeting line over loopback and compares the project root in that line with the one derived from
 * the file's data path. A check that fails yields nothing, and the socket is touched only after
 * the file has given a usable port.
 */
#include "LiveBridge.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <thread>

#include "HostPlatform.h"

namespace quorvane::host {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kConnectPatience{1000};
constexpr milliseconds kGreetingPatience{3000};
constexpr size_t kMaxGreetingBytes = size_t{64} * 1024;
// The trailing space is part of the match, so a longer word in its place does not pass.
constexpr std::string_view kGreetingStart = "WELCOME UNITY-TCP ";
constexpr std::string_view kRootToken = " PROJECT_ROOT=";

// The bridge truncates and rewrites its file in place, so a read can catch it empty or half
// written; a few quick retries ride that out.
std::optional<nlohmann::json> ReadState(const std::string& path) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(milliseconds(50));
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    // With exceptions off, empty or cut-off text gives a discarded value, which leads to the next
    // attempt; a file that cannot be opened ends the search at once.
    nlohmann::json state = nlohmann::json::parse(text.str(), nullptr, false);
    if (!state.is_discarded() && state.is_object()) return state;
  }
  return std::nullopt;
}

// The parent of a data path, as the bridge derives the root it announces.
std::string RootOfDataPath(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  while (!path.empty() && path.back() == '/') path.pop_back();
  const size_t cut = path.rfind('/');
  if (cut == std::string::npos) return "";
  // "C:\Work\Demo\Assets\" gives "C:/Work/Demo", and "/Assets" gives "/" rather than an empty
  // string.
  return cut == 0 ? "/" : path.substr(0, cut);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "My%20Game" into "My Game" (2 * 16 + 0 = 32, a space). A '%' without two hex digits after
// it is copied as it stands.
std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const int high = text[i] == '%' && i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The PROJECT_ROOT value of a greeting, decoded; empty when the greeting has none.
std::string AnnouncedRoot(const std::string& greeting) {
  const size_t at = greeting.find(kRootToken);
  if (at == std::string::npos) return "";
  const size_t start = at + kRootToken.size();
  // The value ends at the next space, so a space inside the root has to arrive percent-encoded.
  const size_t end = greeting.find(' ', start);
  return PercentDecode(std::string_view(greeting).substr(
      start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

std::optional<LiveBridge> FindLiveBridge(const std::string& path) {
  const std::optional<nlohmann::json> state = ReadState(path);
  if (!state) return std::nullopt;
  const auto port = state->find("unity_port");
  if (port == state->end() || !port->is_number_integer()) return std::nullopt;
  const int64_t number = port->get<int64_t>();
  // Checked while still 64 bits wide, so the casts to int below cannot change the value.
  if (number <= 0 || number > 65535) return std::nullopt;  // the stopped form says -1

  const std::optional<std::string> greeting = platform::ReadFirstLine(
      static_cast<int>(number), kConnectPatience, kGreetingPatience, kMaxGreetingBytes);
  if (!greeting || greeting->rfind(kGreetingStart, 0) != 0) return std::nullopt;
  const std::string announced = AnnouncedRoot(*greeting);
  const auto dataPath = state->find("project_path");
  const std::string fileRoot =
      dataPath != state->end() && dataPath->is_string() ? RootOfDataPath(*dataPath) : "";
  // Exact text comparison: only the file's side has had backslashes turned and trailing slashes
  // cut.
  if (announced != fileRoot) return std::nullopt;  // another project's bridge holds the port

  const auto reason = state->find("reason");
  return LiveBridge{static_cast<int>(number), reason != state->end() && reason->is_string()
                                                  ? reason->get<std::string>()
                                                  : "ready"};
}

}  // namespace quorvane::host
