// From the editor's command list to MCP tools, and the argument check that runs before a call
// is sent. The list is the answer to list_commands:
//   {"commands":[{"name":..,"description":..,"params":SCHEMA,"result":SCHEMA?}, ...]}
// with JSON Schemas of draft 2020-12.

import { Ajv2020, type ErrorObject, type ValidateFunction } from "ajv/dist/2020.js";

export type JsonObject = Record<string, unknown>;

/** One editor command as the server offers it. */
export interface EditorCommand {
  name: string;
  description: string;
  inputSchema: JsonObject & { type: "object" };
  outputSchema?: JsonObject & { type: "object" };
  /** Null when the schema could not be compiled; the editor then checks the params itself. */
  validate: ValidateFunction | null;
  /** The command's own time limit in milliseconds, when the editor declares one. */
  timeoutMs?: number;
}

/** What a tool entry of tools/list holds. */
export interface ToolEntry {
  name: string;
  description: string;
  inputSchema: JsonObject & { type: "object" };
  outputSchema?: JsonObject & { type: "object" };
}

export const STATUS_TOOL = "bridge_status";

// The names MCP clients accept for tools; an entry with another name could make a client refuse
// the whole list.
const TOOL_NAME = /^[A-Za-z0-9_.-]{1,128}$/;

function isObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isObjectSchema(value: unknown): value is JsonObject & { type: "object" } {
  return isObject(value) && value["type"] === "object";
}

/**
 * Turns the data of a list_commands answer into commands. Entries that cannot be offered are
 * left out and explained through `warn`; a schema that does not compile keeps its command, and
 * the editor then judges the params on its own.
 */
export function commandsFromList(data: unknown, warn: (text: string) => void): EditorCommand[] {
  const entries = isObject(data) ? data["commands"] : undefined;
  if (!Array.isArray(entries)) {
    warn('the editor\'s list_commands answer has no "commands" list; it offers no tools');
    return [];
  }
  // A fresh validator per list: schemas of a previous list (with the same $id, say) must not
  // linger after the editor changed them.
  const ajv = new Ajv2020({ strict: false, allErrors: true });
  const seen = new Set<string>();
  const commands: EditorCommand[] = [];
  for (const entry of entries) {
    const name = isObject(entry) ? entry["name"] : undefined;
    if (typeof name !== "string" || !TOOL_NAME.test(name)) {
      warn(
        `left out the command ${JSON.stringify(name)}: a tool name is 1 to 128 letters, digits, "_", "-" or "."`,
      );
      continue;
    }
    if (name === STATUS_TOOL) {
      warn(`left out the editor's command ${name}: the server's own tool has that name`);
      continue;
    }
    if (seen.has(name)) {
      warn(`left out a second command named ${name}`);
      continue;
    }
    seen.add(name);
    const item = entry as JsonObject;
    const description = typeof item["description"] === "string" ? item["description"] : "";
    let inputSchema: JsonObject & { type: "object" };
    let validate: ValidateFunction | null = null;
    if (isObjectSchema(item["params"])) {
      inputSchema = item["params"];
      try {
        validate = ajv.compile(inputSchema);
      } catch (error) {
        warn(
          `the params schema of ${name} does not compile (${(error as Error).message}); the editor checks its params itself`,
        );
      }
    } else {
      // MCP needs an object schema; a command without one takes whatever the editor accepts.
      inputSchema = { type: "object" };
      if (item["params"] !== undefined) {
        warn(`the params schema of ${name} is not an object schema; any arguments are passed on`);
      }
    }
    const command: EditorCommand = { name, description, inputSchema, validate };
    if (isObjectSchema(item["result"])) command.outputSchema = item["result"];
    const timeoutMs = item["timeoutMs"];
    if (typeof timeoutMs === "number" && Number.isFinite(timeoutMs) && timeoutMs > 0) {
      command.timeoutMs = timeoutMs;
    }
    commands.push(command);
  }
  return commands;
}

/** The tool entry of a command; `unavailable` says why it cannot run now, if it cannot. */
export function toolEntry(command: EditorCommand, unavailable: string | null): ToolEntry {
  const description =
    unavailable === null
      ? command.description
      : `[Unavailable: ${unavailable}] ${command.description}`;
  const entry: ToolEntry = { name: command.name, description, inputSchema: command.inputSchema };
  if (command.outputSchema !== undefined) entry.outputSchema = command.outputSchema;
  return entry;
}

/**
 * Checks a call's arguments against the command's params schema. Returns null when they pass,
 * else one sentence that names each argument at fault, for the assistant to correct its call.
 */
export function argumentProblems(command: EditorCommand, args: JsonObject): string | null {
  const validate = command.validate;
  if (validate === null || validate(args)) return null;
  const problems = (validate.errors ?? []).map(describeError);
  const unique = [...new Set(problems)];
  return `Invalid arguments for ${command.name}: ${unique.join("; ")}. Nothing was sent to the editor.`;
}

function describeError(error: ErrorObject): string {
  const at = argumentPath(error.instancePath);
  const params = error.params as Record<string, unknown>;
  switch (error.keyword) {
    case "required":
      return `missing required argument ${quote(join(at, String(params["missingProperty"])))}`;
    case "additionalProperties":
      return `unknown argument ${quote(join(at, String(params["additionalProperty"])))}`;
    case "enum":
      return `${subject(at)} must be one of ${(params["allowedValues"] as unknown[]).map((v) => JSON.stringify(v)).join(", ")}`;
    default:
      return `${subject(at)} ${error.message ?? "is not valid"}`;
  }
}

/** "/a/0/b" becomes "a[0].b"; the JSON Pointer escapes ~1 and ~0 are undone. */
function argumentPath(pointer: string): string {
  if (pointer === "") return "";
  let path = "";
  for (const raw of pointer.slice(1).split("/")) {
    const part = raw.replace(/~1/g, "/").replace(/~0/g, "~");
    path += /^\d+$/.test(part) ? `[${part}]` : path === "" ? part : `.${part}`;
  }
  return path;
}

function join(at: string, member: string): string {
  return at === "" ? member : `${at}.${member}`;
}

function quote(path: string): string {
  return JSON.stringify(path);
}

function subject(at: string): string {
  return at === "" ? "the arguments" : `argument ${quote(at)}`;
}
