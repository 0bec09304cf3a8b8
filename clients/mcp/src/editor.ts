// The editor as the MCP server sees it: one bridge client that listens for broadcasts, the state
// file read twice a second, and the editor's last known command list.
//
// The state file is the only thing that tells a stopped editor from a crashed one, a reload from
// a busy editor, and where a restarted editor listens now. So it is read on a timer, and each
// change is acted on: a reconnect attempt when the editor is back, a fresh command list after a
// reload or a reconnection, an "availability" event when tools start or stop being runnable.

import { EventEmitter } from "node:events";

import {
  BridgeState,
  BridgeUnreachable,
  Client,
  CommandFailed,
  type CommandInfo,
  ProtocolError,
  NoStateFile,
  READY,
  type Response,
  RELOADING,
  STOPPED,
  type Status,
} from "../../node/src/index.js";
import { commandsFromList, type EditorCommand } from "./tools.js";

// How long a call waits for a reconnection already under way before it is refused.
const QUICK_TRY = 1000;
// Beyond a command's own time limit: the editor's time-out answer has to travel too.
const OWN_LIMIT_SLACK = 5000;

export interface EditorOptions {
  project?: string;
  stateFile?: string;
  port?: number;
  host?: string;
  /** Milliseconds one call may wait for its answer. */
  timeoutMs: number;
  /** How often the state file is read, in milliseconds (default 500). */
  stateInterval?: number;
}

export type Level = "debug" | "info" | "notice" | "warning" | "error";

export interface EditorEvents {
  /** The command list changed (or was fetched for the first time). */
  commands: [];
  /** The editor became runnable or stopped being runnable. */
  availability: [];
  /** A frame the editor pushed to every listening tool. */
  broadcast: [message: unknown];
  /** Something worth a line in the log. */
  log: [level: Level, text: string];
}

/** What bridge_status answers. */
export interface BridgeStatus extends Record<string, unknown> {
  /** ready, reloading or stopped; unreachable when the state file says the editor runs but it
   * cannot be reached (a crash); unknown without a state file and a connection. */
  status: Status | "unreachable" | "unknown";
  connected: boolean;
  port: number | null;
  project: string | null;
  stateFile: string | null;
  reason: string | null;
  lastUpdated: string | null;
  summary: string;
}

export class Editor extends EventEmitter<EditorEvents> {
  readonly client: Client;
  readonly timeoutMs: number;
  /** The last command list the editor gave; null until one was received. */
  commands: EditorCommand[] | null = null;
  /** The last reading of the state file (null: none, or no state file is used). */
  state: BridgeState | null = null;
  /** Why the last reading of the state file failed, if it did. */
  stateError: Error | null = null;

  private listText: string | null = null;
  private refreshing: Promise<void> | null = null;
  private refreshAgain = false;
  private timer: NodeJS.Timeout | null = null;
  private lastAttempt = -Infinity;
  private wasConnected = false;
  private closed = false;
  private readonly stateInterval: number;
  private firstAttempt: Promise<void> | null = null;

  constructor(options: EditorOptions) {
    super();
    this.timeoutMs = options.timeoutMs;
    this.stateInterval = options.stateInterval ?? 500;
    this.client = new Client({
      ...(options.project !== undefined ? { project: options.project } : {}),
      ...(options.stateFile !== undefined ? { stateFile: options.stateFile } : {}),
      ...(options.port !== undefined ? { port: options.port } : {}),
      ...(options.host !== undefined ? { host: options.host } : {}),
      timeout: options.timeoutMs,
      broadcasts: true,
      platform: "quorvane-mcp",
      // Only the listeners below read broadcasts; a queue would only grow.
      broadcastBacklog: 0,
    });
    this.client.on("broadcast", (message) => this.emit("broadcast", message));
    this.client.on("connect", ({ port, reconnect }) => {
      this.emit(
        "log",
        "info",
        `${reconnect ? "reconnected" : "connected"} to the editor on port ${port}`,
      );
      this.wasConnected = true;
      this.emit("availability");
      this.refreshCommands();
    });
    this.client.on("disconnect", (error) => {
      this.emit("log", "warning", `lost the connection to the editor: ${error.message}`);
      this.wasConnected = false;
      this.emit("availability");
    });
  }

