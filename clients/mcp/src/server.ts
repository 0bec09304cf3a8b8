// The MCP side: tools/list from the editor's command list, tools/call as one bridge command,
// broadcasts and diagnostics as log notifications, list_changed when the offered tools change.
//
// The SDK's low-level Server is used rather than McpServer: the tools arrive at run time as JSON
// Schemas from the editor, where McpServer expects them declared in code with zod.

import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import {
  CallToolRequestSchema,
  type CallToolResult,
  ErrorCode,
  ListToolsRequestSchema,
  type LoggingLevel,
  McpError,
  type ServerNotification,
} from "@modelcontextprotocol/sdk/types.js";

import {
  AbortError,
  CommandInterrupted,
  ConnectionLost,
  QuorvaneTimeout,
  type Response,
} from "../../node/src/index.js";
import type { Editor, Level } from "./editor.js";
import {
  argumentProblems,
  type JsonObject,
  STATUS_TOOL,
  type ToolEntry,
  toolEntry,
} from "./tools.js";

export const SERVER_NAME = "quorvane-mcp";
export const SERVER_VERSION = "2.0.0";

// How long the first tools/list waits for the editor's command list when the server has just
// started, so that an assistant that lists tools at once sees the editor's tools.
const FIRST_LIST_WAIT = 5000;
const UNAVAILABLE_NOTE =
  "the editor is not running, this is the last list it gave; bridge_status says why";
// How often a call held by a reload reports progress.
const PROGRESS_INTERVAL = 1000;

const STATUS_ENTRY: ToolEntry = {
  name: STATUS_TOOL,
  description:
    "Says whether the editor is running, reloading its scripts or stopped (and why, from the " +
    "bridge's state file), with its port, its project and whether this server is connected to it. " +
    "Use it when a tool reports that the editor is not running.",
  inputSchema: { type: "object", properties: {}, additionalProperties: false },
  outputSchema: {
    type: "object",
    properties: {
      status: {
        type: "string",
        enum: ["ready", "reloading", "stopped", "unreachable", "unknown"],
        description:
          "ready or reloading while connected; stopped as the state file says; unreachable when the " +
          "state file says the editor runs but nothing answers (it crashed); unknown without a state file.",
      },
      connected: { type: "boolean" },
      port: { type: ["integer", "null"] },
      project: { type: ["string", "null"], description: "The editor's project folder." },
      stateFile: { type: ["string", "null"] },
      reason: {
        type: ["string", "null"],
        description: "The state file's reason: ready, reloading, or why the bridge stopped.",
      },
      lastUpdated: {
        type: ["string", "null"],
        description: "When the state file was written (UTC).",
      },
      summary: { type: "string" },
    },
    required: [
      "status",
      "connected",
      "port",
      "project",
      "stateFile",
      "reason",
      "lastUpdated",
      "summary",
    ],
    additionalProperties: false,
  },
};

export interface ServerOptions {
  /** Where diagnostics go besides the assistant's log (standard error in the program). */
  diagnostic: (text: string) => void;
}

