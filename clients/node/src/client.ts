// A client for the bridge: one connection, any number of commands in flight, broadcasts as an
// async iterator and as events, time-outs that know about reloads, and reconnection after the
// editor restarts. The connection itself, its opening, the reload-aware deadline and the
// broadcast inbox live in modules of their own; this class ties them together.

import { EventEmitter } from "node:events";
import { randomBytes } from "node:crypto";
import { inspect } from "node:util";

import { LIST_COMMANDS, commandList, saysUnknown, type CommandInfo } from "./commands.js";
import { Connection, Waiter, type ConnectionOwner } from "./connection.js";
import { ReloadAwareDeadline } from "./deadline.js";
import { RELOADING, Target, type BridgeState } from "./discovery.js";
import {
  AbortError,
  ClientClosed,
  CommandFailed,
  CommandInterrupted,
  ConnectError,
  ConnectionLost,
  DiscoveryError,
  FrameTooLarge,
  InvalidCommand,
  ProtocolError,
  QuorvaneError,
  QuorvaneTimeout,
  UnknownCommand,
} from "./errors.js";
import { discard, openConnection, type Opened, type OpenOptions } from "./handshake.js";
import { BroadcastInbox } from "./inbox.js";
import { encodeCommand, type Greeting } from "./protocol.js";
import { LONGEST_TIMER, duration, milliseconds } from "./time.js";

/** A command: a JSON object, normally with a string "type" and a "params" value. */
export type Command = { type?: string; params?: unknown; request_id?: string } & Record<
  string,
  unknown
>;

/** The bridge's response object; the editor decides what else it holds. */
export type Response = {
  success?: boolean;
  message?: string;
  data?: unknown;
  error?: string;
  request_id?: string;
} & Record<string, unknown>;

export interface ClientOptions {
  /** The project folder; the state file is PROJECT/Library/QuorvaneBridge.json. */
  project?: string;
  /** The state file, when it is not in the project's Library folder (or no project is given). */
  stateFile?: string;
  /** A fixed port; the state file, if any, is then only read to notice reloads. */
  port?: number;
  /** 127.0.0.1 (default), any other 127.x.y.z, or ::1. */
  host?: string;
  /** Milliseconds each command, ping and broadcast wait may take (default 10000). */
  timeout?: number;
  /** Milliseconds for the TCP connection and the handshake (default 5000). */
  connectTimeout?: number;
  /** Longest a command may wait in all while the editor reloads, in ms (default 300000). */
  reloadCap?: number;
  /** Announce CLIENT_VERSION=2 and receive broadcasts (default false). */
  broadcasts?: boolean;
  /** The name sent in the PLATFORM hello (default "node"). */
  platform?: string;
  /** Reconnect in the background after the connection drops (default true). */
  autoReconnect?: boolean;
  /** Cap of the doubling delay between reconnection attempts, in ms (default 2000). */
  maxBackoff?: number;
  /** The bridge's frame limit, when known: larger commands are refused before sending. */
  maxFrameBytes?: number;
  /** Refuse a bridge whose greeting names another project (default true). */
  checkProject?: boolean;
  /** How many broadcasts wait for nextBroadcast() or an iterator; the oldest go first
   * (default 10000; 0 keeps none, for a client that only listens to events). */
  broadcastBacklog?: number;
  /** Let Node exit while the client is idle, as if it were closed (default false); a call that
   * waits on the client still keeps Node running until it is done. */
  unref?: boolean;
}

export interface WaitOptions {
  /** Milliseconds; defaults to the client's `timeout`. */
  timeout?: number;
  signal?: AbortSignal;
}

export interface ConnectOptions {
  /** Keep trying for this many milliseconds before giving up (default 0: one attempt). */
  retryFor?: number;
  signal?: AbortSignal;
}

export interface BroadcastIterationOptions {
  /** End the iteration when no broadcast came for this many milliseconds (default: never). */
  idleTimeout?: number;
  /** End the iteration when this signal aborts. */
  signal?: AbortSignal;
}

