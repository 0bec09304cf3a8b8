/*
 * Turns the command line into a HostOptions and builds the help text. ParseOptions resets the
 * options and walks the arguments once: the flags are set directly, while any other name is looked
 * up in two tables that tie it to a member and, for numbers, to a range. An empty result means
 * success; otherwise the returned text describes the first problem, and the options keep what was
 * parsed before it.
 */
#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace quorvane::host {
namespace {

// Strict decimal: the whole text must be digits (with an optional sign) and inside [low, high],
// so "12abc", "" and "1e3" are refused instead of being read as a prefix.
std::optional<long long> ParseInteger(const std::string& text, long long low, long long high) {
  if (text.empty()) return std::nullopt;
  // strtoll sets errno on overflow but never clears it, so a value left by an earlier call would
  // make a good number look refused.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end == text.c_str() || *end != '\0' || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

struct IntegerOption {
  const char* name;
  long long low;
  long long high;
  // A pointer to member belongs to no particular object; ParseOptions applies it to the options it
  // is filling.
  int HostOptions::*field;
};

// Held as long long so that ParseInteger compares the full value before it is narrowed: 2147483648
// is refused, not wrapped.
constexpr long long kIntMax = std::numeric_limits<int>::max();

// Each high must fit an int, because the parsed number is cast to one without a further check. A
// name may stand in only one of the two tables, or its value would be taken twice.
const IntegerOption kIntegerOptions[] = {
    {"--port", 0, 65535, &HostOptions::port},
    {"--max-frame-bytes", 1, kIntMax, &HostOptions::maxFrameBytes},
    {"--stream-port", 0, 65535, &HostOptions::streamPort},
    {"--poll-interval-ms", 0, 60000, &HostOptions::pollIntervalMs},
};

struct TextOption {
  const char* name;
  std::string HostOptions::*field;
};

const TextOption kTextOptions[] = {
    {"--library", &HostOptions::library},
    {"--project", &HostOptions::project},
    {"--data-path", &HostOptions::dataPath},
    {"--state-file", &HostOptions::stateFile},
};

}  // namespace

// A repeated option is not an error: the last one wins. Parsing also goes on after --help, so a
// bad argument behind it is still reported.
std::optional<std::string> ParseOptions(int argc, const char* const* argv,
                                        const std::string& defaultProject, HostOptions& options) {
  options = HostOptions{};
  options.project = defaultProject;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> inlineValue;
    // Only the first equals sign splits, so "--library=a=b" gives the name "--library" and the
    // value "a=b". Text without the leading dashes is left whole.
    if (const auto equals = name.find('=');
        name.rfind("--", 0) == 0 && equals != std::string::npos) {
      inlineValue = name.substr(equals + 1);
      name.erase(equals);
    }

    if (name == "--help" || name == "-h" || name == "--busy") {
      if (inlineValue) return name + " takes no value";
      (name == "--busy" ? options.busy : options.help) = true;
      continue;
    }

    // Every other option takes a value, inline or as the next argument.
    auto takeValue = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      // Advancing i here makes the outer loop skip the value. The next argument is taken whatever
      // it looks like: in "--port --busy" the text "--busy" becomes the port's value and is
      // refused as a number.
      if (i + 1 < argc) return std::string(argv[++i]);
      return std::nullopt;
    };

    bool known = false;
    for (const IntegerOption& option : kIntegerOptions) {
      if (name != option.name) continue;
      known = true;
      const std::optional<std::string> value = takeValue();
      if (!value) return name + " needs a value";
      const std::optional<long long> number = ParseInteger(*value, option.low, option.high);
      if (!number) {
        return name + ": '" + *value + "' is not a whole number from " +
               std::to_string(option.low) + " to " + std::to_string(option.high);
      }
      options.*option.field = static_cast<int>(*number);
    }
    for (const TextOption& option : kTextOptions) {
      if (name != option.name) continue;
      known = true;
      const std::optional<std::string> value = takeValue();
      if (!value) return name + " needs a value";
      // Reached by "--project=" or by an empty argument; a missing value has already been answered
      // above.
      if (value->empty()) return name + " needs a non-empty path";
      options.*option.field = *value;
    }
    // Quotes argv[i] because name may have lost its "=value" part; i still points at the option,
    // since no value was taken.
    if (!known) return "unknown option '" + std::string(argv[i]) + "' (see --help)";
  }
  return std::nullopt;
}

std::string UsageText(const std::string& defaultLibrary, const std::string& defaultProject) {
  // These two figures come from the bridge's header and follow it. The other numbers in the text
  // are typed in, so a changed range or default must be edited here too.
  const std::string minimum = std::to_string(QRV_MIN_FRAME_BYTES);
  const std::string frameDefault = std::to_string(QRV_DEFAULT_FRAME_BYTES);
  return "Usage: quorvane-host [options]\n"
         "\n"
         "Loads libQuorvane.so the way the editor does, starts its bridge and plays the editor's\n"
         "managed side: polls the commands that tools send and answers them. A mock bridge to "
         "test\n"
         "tools against. Stops cleanly on SIGINT or SIGTERM.\n"
         "\n"
         "Options:\n"
         "  --library PATH          the bridge library to load\n"
         "                          (default: " +
         defaultLibrary +
         ",\n"
         "                          then libQuorvane.so on the loader's path)\n"
         "  --port N                TCP port to listen on, 0 lets the system choose (default: 0)\n"
         "  --max-frame-bytes N     largest frame payload in either direction; the bridge raises\n"
         "                          values below " +
         minimum + " to " + minimum + " (default: " + frameDefault +
         ")\n"
         "  --project DIR           the project folder (default: " +
         defaultProject +
         ")\n"
         "  --data-path PATH        data path handed to the bridge, whose parent is the project\n"
         "                          root in the greeting (default: DIR/Assets)\n"
         "  --state-file PATH       where the bridge publishes its state\n"
         "                          (default: DIR/Library/QuorvaneBridge.json)\n"
         "  --stream-port N         stream port handed to the bridge (default: 0)\n"
         "  --poll-interval-ms N    pause between two polls of the command queue, like an editor\n"
         "                          frame (default: 16)\n"
         "  --busy                  poll without pausing (default: off)\n"
         "  --help                  show this text and exit\n"
         "\n"
         "Commands (JSON objects with a string \"type\" and optional \"params\"):\n"
         "  echo             answers with data = params\n"
         "  sleep            params {\"ms\": N}, 0..600000: blocks the host N ms, then answers\n"
         "  simulate_reload  params {\"ms\": N}, default 1000: answers at once, pauses command\n"
         "                   processing for N ms, then broadcasts {\"type\":\"reload_finished\"}\n"
         "  broadcast        sends {\"type\":\"broadcast\",\"data\":params} to version-2 clients\n"
         "  list_clients     answers with the bridge's client listing\n"
         "\n"
         "Prints \"quorvane-host: ready on port N (state file PATH)\" once the bridge listens.\n"
         "Refuses to start when the state file names a bridge that still answers for it.\n"
         "Exit status: 0 after a clean stop, 1 when the library or the bridge fails or another\n"
         "bridge serves the state file, 2 for a bad command line.\n";
}

}  // namespace quorvane::host
