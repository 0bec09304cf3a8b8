// A client for the bridge: one connection, any number of commands in flight, broadcasts as an
// async iterator and as events, time-outs that know about reloads, and reconnection after the
// editor restarts. The connection (connection.ts), its opening (handshake.ts), reconnecting
// (link.ts), the reload-aware deadline (deadline.ts) and the broadcast inbox (inbox.ts) live in
// modules of their own; this class is what a tool sees, and ties them together.

import { EventEmitter } from "node:events";
import { randomBytes } from "node:crypto";
import { inspect } from "node:util";

import { LIST_COMMANDS, commandList, saysUnknown, type CommandInfo } from "./commands.js";
import { Waiter, type Connection } from "./connection.js";
import { ReloadAwareDeadline } from "./deadline.js";
import { RELOADING, Target, type BridgeState } from "./discovery.js";
import {
  AbortError,
  ClientClosed,
  CommandFailed,
  FrameTooLarge,
  InvalidCommand,
  ProtocolError,
  QuorvaneError,
  QuorvaneTimeout,
  UnknownCommand,
} from "./errors.js";
import { BroadcastInbox } from "./inbox.js";
import { Link } from "./link.js";
import {
  settings,
  type BroadcastIterationOptions,
  type ClientEvents,
  type ClientOptions,
  type Command,
  type ConnectOptions,
  type Response,
  type WaitOptions,
} from "./options.js";
import { encodeCommand, type Greeting } from "./protocol.js";
import { LONGEST_TIMER, duration, milliseconds } from "./time.js";

export type {
  BroadcastIterationOptions,
  ClientEvents,
  ClientOptions,
  Command,
  ConnectOptions,
  Response,
  WaitOptions,
} from "./options.js";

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

  private readonly link: Link;
  private readonly idPrefix = randomBytes(4).toString("hex");
  private nextId = 1;
  private readonly inbox: BroadcastInbox;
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
    const checked = settings(options);
    this.timeout = checked.timeout;
    this.connectTimeout = checked.connectTimeout;
    this.reloadCap = checked.reloadCap;
    this.maxBackoff = checked.maxBackoff;
    this.broadcastsEnabled = checked.broadcasts;
    this.platform = checked.platform;
    this.autoReconnect = checked.autoReconnect;
    this.checkProject = checked.checkProject;
    this.unref = checked.unref;
    this.maxFrameBytes = checked.maxFrameBytes;
    this.broadcastBacklog = checked.broadcastBacklog;
    this.inbox = new BroadcastInbox(this.broadcastBacklog);
    this.link = new Link(
      this.target,
      { ...checked, open: checked },
      {
        unsolicited: (message) => this.unsolicited(message),
        connected: (info) => this.emitLater("connect", info),
        disconnected: (error) => this.emitLater("disconnect", error),
      },
    );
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
      await this.link.connect(retryFor, options.signal);
    } finally {
      release();
    }
    return this;
  }

  /** Ends the connection and stops reconnecting; waiting callers get ClientClosed. */
  close(): Promise<void> {
    const closed = this.link.close();
    this.inbox.close();
    return closed;
  }

  get connected(): boolean {
    return this.link.live;
  }

  get greeting(): Greeting | null {
    return this.link.conn?.greeting ?? null;
  }

  get port(): number | null {
    return this.link.conn?.port ?? null;
  }

  /** How many commands are waiting for their responses. */
  get inFlight(): number {
    return this.link.conn?.inFlight ?? 0;
  }

  /** Why the client is not connected, while it is not. */
  get lastError(): Error | null {
    return this.link.lastError;
  }

  /** How many times the client connected again after losing a connection. */
  get reconnects(): number {
    return this.link.reconnects;
  }

  /** Waits until the client is connected (for instance after a restart of the editor). */
  async waitConnected(options: WaitOptions = {}): Promise<void> {
    const timeout =
      options.timeout === undefined ? this.timeout : milliseconds("timeout", options.timeout);
    const release = this.hold();
    try {
      await this.link.connection(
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
      const conn = await this.link.connection(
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
      const conn = await this.link.connection(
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
      if (this.link.closed) throw new ClientClosed("the client is closed");
      if (!this.link.started) await this.connect();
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
}

/** How long ago the state file was written, if that was after `wallTime` (ms since the epoch). */
function msSinceWrite(state: BridgeState, wallTime: number): number | null {
  const stamp = state.updatedAt();
  if (stamp === null || stamp.getTime() < wallTime) return null;
  return Math.max(0, Date.now() - stamp.getTime());
}