export interface ClientEvents {
  broadcast: [message: unknown];
  connect: [info: { port: number; greeting: Greeting; reconnect: boolean }];
  disconnect: [error: Error];
}

const PROJECT_ROOT_TYPE = "manage_editor";
const PROJECT_ROOT_PARAMS = { action: "get_project_root" };
const NOTHING = (): void => undefined;

/**
 * A connection to the bridge of one editor.
 *
 * Name the editor by its project folder, its state file, or a port. Commands share the one
 * connection and each call gets its own response, matched by "request_id", whatever order the
 * editor answers in.
 *
 * When the connection drops (the editor restarted or reloaded its plug-in) the client reconnects
 * in the background, re-reading the state file for the new port, with capped exponential
 * back-off. It never sends a command again by itself: a command that was in flight rejects with
 * CommandInterrupted, because the editor may already have run it.
 *
 * Events: "broadcast" (message), "connect" ({ port, greeting, reconnect }), "disconnect" (error).
 */
export class Client extends EventEmitter<ClientEvents> {
  readonly target: Target;
  readonly timeout: number;
  readonly connectTimeout: number;
  readonly reloadCap: number;
  readonly broadcastsEnabled: boolean;
  readonly platform: string;
  readonly autoReconnect: boolean;
  readonly maxBackoff: number;
  readonly maxFrameBytes: number | null;
  readonly checkProject: boolean;
  readonly broadcastBacklog: number;
  readonly unref: boolean;
  /** How many times the client connected again after losing a connection. */
  reconnects = 0;

  private conn: Connection | null = null;
  private everConnected = false;
  private reconnecting = false;
  private connecting: Promise<void> | null = null;
  private closed = false;
  private closing: Promise<void> | null = null;
  // Aborted by close(): ends every connection attempt and every pause between attempts.
  private readonly closeController = new AbortController();
  private lastErrorValue: Error | null = null;
  private readonly changeListeners = new Set<() => void>();
  private readonly idPrefix = randomBytes(4).toString("hex");
  private nextId = 1;
  private readonly inbox: BroadcastInbox;
  private readonly openOptions: OpenOptions;
  private readonly owner: ConnectionOwner = {
    unsolicited: (message) => this.unsolicited(message),
    lost: (conn, cause) => void this.lose(conn, cause),
  };
  // With `unref`: how many calls are waiting, and the timer that keeps Node running meanwhile.
  private holds = 0;
  private keepAlive: NodeJS.Timeout | null = null;

  constructor(project: string, options?: Omit<ClientOptions, "project">);
  constructor(options: ClientOptions);
  constructor(projectOrOptions: string | ClientOptions, maybeOptions: ClientOptions = {}) {
    super();
    const options: ClientOptions =
      typeof projectOrOptions === "string"
        ? { ...maybeOptions, project: projectOrOptions }
        : { ...projectOrOptions };
    this.target = new Target(options);
    this.timeout = milliseconds("timeout", options.timeout ?? 10_000);
    this.connectTimeout = milliseconds("connectTimeout", options.connectTimeout ?? 5000);
    this.reloadCap = milliseconds("reloadCap", options.reloadCap ?? 300_000);
    this.maxBackoff = milliseconds("maxBackoff", options.maxBackoff ?? 2000);
    this.broadcastsEnabled = options.broadcasts === true;
    this.platform = options.platform ?? "node";
    this.autoReconnect = options.autoReconnect ?? true;
    this.checkProject = options.checkProject ?? true;
    this.unref = options.unref === true;
    this.maxFrameBytes = options.maxFrameBytes ?? null;
    if (
      this.maxFrameBytes !== null &&
      !(Number.isInteger(this.maxFrameBytes) && this.maxFrameBytes > 0)
    ) {
      throw new RangeError(
        `maxFrameBytes must be a positive whole number, not ${this.maxFrameBytes}`,
      );
    }
    this.broadcastBacklog = options.broadcastBacklog ?? 10_000;
    if (!(Number.isInteger(this.broadcastBacklog) && this.broadcastBacklog >= 0)) {
      throw new RangeError(`broadcastBacklog must be a whole number, not ${this.broadcastBacklog}`);
    }
    this.inbox = new BroadcastInbox(this.broadcastBacklog);
    this.openOptions = {
      connectTimeout: this.connectTimeout,
      platform: this.platform,
      broadcasts: this.broadcastsEnabled,
      checkProject: this.checkProject,
      unref: this.unref,
    };
    (this as EventEmitter).on("newListener", (event: string | symbol) => {
      if (event === "broadcast" && !this.broadcastsEnabled) {
        throw new QuorvaneError(
          "this client did not ask for broadcasts: create it with { broadcasts: true }",
        );
      }
    });
  }