  /** Starts connecting and watching the state file. */
  start(): void {
    this.firstAttempt = this.readState().then(() => this.tryConnect());
    this.timer = setInterval(() => {
      // An unhandled rejection would end the server; a failed tick is only logged.
      this.tick().catch((error: unknown) => {
        this.emit("log", "error", `watching the editor failed: ${String(error)}`);
      });
    }, this.stateInterval);
    this.timer.unref();
  }

  /** Resolves once the first connection attempt (and its command list) is over, or after `ms`. */
  async settled(ms: number): Promise<void> {
    let timer: NodeJS.Timeout | undefined;
    const limit = new Promise<void>((resolve) => {
      timer = setTimeout(resolve, ms);
    });
    try {
      await Promise.race([
        (async () => {
          await this.firstAttempt;
          await this.refreshing;
        })(),
        limit,
      ]);
    } finally {
      clearTimeout(timer);
    }
  }

  get connected(): boolean {
    return this.client.connected;
  }

  get reloading(): boolean {
    return this.state?.status === RELOADING;
  }

  async close(): Promise<void> {
    this.closed = true;
    if (this.timer !== null) clearInterval(this.timer);
    await this.client.close();
  }

  /**
   * Makes sure a call can go out now: true when connected. A stopped editor is known at once from
   * the state file; an editor that the state file says runs gets one quick try, so that a call
   * right after a restart, or right after the server started, is not refused for nothing.
   */
  async ensureConnected(): Promise<boolean> {
    if (this.connected) return true;
    await this.firstAttempt;
    await this.readState();
    if (this.connected) return true;
    if (this.client.target.stateFile !== null && (this.state === null || !this.state.running)) {
      return false;
    }
    try {
      // One attempt, or none while the client is already reconnecting after a drop; then a short
      // wait for that reconnection.
      await this.client.connect();
      if (!this.connected) await this.client.waitConnected({ timeout: QUICK_TRY });
    } catch {
      // describeState() says why.
    }
    return this.connected;
  }

  /** Why calls cannot run now, or null when they can. */
  unavailable(): string | null {
    if (this.connected) return null;
    return `the editor is not running (${this.describeState()})`;
  }

  /** What the state file says, in a few words, for messages. */
  describeState(): string {
    const file = this.client.target.stateFile;
    if (file === null) return `nothing answers on port ${this.client.target.port}`;
    if (this.stateError instanceof NoStateFile) {
      return `there is no state file ${file} yet: the editor has not run the bridge in this project`;
    }
    if (this.stateError !== null)
      return `the state file ${file} cannot be read: ${this.stateError.message}`;
    if (this.state === null) return `the state file ${file} has not been read yet`;
    const state = this.state;
    if (state.status === STOPPED) {
      return `the state file says the bridge stopped: ${state.reason}${state.lastUpdated ? `, at ${state.lastUpdated}` : ""}`;
    }
    const last = this.client.lastError;
    // The client's own words for a stale file already say all of it.
    if (last instanceof BridgeUnreachable && last.stale) return last.message;
    return `the state file says ${state.describe()}, but no connection could be made${last ? ` (${last.message})` : ""}; the editor may have crashed`;
  }

  /** Everything bridge_status reports. */
  async status(): Promise<BridgeStatus> {
    await this.readState();
    const state = this.state;
    const target = this.client.target;
    const connected = this.connected;
    // A state file left behind by a crash says "ready" for a port nobody serves: without a
    // connection, only "stopped" is taken from the file as it stands.
    let status: BridgeStatus["status"];
    if (connected) status = state?.status === RELOADING ? RELOADING : "ready";
    else if (state?.status === STOPPED) status = STOPPED;
    else if (state !== null) status = "unreachable";
    else status = "unknown";
    const port = this.client.port ?? (state !== null && state.running ? state.port : target.port);
    const project =
      this.client.greeting?.projectRoot ?? target.project ?? (state?.projectRoot || null);
    let summary: string;
    if (connected) {
      summary =
        status === RELOADING
          ? `The editor is reloading its scripts; commands wait until it finishes (port ${port}).`
          : `The editor is running and connected on port ${port}.`;
    } else {
      summary = `Not connected: ${this.describeState()}.`;
    }
    return {
      status,
      connected,
      port: port ?? null,
      project,
      stateFile: target.stateFile,
      reason: state?.reason ?? null,
      lastUpdated: state?.lastUpdated || null,
      summary,
    };
  }

