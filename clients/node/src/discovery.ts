// Finding the bridge: the state file it publishes and the target a tool points at.
//
// The state file (PROJECT/Library/QuorvaneBridge.json) is one JSON object:
//   "unity_port"    the TCP port, -1 while the bridge is stopped
//   "project_path"  the editor's data folder, PROJECT/Assets
//   "reloading"     true while the editor cannot run commands (they are held, not lost)
//   "reason"        "ready", "reloading", or why the bridge stopped
//   "last_updated"  UTC time of the write, like 2025-03-04T05:06:07.005Z

import { readFile } from "node:fs/promises";
import { join, resolve as resolvePath } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { inspect } from "node:util";

import { BridgeNotRunning, NoStateFile, StateFileUnreadable } from "./errors.js";
import { loopbackHost, projectRootFromDataPath } from "./protocol.js";

export const STATE_FILE_NAME = "QuorvaneBridge.json";

export const READY = "ready";
export const RELOADING = "reloading";
export const STOPPED = "stopped";
export type Status = typeof READY | typeof RELOADING | typeof STOPPED;

/** Where the bridge of a project publishes its state. */
export function stateFileForProject(project: string): string {
  return join(project, "Library", STATE_FILE_NAME);
}

/** One reading of the state file. */
export class BridgeState {
  constructor(
    readonly path: string,
    /** -1 while the bridge is stopped. */
    readonly port: number,
    /** The data folder, PROJECT/Assets. */
    readonly projectPath: string,
    readonly reloading: boolean,
    /** "ready", "reloading", or why the bridge stopped. */
    readonly reason: string,
    readonly lastUpdated: string,
    readonly raw: Record<string, unknown>,
  ) {}

  get running(): boolean {
    return this.port > 0;
  }

  /** A stopped bridge counts as stopped even when it stopped in the middle of a reload. */
  get status(): Status {
    if (!this.running) return STOPPED;
    return this.reloading ? RELOADING : READY;
  }

  get projectRoot(): string {
    return projectRootFromDataPath(this.projectPath);
  }

  /** When the file was written, or null when its time stamp is not in the bridge's format. */
  updatedAt(): Date | null {
    const match = /^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2})\.(\d{1,6})Z$/.exec(this.lastUpdated);
    if (match === null) return null;
    const stamp = Date.parse(`${match[1]}.${(match[2] ?? "").padEnd(3, "0").slice(0, 3)}Z`);
    return Number.isNaN(stamp) ? null : new Date(stamp);
  }

  /** Milliseconds since the file was written, or null when that is unknown. */
  ageMs(): number | null {
    const stamp = this.updatedAt();
    return stamp === null ? null : Math.max(0, Date.now() - stamp.getTime());
  }

  describe(): string {
    const since = this.lastUpdated ? ` since ${this.lastUpdated}` : "";
    if (this.status === STOPPED) return `stopped${since}, reason '${this.reason}'`;
    if (this.status === RELOADING) {
      return `reloading on port ${this.port}${since}; commands are held until it finishes`;
    }
    return `ready on port ${this.port}${since}`;
  }
}

/**
 * Reads the state file.
 *
 * The bridge truncates the file and then writes it in place, so a reader can catch it empty or
 * half written; such readings are retried for up to `settle` milliseconds before giving up with
 * StateFileUnreadable. A missing file is NoStateFile at once.
 */
export async function readStateFile(path: string, settle = 1000): Promise<BridgeState> {
  const deadline = performance.now() + settle;
  let delay = 10;
  for (;;) {
    let text: Buffer;
    try {
      text = await readFile(path);
    } catch (error) {
      const code = (error as NodeJS.ErrnoException).code;
      if (code === "ENOENT") throw new NoStateFile(path);
      throw new StateFileUnreadable(path, code ?? String(error));
    }
    try {
      return parseState(path, text);
    } catch (error) {
      if (!(error instanceof StateFileUnreadable) || performance.now() >= deadline) throw error;
    }
    await sleep(delay);
    delay = Math.min(delay * 2, 100);
  }
}