  // --- life cycle -------------------------------------------------------------------------------

  /**
   * Connects now; with `retryFor`, keeps trying that many milliseconds before rejecting with the
   * DiscoveryError or ConnectError that explains why no connection was made. Resolves at once
   * when the client is already connected or reconnecting. With broadcasts on, it resolves only
   * once the bridge has taken the version announcement in, so no broadcast sent after that is
   * missed. Calling it is optional: the first command connects.
   */
  async connect(options: ConnectOptions = {}): Promise<this> {
    const retryFor =
      options.retryFor === undefined ? 0 : milliseconds("retryFor", options.retryFor, true);
    const release = this.hold();
    try {
      for (;;) {
        if (this.closed) throw new ClientClosed("the client is closed");
        if ((this.conn !== null && this.conn.lost === null) || this.reconnecting) return this;
        if (this.connecting === null) break;
        await this.connecting;
      }
      const attempt = this.connectLoop(retryFor, options.signal);
      this.connecting = attempt.then(NOTHING, NOTHING);
      try {
        await attempt;
      } finally {
        this.connecting = null;
      }
      return this;
    } finally {
      release();
    }
  }

  /** Ends the connection and stops reconnecting; waiting callers get ClientClosed. */
  close(): Promise<void> {
    if (this.closing !== null) return this.closing;
    this.closed = true;
    this.closeController.abort();
    const conn = this.conn;
    if (conn !== null) conn.socket.destroy();
    this.inbox.close();
    this.notifyChange();
    this.closing = conn === null ? Promise.resolve() : conn.closed;
    return this.closing;
  }

  get connected(): boolean {
    return this.conn !== null && this.conn.lost === null;
  }

  get greeting(): Greeting | null {
    return this.conn?.greeting ?? null;
  }

  get port(): number | null {
    return this.conn?.port ?? null;
  }

  /** How many commands are waiting for their responses. */
  get inFlight(): number {
    return this.conn?.inFlight ?? 0;
  }

  /** Why the client is not connected, while it is not. */
  get lastError(): Error | null {
    return this.lastErrorValue;
  }

  /** Waits until the client is connected (for instance after a restart of the editor). */
  async waitConnected(options: WaitOptions = {}): Promise<void> {
    const timeout =
      options.timeout === undefined ? this.timeout : milliseconds("timeout", options.timeout);
    const release = this.hold();
    try {
      await this.liveConnection(
        performance.now() + timeout,
        options.signal,
        "waiting for the connection was aborted",
      );
    } finally {
      release();
    }
  }

  // --- commands ---------------------------------------------------------------------------------

