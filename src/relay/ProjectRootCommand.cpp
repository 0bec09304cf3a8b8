/*
 * Derives the project root from the data path, recognises the command that asks for it and builds
 * the JSON answer.
 */
#include "relay/ProjectRootCommand.h"

#include <nlohmann/json.hpp>

namespace quorvane {

std::string ProjectRootFromDataPath(std::string path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  // For "C:/Game/Assets/" the trailing slash is already gone, the last one left is at 7, and
  // "C:/Game" remains.
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // For "/Assets", cutting at 0 would leave an empty string.
  if (slash == 0) return "/";
  // A folder directly under a drive: "C:" alone would name the drive's current folder.
  if (slash == 2 && path[1] == ':') return path.substr(0, 3);
  path.resize(slash);
  return path;
}

bool IsGetProjectRootCommand(const CommandFacts& facts) {
  return facts.isObject && facts.type == "manage_editor" && facts.paramsIsObject &&
         facts.action == "get_project_root";
}

std::string BuildProjectRootAnswer(const std::string& root) {
  nlohmann::json inner;
  inner["success"] = true;
  inner["message"] = "Project root resolved.";
  // The library turns a list of name-value pairs into an object, here with one member.
  inner["data"] = {{"projectRoot", root}};
  nlohmann::json outer;
  outer["success"] = true;
  outer["message"] = "Command executed successfully";
  outer["data"] = std::move(inner);
  return outer.dump();
}

}  // namespace quorvane
