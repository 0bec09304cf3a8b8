/*
 * Holds the list of commands as JSON text inside the program and hands it out as one parsed,
 * shared, read-only value. The ordered JSON type keeps the members of each object as they are
 * written in the text, so a reader sees name, description, params and result in that sequence
 * instead of sorted by key. The schemas are only data here: nothing in this code checks a command
 * against them, so a change to what a handler accepts or answers has to be repeated in the text by
 * hand, including the limits and defaults that the descriptions and the schemas both state.
 */
#include "CommandCatalog.h"

namespace quorvane::host {
namespace {

// Written as the JSON a tool receives, so that the text below is what a reader of the answer sees.
// The limits (0 to 600000 ms, 1000 by default) are those of ReadMs in ManagedSide.cpp.
constexpr const char* kCatalog = R"json({"commands": [
  {
    "name": "echo",
    "description": "Answers with the params as they were sent, integers beyond 64 bits included. Useful to check that commands reach the editor and come back.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "description": "Any members; they come back unchanged as the answer's data. (The command also accepts params that are not an object, or none, which come back the same way.)",
      "additionalProperties": true
    }
  },
  {
    "name": "sleep",
    "description": "Blocks the editor for the given time, like a slow editor command, then answers. Commands from every tool wait behind it; pings are still answered.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "ms": {
          "type": "integer",
          "minimum": 0,
          "maximum": 600000,
          "description": "How long to block, in milliseconds."
        }
      },
      "required": ["ms"],
      "additionalProperties": false
    },
    "result": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "ms": {"type": "integer", "description": "The time slept, in milliseconds."}
      },
      "required": ["ms"],
      "additionalProperties": false
    }
  },
  {
    "name": "simulate_reload",
    "description": "Plays a script reload: answers at once, then the editor takes no commands for the given time (the state file says it is reloading; commands sent meanwhile are held and answered afterwards), and finally tells listening tools that the reload finished.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "ms": {
          "type": "integer",
          "minimum": 0,
          "maximum": 600000,
          "default": 1000,
          "description": "How long the reload lasts, in milliseconds."
        }
      },
      "additionalProperties": false
    },
    "result": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "ms": {"type": "integer", "description": "How long the reload will last, in milliseconds."}
      },
      "required": ["ms"],
      "additionalProperties": false
    }
  },
  {
    "name": "broadcast",
    "description": "Sends {\"type\":\"broadcast\",\"data\":PARAMS} to every connected tool that listens for broadcasts. Answers whether at least one tool will receive it.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "description": "Any members; they are sent unchanged as the broadcast's data. (The command also accepts params that are not an object, or none.)",
      "additionalProperties": true
    },
    "result": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "queued": {"type": "boolean", "description": "True when at least one tool will receive the broadcast."}
      },
      "required": ["queued"],
      "additionalProperties": false
    }
  },
  {
    "name": "list_clients",
    "description": "Lists the tools connected to the editor right now, the asking one included.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {},
      "additionalProperties": false
    },
    "result": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "clients": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "id": {"type": "integer", "description": "The connection's number, never reused while the editor runs."},
              "endpoint": {"type": "string", "description": "The tool's address and port, as the editor sees it."},
              "platform": {"type": "string", "description": "What the tool said it is, or \"unknown\"."},
              "version": {"type": "integer", "description": "The protocol version the tool announced; 2 or more receives broadcasts."}
            },
            "required": ["id", "endpoint", "platform", "version"]
          }
        }
      },
      "required": ["clients"],
      "additionalProperties": false
    }
  },
  {
    "name": "list_commands",
    "description": "Lists the commands the editor runs, each with its description, the JSON Schema of its params and, where it has a fixed shape, the schema of its answer's data.",
    "params": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {},
      "additionalProperties": false
    },
    "result": {
      "$schema": "https://json-schema.org/draft/2020-12/schema",
      "type": "object",
      "properties": {
        "commands": {
          "type": "array",
          "items": {
            "type": "object",
            "properties": {
              "name": {"type": "string", "description": "The command's \"type\"."},
              "description": {"type": "string"},
              "params": {"type": "object", "description": "JSON Schema of the command's params."},
              "result": {"type": "object", "description": "JSON Schema of the answer's data, when it has a fixed shape."}
            },
            "required": ["name", "description", "params"]
          }
        }
      },
      "required": ["commands"],
      "additionalProperties": false
    }
  }
]})json";

}  // namespace

// The first call parses the text and later calls reuse the result; when several threads arrive at
// once, the language lets one of them parse while the others wait. If the parse throws, the static
// stays uninitialised, so the next call parses again and throws again. The text is a raw literal,
// which leaves backslashes for the JSON parser: \"type\" in a description arrives there as an
// escaped quote and becomes a plain one. A trailing comma, or a line break inside a quoted string,
// compiles without complaint and fails only here, at run time.
const nlohmann::ordered_json& CommandCatalog() {
  // A mistake in the text above shows in every list_commands test; should one slip through, the
  // throw reaches the command's own handler, which answers it as a host failure.
  static const nlohmann::ordered_json catalog = nlohmann::ordered_json::parse(kCatalog);
  // The reference points at the same object for every caller and stays valid until static objects
  // are destroyed at exit. It is const because concurrent readers share it without a lock; a
  // caller that wants to change or extend the list must take a copy. Readers must also not count
  // on a result member: echo has none, since its answer takes the shape of whatever was sent,
  // while the other five entries have one. In the same way ms is required for sleep, but may be
  // left out for simulate_reload, whose schema gives 1000 as its default.
  return catalog;
}

}  // namespace quorvane::host