  /**
   * Sends one command (a JSON object) and resolves with the bridge's response object.
   *
   * A "request_id" is added when the command has none. The time-out (default: the client's)
   * counts from the call, and is renewed while the state file says the editor is reloading, up to
   * `reloadCap` in all: a reloading editor holds commands, it does not lose them.
   */
  async request(command: Command, options: WaitOptions = {}): Promise<Response> {
    if (command === null || typeof command !== "object" || Array.isArray(command)) {
      throw new InvalidCommand("a command is a JSON object; it was not sent");
    }
    const timeout =
      options.timeout === undefined ? this.timeout : milliseconds("timeout", options.timeout);
    const { signal } = options;
    const message: Record<string, unknown> = { ...command };
    let requestId = message["request_id"];
    if (requestId === undefined || requestId === null) {
      requestId = `${this.idPrefix}-${this.nextId++}`;
      message["request_id"] = requestId;
    } else if (typeof requestId !== "string") {
      throw new InvalidCommand(
        '"request_id" must be a string, the bridge only routes string ids; the command was not sent',
      );
    }
    const id = requestId as string;
    const payload = encodeCommand(message);
    if (this.maxFrameBytes !== null && payload.length > this.maxFrameBytes) {
      throw new FrameTooLarge(payload.length, this.maxFrameBytes);
    }
    const what = `the command ${inspect(message["type"])} (request_id ${inspect(id)})`;
    const release = this.hold();
    try {
      const deadline = new ReloadAwareDeadline(timeout, this.reloadCap);
      const conn = await this.liveConnection(
        deadline.at,
        signal,
        `${what} was aborted before it was sent, so it did not run`,
      );
      if (conn.isPending(id)) {
        throw new InvalidCommand(
          `request_id ${inspect(id)} is already in flight; the command was not sent`,
        );
      }
      const waiter = new Waiter(what);
      const sentAt = Date.now();
      conn.sendCommand(payload, id, waiter);
      return (await this.awaitResponse(conn, id, waiter, deadline, sentAt, signal)) as Response;
    } finally {
      release();
    }
  }

  /** Sends {"type": ..., "params": ...}; rejects with CommandFailed on "success": false. */
  async call(type: string, params?: unknown, options: WaitOptions = {}): Promise<Response> {
    const command: Command = { type };
    if (params !== undefined) command.params = params;
    const response = await this.request(command, options);
    if (response.success === false) throw new CommandFailed(type, response);
    return response;
  }

  /** Pings the bridge itself (answered even while the editor is busy or reloading) and resolves
   * with the round trip in milliseconds. */
  async ping(options: WaitOptions = {}): Promise<number> {
    const timeout =
      options.timeout === undefined ? this.timeout : milliseconds("timeout", options.timeout);
    const { signal } = options;
    const release = this.hold();
    const start = performance.now();
    const onAbort = (): void =>
      waiter.fail(new AbortError("the ping was aborted", { cause: signal?.reason }));
    const waiter = new Waiter("a ping");
    try {
      const conn = await this.liveConnection(
        start + timeout,
        signal,
        "the ping was aborted before it was sent",
      );
      conn.sendPing(waiter);
      signal?.addEventListener("abort", onAbort, { once: true });
      if (!(await waiter.wait(start + timeout - performance.now()))) {
        waiter.fail(new QuorvaneTimeout(`no pong within ${duration(timeout)}`));
      }
      waiter.outcome();
    } finally {
      signal?.removeEventListener("abort", onAbort);
      release();
    }
    return performance.now() - start;
  }

  /** The project folder, as the bridge answers it without involving the editor. */
  async projectRoot(options: WaitOptions = {}): Promise<string> {
    const response = await this.call(PROJECT_ROOT_TYPE, { ...PROJECT_ROOT_PARAMS }, options);
    const outer = response.data as { data?: { projectRoot?: unknown } } | null | undefined;
    const root = outer?.data?.projectRoot;
    if (typeof root !== "string") {
      throw new ProtocolError(
        `the project-root answer has no projectRoot: ${JSON.stringify(response)}`,
      );
    }
    return root;
  }