  /**
   * How long a call of `command` waits: the server's limit, or longer for a command that
   * declares a longer limit of its own, so that its own time-out answer still comes through.
   */
  callTimeout(command: EditorCommand): number {
    const own = command.timeoutMs === undefined ? 0 : command.timeoutMs + OWN_LIMIT_SLACK;
    return Math.max(this.timeoutMs, own);
  }

  /** Runs one command; rejects as the bridge client does (time-out, abort, lost connection). */
  async run(command: EditorCommand, params: unknown, signal: AbortSignal): Promise<Response> {
    return this.client.request(
      { type: command.name, params },
      { timeout: this.callTimeout(command), signal },
    );
  }

  /** Fetches list_commands again; overlapping requests are folded into one more fetch. */
  refreshCommands(): void {
    if (this.refreshing !== null) {
      this.refreshAgain = true;
      return;
    }
    this.refreshing = (async () => {
      do {
        this.refreshAgain = false;
        await this.fetchCommands();
      } while (this.refreshAgain && !this.closed);
    })().finally(() => {
      this.refreshing = null;
    });
  }

  private async fetchCommands(): Promise<void> {
    let list: CommandInfo[];
    try {
      list = await this.client.commands({ timeout: this.timeoutMs });
    } catch (error) {
      if (this.closed) return;
      if (!(error instanceof CommandFailed || error instanceof ProtocolError)) {
        // No answer at all (the connection went, or the editor is busy): the next connection
        // or reload asks again, and the last list stays.
        this.emit(
          "log",
          "warning",
          `could not fetch the editor's command list: ${messageOf(error)}`,
        );
        return;
      }
      // An answer without a usable list: an editor package too old to list its commands, a
      // failure, or a malformed entry. The editor then offers no tools.
      this.emit("log", "warning", `the editor gave no command list: ${messageOf(error)}`);
      list = [];
    }
    const data = { commands: list };
    const text = JSON.stringify(data);
    if (text === this.listText) return;
    this.listText = text;
    this.commands = commandsFromList(data, (warning) => this.emit("log", "warning", warning));
    this.emit("log", "info", `the editor offers ${this.commands.length} commands`);
    this.emit("commands");
  }

  private async readState(): Promise<void> {
    if (this.client.target.stateFile === null) return;
    const before = this.state;
    try {
      this.state = await this.client.target.readState(200);
      this.stateError = null;
    } catch (error) {
      // Whatever keeps the file from being read (it is missing, half written, or not ours to
      // read) is reported by bridge_status and in the messages of refused calls.
      this.stateError = error instanceof Error ? error : new Error(String(error));
      return;
    }
    const after = this.state as BridgeState;
    if (before === null || before.lastUpdated === after.lastUpdated) return;
    if (after.status === RELOADING) {
      this.emit("log", "info", "the editor is reloading its scripts; calls wait until it finishes");
    } else if (after.status === READY && this.connected) {
      // A reload ended (perhaps between two readings): the editor's commands may be others now.
      // A restart is handled by the reconnection, which fetches the list too.
      if (before.status === RELOADING) this.emit("log", "info", "the editor finished reloading");
      this.refreshCommands();
    }
  }

  private async tick(): Promise<void> {
    if (this.closed) return;
    await this.readState();
    if (!this.connected) await this.tryConnect();
    if (this.connected !== this.wasConnected) {
      this.wasConnected = this.connected;
      this.emit("availability");
    }
  }

  // One attempt at a time; the client itself keeps retrying after a connection it had dropped,
  // but an editor that was not running when the server started has to be looked for here.
  private async tryConnect(): Promise<void> {
    if (this.closed || this.connected) return;
    const now = performance.now();
    const state = this.state;
    // With a state file, try whenever it says the bridge runs; with only a port, every 2 s.
    if (this.client.target.stateFile !== null && (state === null || !state.running)) return;
    if (this.client.target.stateFile === null && now - this.lastAttempt < 2000) return;
    this.lastAttempt = now;
    try {
      await this.client.connect();
    } catch {
      // lastError says why; describeState() reports it when a call needs the editor.
    }
  }
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
