// The project-root command, answered by the bridge itself from the data path it was started with.
#pragma once

#include <string>

#include "relay/CommandScan.h"

namespace quorvane {

// {"type":"manage_editor","params":{"action":"get_project_root"}}, other members ignored.
bool IsGetProjectRootCommand(const CommandFacts& facts);

// The answer for `root`, members of every object in byte order of their names, compact. Throws
// when `root` is not valid UTF-8.
std::string BuildProjectRootAnswer(const std::string& root);

}  // namespace quorvane