  /**
   * The commands the editor runs, each with its description and the JSON Schema of its params
   * (and of its result, when the editor gives one). Rejects with UnknownCommand when the editor
   * package is too old to list them, CommandFailed when listing fails otherwise.
   */
  async commands(options: WaitOptions = {}): Promise<CommandInfo[]> {
    const response = await this.request({ type: LIST_COMMANDS }, options);
    if (response.success === false) {
      if (saysUnknown(response)) throw new UnknownCommand(LIST_COMMANDS, response, "commands()");
      throw new CommandFailed(LIST_COMMANDS, response);
    }
    return commandList(response);
  }

  // --- broadcasts -------------------------------------------------------------------------------

  /**
   * The oldest broadcast not yet taken (parsed JSON, or a Buffer when it is not JSON). The
   * time-out defaults to the client's; Infinity waits without a limit.
   */
  async nextBroadcast(options: WaitOptions = {}): Promise<unknown> {
    if (!this.broadcastsEnabled) {
      throw new QuorvaneError(
        "this client did not ask for broadcasts: create it with { broadcasts: true }",
      );
    }
    const timeout =
      options.timeout === undefined
        ? this.timeout
        : milliseconds("timeout", options.timeout, false, true);
    const { signal } = options;
    if (signal?.aborted)
      throw new AbortError("waiting for a broadcast was aborted", { cause: signal.reason });
    const release = this.hold();
    try {
      if (this.closed) throw new ClientClosed("the client is closed");
      if (!this.everConnected) await this.connect();
      return await this.inbox.take(timeout, signal);
    } finally {
      release();
    }
  }

  /** Yields broadcasts until the client is closed, the signal aborts, or none came for
   * `idleTimeout` milliseconds. Several iterators share one stream: each message goes to one. */
  async *broadcasts(
    options: BroadcastIterationOptions = {},
  ): AsyncGenerator<unknown, void, undefined> {
    const timeout = options.idleTimeout ?? Infinity;
    for (;;) {
      let message: unknown;
      try {
        message = await this.nextBroadcast({
          timeout,
          ...(options.signal ? { signal: options.signal } : {}),
        });
      } catch (error) {
        if (
          error instanceof QuorvaneTimeout ||
          error instanceof ClientClosed ||
          error instanceof AbortError
        ) {
          return;
        }
        throw error;
      }
      yield message;
    }
  }

  /** `for await (const message of client)` iterates over broadcasts. */
  [Symbol.asyncIterator](): AsyncGenerator<unknown, void, undefined> {
    return this.broadcasts();
  }

  // --- internals: connecting --------------------------------------------------------------------

  private async connectLoop(retryFor: number, signal: AbortSignal | undefined): Promise<void> {
    const deadline = performance.now() + retryFor;
    let delay = 50;
    let opened: Opened;
    for (;;) {
      if (signal?.aborted) throw new AbortError("connecting was aborted", { cause: signal.reason });
      try {
        opened = await this.open();
        break;
      } catch (error) {
        if (this.closed) throw new ClientClosed("the client was closed while connecting");
        if (!(error instanceof DiscoveryError || error instanceof ConnectError)) throw error;
        const remaining = deadline - performance.now();
        if (remaining <= 0) throw error;
        await this.pause(Math.min(delay, remaining), signal);
        delay = Math.min(delay * 2, this.maxBackoff);
      }
    }
    if (this.closed) {
      discard(opened.socket);
      throw new ClientClosed("the client was closed while connecting");
    }
    this.install(opened, false);
  }

  private async reconnectLoop(): Promise<void> {
    let delay = 50;
    while (!this.closed) {
      try {
        const opened = await this.open();
        if (this.closed) {
          discard(opened.socket);
          break;
        }
        this.reconnects++;
        this.install(opened, true);
        return;
      } catch (error) {
        if (this.closed) break;
        this.lastErrorValue = error as Error;
        this.notifyChange();
      }
      await this.pause(delay);
      delay = Math.min(delay * 2, this.maxBackoff);
    }
    this.reconnecting = false;
    this.notifyChange();
  }

  private async open(): Promise<Opened> {
    if (this.closed) throw new ClientClosed("the client is closed");
    return openConnection(this.target, this.openOptions, this.closeController.signal);
  }

