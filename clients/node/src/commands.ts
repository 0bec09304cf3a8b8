// The editor's own description of the commands it runs, as `list_commands` answers it:
//
//   {"success": true, "data": {"commands": [
//     {"name": "echo", "description": "...", "params": {JSON Schema}, "result": {JSON Schema}}, ...]}}
//
// "result" is optional. An editor package older than the command answers it with
// "success": false and an error that says the command is unknown.

import { ProtocolError } from "./errors.js";

export const LIST_COMMANDS = "list_commands";

/** A JSON Schema, as a parsed JSON object. */
export type JsonSchema = Record<string, unknown>;

/** One command the editor runs. */
export interface CommandInfo {
  /** The command's "type". */
  readonly name: string;
  readonly description: string;
  /** What its "params" must look like. */
  readonly params: JsonSchema;
  /** What its response's "data" looks like, when the editor says. */
  readonly result?: JsonSchema;
}

/** Whether a failed answer says the editor does not know the command at all. */
export function saysUnknown(response: Record<string, unknown>): boolean {
  const text = `${String(response["error"] ?? "")} ${String(response["message"] ?? "")}`;
  return /\bunknown\b|\bunsupported\b|not supported/i.test(text);
}

/** The commands of a successful answer; ProtocolError, naming the entry, when it is malformed. */
export function commandList(response: Record<string, unknown>): CommandInfo[] {
  const data = response["data"];
  const commands = isObject(data) ? data["commands"] : undefined;
  if (!Array.isArray(commands)) {
    throw new ProtocolError(
      `the ${LIST_COMMANDS} answer has no data.commands array: ${JSON.stringify(response)}`,
    );
  }
  return commands.map((entry: unknown, index) => {
    const problem = entryProblem(entry);
    if (problem !== null) {
      throw new ProtocolError(
        `entry ${index} of the ${LIST_COMMANDS} answer ${problem}: ${JSON.stringify(entry)}`,
      );
    }
    return entry as unknown as CommandInfo;
  });
}

function entryProblem(entry: unknown): string | null {
  if (!isObject(entry)) return "is not an object";
  if (typeof entry["name"] !== "string" || entry["name"] === "") return "has no name";
  if (typeof entry["description"] !== "string") return "has no description";
  if (!isObject(entry["params"])) return "has no params schema";
  if (entry["result"] !== undefined && !isObject(entry["result"])) {
    return "has a result schema that is not an object";
  }
  return null;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}
