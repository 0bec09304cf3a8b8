// The command line of quorvane-host.
#pragma once

#include <optional>
#include <string>

#include "quorvane/quorvane.h"

namespace quorvane::host {

struct HostOptions {
  std::string library;  // empty: the built library, then libQuorvane.so on the loader's path
  int port = 0;
  int maxFrameBytes = QRV_DEFAULT_FRAME_BYTES;
  std::string project;    // always set after parsing (the compiled-in demo project by default)
  std::string dataPath;   // empty: project/Assets
  std::string stateFile;  // empty: project/Library/QuorvaneBridge.json
  int streamPort = 0;
  int pollIntervalMs = 16;
  bool busy = false;
  bool help = false;
};

// Reads argv into `options`, starting from the defaults above with `defaultProject` as the
// project. Accepts "--name value" and "--name=value". Returns one line describing the first
// problem (unknown option, missing or bad value), or nothing when the command line is usable.
// Checks only the form of the values; the paths are examined by the caller.
std::optional<std::string> ParseOptions(int argc, const char* const* argv,
                                        const std::string& defaultProject, HostOptions& options);

// The --help text, with every default filled in.
std::string UsageText(const std::string& defaultLibrary, const std::string& defaultProject);

}  // namespace quorvane::host