  /** Sleeps, cut short by close() and by the signal (which then rejects with AbortError). */
  private pause(ms: number, signal?: AbortSignal): Promise<void> {
    const closing = this.closeController.signal;
    return new Promise((resolve, reject) => {
      const stop = (): void => {
        clearTimeout(timer);
        closing.removeEventListener("abort", finish);
        signal?.removeEventListener("abort", aborted);
      };
      const finish = (): void => {
        stop();
        resolve();
      };
      const aborted = (): void => {
        stop();
        reject(new AbortError("connecting was aborted", { cause: signal?.reason }));
      };
      const timer = setTimeout(finish, Math.min(ms, LONGEST_TIMER));
      // A background reconnection must not keep Node running; a caller's wait holds it.
      if (this.unref) timer.unref();
      closing.addEventListener("abort", finish, { once: true });
      signal?.addEventListener("abort", aborted, { once: true });
    });
  }

  private install(opened: Opened, reconnect: boolean): void {
    const { socket, port, greeting } = opened;
    const conn = new Connection(socket, opened.decoder, greeting, port, this.owner);
    this.conn = conn;
    this.everConnected = true;
    this.reconnecting = false;
    this.lastErrorValue = null;
    conn.start(opened.early);
    this.notifyChange();
    this.emitLater("connect", { port, greeting, reconnect });
  }

  /** The live connection, waiting for a reconnection if one is under way; `aborted` is the
   * message of the AbortError when the signal ends the wait. */
  private async liveConnection(
    deadline: number,
    signal: AbortSignal | undefined,
    aborted: string,
  ): Promise<Connection> {
    for (;;) {
      if (this.closed) throw new ClientClosed("the client is closed");
      if (signal?.aborted) throw new AbortError(aborted, { cause: signal.reason });
      if (!this.everConnected) {
        await this.connect();
        continue;
      }
      const conn = this.conn;
      if (conn !== null && conn.lost === null) return conn;
      if (!this.reconnecting) {
        throw new ConnectionLost(
          `not connected to the bridge: ${this.lastErrorValue?.message ?? "the connection ended"}` +
            (this.autoReconnect ? "" : "; call connect() to connect again"),
        );
      }
      const remaining = deadline - performance.now();
      if (remaining <= 0) {
        throw new QuorvaneTimeout(
          `not connected to the bridge (${this.target.describe()}) in time; it is being retried, ` +
            `last error: ${this.lastErrorValue?.message ?? "none yet"}`,
        );
      }
      await this.changed(remaining, signal);
    }
  }

  /** Resolves at the next change of the connection (or close), after `ms`, or on abort. */
  private changed(ms: number, signal: AbortSignal | undefined): Promise<void> {
    return new Promise((resolve) => {
      const done = (): void => {
        clearTimeout(timer);
        this.changeListeners.delete(done);
        signal?.removeEventListener("abort", done);
        resolve();
      };
      const timer = setTimeout(done, Math.min(ms, LONGEST_TIMER));
      this.changeListeners.add(done);
      signal?.addEventListener("abort", done, { once: true });
    });
  }

  private notifyChange(): void {
    for (const listener of [...this.changeListeners]) listener();
  }

  /** With `unref`, keeps Node running until the returned function is called: a call that waits
   * on the client must not be cut short because the client's own handles are unreferenced. */
  private hold(): () => void {
    if (!this.unref) return NOTHING;
    if (this.holds++ === 0) this.keepAlive = setInterval(NOTHING, LONGEST_TIMER);
    let released = false;
    return () => {
      if (released) return;
      released = true;
      if (--this.holds === 0 && this.keepAlive !== null) {
        clearInterval(this.keepAlive);
        this.keepAlive = null;
      }
    };
  }

  // --- internals: responses ---------------------------------------------------------------------

