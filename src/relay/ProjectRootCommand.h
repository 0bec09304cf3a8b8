// The project-root command, answered by the bridge itself from the data path it was started with.
#pragma once

#include <string>

#include "relay/CommandScan.h"

namespace quorvane {

// The parent folder of the data folder, with "/" separators and no trailing "/" (except "/"
// itself); empty when the path has no separator left once trailing ones are removed.
std::string ProjectRootFromDataPath(std::string path);

// {"type":"manage_editor","params":{"action":"get_project_root"}}, other members ignored.
bool IsGetProjectRootCommand(const CommandFacts& facts);

// The answer for `root`, members of every object in byte order of their names, compact. Throws
// when `root` is not valid UTF-8.
std::string BuildProjectRootAnswer(const std::string& root);

}  // namespace quorvane
