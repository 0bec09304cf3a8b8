// The bridge state file that tools read to find the port and the bridge's state.
//
// Written whole at every start, stop, pause and resume, in place (truncated, then rewritten under
// an exclusive flock), as exactly these seven lines with no final line feed:
//   {
//     "unity_port": <bound port, or -1 when stopped>,
//     "project_path": "<data path as given at start>",
//     "reloading": <true while managed processing is paused>,
//     "reason": "<ready | reloading | the stop reason>",
//     "last_updated": "<UTC time, YYYY-MM-DDTHH:MM:SS.mmmZ>"
//   }
// Text is UTF-8; invalid sequences become U+FFFD.
#pragma once

#include <cstdint>
#include <string>

namespace quorvane {

// The 24-character UTC time stamp for `nanosecondsSinceEpoch`.
std::string FormatStateTimestamp(int64_t nanosecondsSinceEpoch);

// The whole file content for the given state. Called on the host's thread that starts, stops,
// pauses or resumes the bridge; touches no shared state.
std::string BuildStateDocument(int port, const std::string& dataPath, bool reloading,
                               const std::string& reason, const std::string& timestamp);

}  // namespace quorvane