export function createServer(editor: Editor, options: ServerOptions): Server {
  const server = new Server(
    { name: SERVER_NAME, version: SERVER_VERSION },
    {
      capabilities: { tools: { listChanged: true }, logging: {} },
      instructions:
        "Tools of this server are the commands of a running Unity editor, reached through the " +
        "Quorvane bridge. bridge_status tells whether the editor is running; while it reloads its " +
        "scripts, calls wait for it.",
    },
  );
  let initialized = false;
  let listed: string | null = null;

  const log = (level: Level, text: string, logger = SERVER_NAME): void => {
    options.diagnostic(`${level}: ${text}`);
    if (initialized) void server.sendLoggingMessage({ level, logger, data: text }).catch(() => {});
  };

  const tools = (): ToolEntry[] => {
    // A fixed note, not the state file's details: those change with every rewrite of the file,
    // and each change would be another list_changed for the assistant.
    const unavailable = editor.connected ? null : UNAVAILABLE_NOTE;
    const entries = (editor.commands ?? []).map((command) => toolEntry(command, unavailable));
    return [STATUS_ENTRY, ...entries];
  };

  // Tells the assistant to list again whenever what tools/list would answer differs from what
  // it answered last: a new command list, or tools becoming (un)available.
  const toolsMayHaveChanged = (): void => {
    if (!initialized || listed === null) return;
    const now = JSON.stringify(tools());
    if (now === listed) return;
    listed = now;
    void server.sendToolListChanged().catch(() => {});
  };

  server.oninitialized = () => {
    initialized = true;
  };
  editor.on("log", (level, text) => log(level, text));
  editor.on("commands", toolsMayHaveChanged);
  editor.on("availability", toolsMayHaveChanged);
  editor.on("broadcast", (message) => {
    if (!initialized) return;
    // The editor's own messages, under the logger name "editor".
    const level: LoggingLevel = "info";
    void server
      .sendLoggingMessage({
        level,
        logger: "editor",
        data: message instanceof Buffer ? message.toString("utf8") : message,
      })
      .catch(() => {});
  });

  server.setRequestHandler(ListToolsRequestSchema, async () => {
    if (editor.commands === null) await editor.settled(FIRST_LIST_WAIT);
    const entries = tools();
    listed = JSON.stringify(entries);
    return { tools: entries };
  });

  server.setRequestHandler(
    CallToolRequestSchema,
    async (request, extra): Promise<CallToolResult> => {
      const { name } = request.params;
      const args: JsonObject = request.params.arguments ?? {};
      if (name === STATUS_TOOL) {
        const status = await editor.status();
        return {
          content: [{ type: "text", text: JSON.stringify(status) }],
          structuredContent: status,
        };
      }

      if (editor.commands === null) await editor.settled(FIRST_LIST_WAIT);
      const command = editor.commands?.find((candidate) => candidate.name === name);
      if (command === undefined) {
        if (editor.commands === null && !(await editor.ensureConnected())) {
          return failure(
            `${name} cannot run: ${editor.unavailable()}. No list of its commands has been seen yet.`,
          );
        }
        throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
      }
      const problems = argumentProblems(command, args);
      if (problems !== null) return failure(problems);
      if (!(await editor.ensureConnected()))
        return failure(`${name} cannot run: ${editor.unavailable()}.`);

      const progressToken = request.params._meta?.progressToken;
      const stopProgress =
        progressToken === undefined
          ? () => {}
          : reportReloads(editor, progressToken, extra.sendNotification);
      let response: Response;
      try {
        response = await editor.run(command, args, extra.signal);
      } catch (error) {
        if (error instanceof AbortError || extra.signal.aborted) {
          log(
            "notice",
            `the assistant cancelled the call of ${name} (request ${String(extra.requestId)}); no longer waiting for its answer, which the editor may still run`,
          );
          throw error;
        }
        if (error instanceof QuorvaneTimeout) {
          // The client's message says how long it waited, and whether a reload made it longer.
          return failure(`${name}: ${error.message}`);
        }
        if (error instanceof CommandInterrupted || error instanceof ConnectionLost) {
          await editor.status(); // so that the message quotes the state file as it is now
          return failure(
            `${name}: ${error.message}. Now ${editor.unavailable() ?? "the editor is connected again"}.`,
          );
        }
        return failure(`${name} failed: ${(error as Error).message}`);
      } finally {
        stopProgress();
      }

      if (response.success === false) {
        const code = errorCode(response);
        const message =
          typeof response.error === "string" && response.error !== ""
            ? response.error
            : response.error === undefined || response.error === ""
              ? `the editor refused ${name} and gave no reason`
              : JSON.stringify(response.error);
        // No structuredContent: an assistant's client checks it against the tool's output schema,
        // which describes the data of a success.
        return failure(code === undefined ? message : `${message} (code ${JSON.stringify(code)})`);
      }
      const data = response.data ?? null;
      const result: CallToolResult = { content: [{ type: "text", text: JSON.stringify(data) }] };
      // structuredContent must be an object; other data (a list, a number) is the text alone.
      if (data !== null && typeof data === "object" && !Array.isArray(data)) {
        result.structuredContent = data as JsonObject;
      }
      return result;
    },
  );

  return server;
}

function failure(text: string): CallToolResult {
  return { content: [{ type: "text", text }], isError: true };
}

// Editors name their error codes in different places: the answer itself or its data.
function errorCode(response: Response): unknown {
  if (response["code"] !== undefined) return response["code"];
  if (response["error_code"] !== undefined) return response["error_code"];
  const data = response.data;
  if (data !== null && typeof data === "object" && !Array.isArray(data)) {
    const code = (data as JsonObject)["code"];
    if (code !== undefined) return code;
  }
  return undefined;
}

/**
 * While the editor reloads, a call's answer waits; the assistant that asked for progress hears
 * why, once a second, and once more when the reload is over. Returns the function that stops it.
 */
function reportReloads(
  editor: Editor,
  progressToken: string | number,
  send: (notification: ServerNotification) => Promise<void>,
): () => void {
  let progress = 0;
  let wasReloading = false;
  const report = (message: string): void => {
    progress += 1;
    void send({
      method: "notifications/progress",
      params: { progressToken, progress, message },
    }).catch(() => {});
  };
  const look = (): void => {
    if (editor.reloading) {
      wasReloading = true;
      report(
        "The editor is reloading its scripts; the command is held and runs when the reload is over.",
      );
    } else if (wasReloading) {
      wasReloading = false;
      report("The editor finished reloading; waiting for the command's answer.");
    }
  };
  const timer = setInterval(look, PROGRESS_INTERVAL);
  look();
  return () => clearInterval(timer);
}
