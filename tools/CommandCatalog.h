// The host's answer to list_commands: every command it runs, with what it does, the params it
// takes as a JSON Schema (draft 2020-12) and, where the answer's data has a fixed shape, a schema
// of that data. Tools turn the list into their own vocabulary (an assistant's tool list, a
// command-line completion), so it says exactly what the handlers in ManagedSide.cpp accept.
#pragma once

#include <nlohmann/json.hpp>

namespace quorvane::host {

// {"commands":[{"name":..,"description":..,"params":SCHEMA,"result":SCHEMA?}, ...]}, in the order
// the host's README lists them. Built once; safe to call from any thread.
const nlohmann::ordered_json& CommandCatalog();

}  // namespace quorvane::host