function parseState(path: string, text: Buffer): BridgeState {
  const body = text.toString("utf8");
  if (body.trim() === "") throw new StateFileUnreadable(path, "it is empty");
  let doc: unknown;
  try {
    doc = JSON.parse(body);
  } catch (error) {
    throw new StateFileUnreadable(path, `it is not complete JSON (${(error as Error).message})`);
  }
  if (doc === null || typeof doc !== "object" || Array.isArray(doc)) {
    throw new StateFileUnreadable(path, "it is not a JSON object");
  }
  const members = doc as Record<string, unknown>;
  const port = members["unity_port"];
  if (typeof port !== "number" || !Number.isInteger(port)) {
    throw new StateFileUnreadable(path, 'it has no integer "unity_port"');
  }
  return new BridgeState(
    path,
    port,
    text_(members["project_path"]),
    members["reloading"] === true,
    text_(members["reason"]),
    text_(members["last_updated"]),
    members,
  );
}

function text_(value: unknown): string {
  return typeof value === "string" ? value : "";
}

export interface TargetOptions {
  project?: string | undefined;
  stateFile?: string | undefined;
  port?: number | undefined;
  host?: string | undefined;
}

/** The port to use now, the state file it came from (if any) and the project to expect. */
export interface Resolved {
  readonly port: number;
  readonly state: BridgeState | null;
  readonly expectedRoot: string | null;
}

/** What a tool points at: a project, a state file, a port, or a port plus either. */
export class Target {
  readonly host: string;
  readonly project: string | null;
  readonly stateFile: string | null;
  readonly port: number | null;

  constructor(options: TargetOptions) {
    this.host = loopbackHost(options.host ?? "127.0.0.1");
    const { port } = options;
    if (port !== undefined && typeof port !== "number") {
      // A port read from an environment variable or a command line is still text.
      throw new TypeError(
        `port must be a number, not the ${typeof port} ${inspect(port)} (use Number(...) on it)`,
      );
    }
    if (port !== undefined && (!Number.isInteger(port) || port <= 0 || port >= 65536)) {
      throw new RangeError(`port ${port} is not a TCP port number`);
    }
    if (options.project === undefined && options.stateFile === undefined && port === undefined) {
      throw new TypeError("give a project folder, a state file or a port");
    }
    this.project = options.project === undefined ? null : resolvePath(options.project);
    let stateFile = options.stateFile;
    if (stateFile === undefined && this.project !== null)
      stateFile = stateFileForProject(this.project);
    this.stateFile = stateFile === undefined ? null : resolvePath(stateFile);
    this.port = port ?? null;
  }

  async readState(settle = 1000): Promise<BridgeState | null> {
    return this.stateFile === null ? null : readStateFile(this.stateFile, settle);
  }

  /** Picks the port to use now; throws when the state file rules out a connection. */
  async resolve(settle = 1000): Promise<Resolved> {
    if (this.port !== null) {
      // A fixed port wins; the state file, if any, is only consulted for reload waits.
      let state: BridgeState | null = null;
      try {
        state = await this.readState(settle);
      } catch (error) {
        if (!(error instanceof NoStateFile || error instanceof StateFileUnreadable)) throw error;
      }
      return { port: this.port, state, expectedRoot: this.expectedRoot(state) };
    }
    const state = (await this.readState(settle)) as BridgeState;
    if (!state.running) throw new BridgeNotRunning(state.path, state.reason, state.lastUpdated);
    return { port: state.port, state, expectedRoot: this.expectedRoot(state) };
  }

  /** The project the greeting must name: the given folder, else the state file's. */
  expectedRoot(state: BridgeState | null): string | null {
    if (this.project !== null) return this.project;
    if (state !== null && state.projectRoot) return state.projectRoot;
    return null;
  }

  describe(): string {
    if (this.port !== null) return `port ${this.port} on ${this.host}`;
    if (this.project !== null) return `the project ${this.project}`;
    return `the state file ${this.stateFile}`;
  }
}