  private async awaitResponse(
    conn: Connection,
    requestId: string,
    waiter: Waiter,
    deadline: ReloadAwareDeadline,
    sentAt: number,
    signal: AbortSignal | undefined,
  ): Promise<unknown> {
    const onAbort = (): void => {
      conn.abandon(requestId, waiter);
      waiter.fail(
        new AbortError(
          `${waiter.what} was abandoned because its signal aborted; the editor may still run it, ` +
            "and a late response will be ignored",
          { cause: signal?.reason },
        ),
      );
    };
    if (signal?.aborted) onAbort();
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
      for (;;) {
        if (await waiter.wait(deadline.remaining())) return waiter.outcome();
        const state = deadline.wantsState() ? await this.stateQuietly() : null;
        if (waiter.settled) return waiter.outcome();
        const reloading = state === null ? null : state.status === RELOADING;
        if (deadline.renew(reloading, state === null ? null : msSinceWrite(state, sentAt))) {
          continue;
        }
        conn.abandon(requestId, waiter);
        const detail = deadline.sawReload
          ? `; the editor was reloading, waited ${duration(deadline.elapsed())} in all ` +
            `(cap ${duration(this.reloadCap)})`
          : "";
        throw new QuorvaneTimeout(
          `no response to ${waiter.what} within ${duration(deadline.timeout)}${detail}; the ` +
            "editor may still run it, and a late response will be ignored",
        );
      }
    } finally {
      signal?.removeEventListener("abort", onAbort);
    }
  }

  private async stateQuietly(): Promise<BridgeState | null> {
    try {
      return await this.target.readState(300);
    } catch {
      return null;
    }
  }

  /** Anything that is not the answer to one of this client's commands counts as a broadcast. */
  private unsolicited(message: unknown): void {
    if (!this.broadcastsEnabled) return;
    this.inbox.put(message);
    this.emitLater("broadcast", message);
  }

  /** Listeners run once the client's own bookkeeping is done, so one that throws can upset
   * neither the reading of frames nor a reconnection. */
  private emitLater<E extends keyof ClientEvents>(event: E, ...args: ClientEvents[E]): void {
    queueMicrotask(() => (this as EventEmitter).emit(event, ...args));
  }

  private async lose(conn: Connection, cause: Error): Promise<void> {
    if (!conn.markLost(cause)) return;
    if (this.conn === conn) this.conn = null;
    if (!this.closed && this.autoReconnect) this.reconnecting = true;
    this.lastErrorValue = cause;
    const limit = this.closed ? null : await conn.frameLimitBreach(this.target.host);
    if (limit !== null) this.lastErrorValue = limit;
    const closed = this.closed;
    const { commands, pings } = conn.takeWaiters();
    for (const [requestId, waiter] of commands) {
      if (closed) {
        waiter.fail(new ClientClosed(`the client was closed while waiting for ${waiter.what}`));
      } else if (limit !== null && requestId === limit.requestId) {
        waiter.fail(limit);
      } else {
        waiter.fail(
          new CommandInterrupted(
            `the connection was lost while waiting for the response to ${waiter.what} ` +
              `(${(limit ?? cause).message}); the command may or may not have run, so check ` +
              "before sending it again",
          ),
        );
      }
    }
    for (const waiter of pings) {
      waiter.fail(
        closed
          ? new ClientClosed("the client was closed while waiting for a pong")
          : new ConnectionLost(`no pong: ${cause.message}`),
      );
    }
    this.notifyChange();
    if (!closed) this.emitLater("disconnect", this.lastErrorValue ?? cause);
    if (!closed && this.autoReconnect) void this.reconnectLoop();
  }
}

/** How long ago the state file was written, if that was after `wallTime` (ms since the epoch). */
function msSinceWrite(state: BridgeState, wallTime: number): number | null {
  const stamp = state.updatedAt();
  if (stamp === null || stamp.getTime() < wallTime) return null;
  return Math.max(0, Date.now() - stamp.getTime());
}
