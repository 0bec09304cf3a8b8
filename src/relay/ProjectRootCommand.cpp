#include "relay/ProjectRootCommand.h"

#include <nlohmann/json.hpp>

#include "connections/WireProtocol.h"
#include "core/Quorvane.h"

namespace quorvane {

bool IsGetProjectRootCommand(const CommandFacts& facts) {
  return facts.isObject && facts.type == "manage_editor" && facts.paramsIsObject &&
         facts.action == "get_project_root";
}

std::string BuildProjectRootAnswer(const std::string& root) {
  nlohmann::json inner;
  inner["success"] = true;
  inner["message"] = "Project root resolved.";
  inner["data"] = {{"projectRoot", root}};
  nlohmann::json outer;
  outer["success"] = true;
  outer["message"] = "Command executed successfully";
  outer["data"] = std::move(inner);
  return outer.dump();
}

bool Quorvane::TryHandleGetProjectRoot(const CommandFacts& facts, std::string& response) {
  if (!IsGetProjectRootCommand(facts)) return false;
  const std::string root = ProjectRootFromDataPath(CopyDataPath());
  if (root.empty()) return false;
  try {
    response = BuildProjectRootAnswer(root);
    return true;
  } catch (...) {
    // A root that is not valid UTF-8 cannot be written as JSON: the host answers instead.
    return false;
  }
}

}  // namespace quorvane
