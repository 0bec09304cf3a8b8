// A client for the bridge: one connection, any number of commands in flight, broadcasts as an
// async iterator and as events, time-outs that know about reloads, and reconnection after the
// editor restarts.

import { EventEmitter } from "node:events";
import { connect as netConnect, type Socket } from "node:net";
import { randomBytes } from "node:crypto";
import { inspect } from "node:util";

import { RELOADING, Target, type BridgeState, type Resolved } from "./discovery.js";
import {
  AbortError,
  BridgeUnreachable,
  ClientClosed,
  CommandFailed,
  CommandInterrupted,
  ConnectError,
  ConnectionLost,
  DiscoveryError,
  FrameLimitExceeded,
  FrameTooLarge,
  InvalidCommand,
  NotABridge,
  ProtocolError,
  QuorvaneError,
  QuorvaneTimeout,
  WrongProject,
} from "./errors.js";
import {
  DEFAULT_MAX_INCOMING,
  FrameDecoder,
  GREETING_START,
  MAX_GREETING_BYTES,
  PING,
  SMALLEST_FRAME_LIMIT,
  encodeCommand,
  encodeFrame,
  frameHeader,
  helloFrames,
  parseGreeting,
  samePath,
  shorten,
  type Greeting,
} from "./protocol.js";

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
// Node's timers fire at once for delays beyond this.
const LONGEST_TIMER = 2 ** 31 - 1;
// A connection that ends this soon after a large frame went out was most likely ended because of
// that frame: the bridge drops a connection as soon as it reads a header above its limit.
const FRAME_LIMIT_WINDOW = 3000;
// Late responses to commands that timed out are recognised (and dropped) for this many ids.
const ABANDONED_MEMORY = 4096;
// How often a command held by a reload looks at the state file for the end of the reload.
const RELOAD_POLL = 250;

/** One caller waiting for one response or pong. Never rejects; the caller reads the outcome. */
class Waiter {
  settled = false;
  private value: unknown;
  private error: Error | null = null;
  private wake: (() => void) | null = null;

  constructor(readonly what: string) {}

  finish(value: unknown): void {
    if (this.settled) return;
    this.settled = true;
    this.value = value;
    this.wake?.();
  }

  fail(error: Error): void {
    if (this.settled) return;
    this.settled = true;
    this.error = error;
    this.wake?.();
  }

  /** Resolves true once settled, or false after `ms` milliseconds. */
  wait(ms: number): Promise<boolean> {
    if (this.settled) return Promise.resolve(true);
    if (ms <= 0) return Promise.resolve(false);
    return new Promise((resolve) => {
      const timer = setTimeout(
        () => {
          this.wake = null;
          resolve(false);
        },
        Math.min(ms, LONGEST_TIMER),
      );
      this.wake = () => {
        clearTimeout(timer);
        this.wake = null;
        resolve(true);
      };
    });
  }

  outcome(): unknown {
    if (this.error !== null) throw this.error;
    return this.value;
  }
}

interface LargeSend {
  readonly requestId: string;
  readonly size: number;
  doneAt: number | null;
}

/** One TCP connection to the bridge, from the greeting to its loss. */
class Connection {
  readonly pending = new Map<string, Waiter>();
  // The bridge answers pings in order and a pong carries no id, so waiters queue in the order
  // their pings go out; a ping that timed out keeps its place so its late pong is not taken for
  // the answer to a later one.
  readonly pings: Waiter[] = [];
  lost: Error | null = null;
  socketError: Error | null = null;
  large: LargeSend | null = null;
  readonly closed: Promise<void>;

  constructor(
    readonly socket: Socket,
    readonly decoder: FrameDecoder,
    readonly greeting: Greeting,
    readonly port: number,
  ) {
    this.closed = new Promise((resolve) => socket.once("close", () => resolve()));
  }
}

interface Handshake {
  readonly greeting: Greeting;
  readonly decoder: FrameDecoder;
  /** Frames that came with the handshake and were not its pong: broadcasts. */
  readonly early: Buffer[];
}

/** A small queue with O(1) removal from the front. */
class Backlog<T> {
  private items: T[] = [];
  private head = 0;

  get length(): number {
    return this.items.length - this.head;
  }

  push(item: T, limit: number): void {
    this.items.push(item);
    while (this.length > limit) this.shift();
  }

  shift(): T | undefined {
    if (this.length === 0) return undefined;
    const item = this.items[this.head] as T;
    this.head++;
    if (this.head > 1024 && this.head * 2 > this.items.length) {
      this.items = this.items.slice(this.head);
      this.head = 0;
    }
    return item;
  }

  clear(): void {
    this.items = [];
    this.head = 0;
  }
}

interface Taker {
  resolve(message: unknown): void;
  reject(error: Error): void;
}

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
  /** How many times the client connected again after losing a connection. */
  reconnects = 0;

  private conn: Connection | null = null;
  private everConnected = false;
  private reconnecting = false;
  private connecting: Promise<void> | null = null;
  private closed = false;
  private closing: Promise<void> | null = null;
  private readonly closeController = new AbortController();
  private readonly opening = new Set<Socket>();
  private lastErrorValue: Error | null = null;
  private readonly changeListeners = new Set<() => void>();
  private readonly abandoned = new Map<string, true>();
  private readonly idPrefix = randomBytes(4).toString("hex");
  private nextId = 1;
  private readonly backlog = new Backlog<unknown>();
  private readonly takers: Taker[] = [];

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
    for (;;) {
      if (this.closed) throw new ClientClosed("the client is closed");
      if ((this.conn !== null && this.conn.lost === null) || this.reconnecting) return this;
      if (this.connecting === null) break;
      await this.connecting;
    }
    const attempt = this.connectLoop(retryFor, options.signal);
    this.connecting = attempt.then(
      () => undefined,
      () => undefined,
    );
    try {
      await attempt;
    } finally {
      this.connecting = null;
    }
    return this;
  }

  /** Ends the connection and stops reconnecting; waiting callers get ClientClosed. */
  close(): Promise<void> {
    if (this.closing !== null) return this.closing;
    this.closed = true;
    this.closeController.abort();
    for (const socket of this.opening) socket.destroy();
    const conn = this.conn;
    if (conn !== null) conn.socket.destroy();
    for (const taker of this.takers.splice(0))
      taker.reject(new ClientClosed("the client is closed"));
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
    return this.conn?.pending.size ?? 0;
  }

  /** Why the client is not connected, while it is not. */
  get lastError(): Error | null {
    return this.lastErrorValue;
  }

  /** Waits until the client is connected (for instance after a restart of the editor). */
  async waitConnected(options: WaitOptions = {}): Promise<void> {
    const timeout =
      options.timeout === undefined ? this.timeout : milliseconds("timeout", options.timeout);
    await this.liveConnection(
      performance.now() + timeout,
      options.signal,
      "waiting for the connection was aborted",
    );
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
    const start = performance.now();
    const conn = await this.liveConnection(
      start + timeout,
      signal,
      `${what} was aborted before it was sent, so it did not run`,
    );
    if (conn.pending.has(id)) {
      throw new InvalidCommand(
        `request_id ${inspect(id)} is already in flight; the command was not sent`,
      );
    }
    const waiter = new Waiter(what);
    conn.pending.set(id, waiter);
    const sentAt = Date.now();
    this.write(conn, payload, id);
    return (await this.awaitResponse(conn, id, waiter, start, timeout, sentAt, signal)) as Response;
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
    const start = performance.now();
    const conn = await this.liveConnection(
      start + timeout,
      signal,
      "the ping was aborted before it was sent",
    );
    const waiter = new Waiter("a ping");
    conn.pings.push(waiter);
    conn.socket.write(encodeFrame(PING));
    const onAbort = (): void =>
      waiter.fail(new AbortError("the ping was aborted", { cause: signal?.reason }));
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
      if (!(await waiter.wait(start + timeout - performance.now()))) {
        waiter.fail(new QuorvaneTimeout(`no pong within ${duration(timeout)}`));
      }
      waiter.outcome();
    } finally {
      signal?.removeEventListener("abort", onAbort);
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
    await this.ensureStarted();
    if (this.backlog.length > 0) return this.backlog.shift();
    if (this.closed) throw new ClientClosed("the client is closed");
    return new Promise((resolve, reject) => {
      let timer: NodeJS.Timeout | undefined;
      const done = (): void => {
        if (timer !== undefined) clearTimeout(timer);
        signal?.removeEventListener("abort", onAbort);
        const index = this.takers.indexOf(taker);
        if (index >= 0) this.takers.splice(index, 1);
      };
      const taker: Taker = {
        resolve: (message) => {
          done();
          resolve(message);
        },
        reject: (error) => {
          done();
          reject(error);
        },
      };
      const onAbort = (): void =>
        taker.reject(
          new AbortError("waiting for a broadcast was aborted", { cause: signal?.reason }),
        );
      if (Number.isFinite(timeout)) {
        timer = setTimeout(
          () => taker.reject(new QuorvaneTimeout(`no broadcast within ${duration(timeout)}`)),
          timeout,
        );
      }
      signal?.addEventListener("abort", onAbort, { once: true });
      this.takers.push(taker);
    });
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

  private async ensureStarted(): Promise<void> {
    if (this.closed) throw new ClientClosed("the client is closed");
    if (!this.everConnected) await this.connect();
  }

  private async connectLoop(retryFor: number, signal: AbortSignal | undefined): Promise<void> {
    const deadline = performance.now() + retryFor;
    let delay = 50;
    let conn: { handshake: Handshake; socket: Socket; port: number };
    for (;;) {
      if (signal?.aborted) throw new AbortError("connecting was aborted", { cause: signal.reason });
      try {
        conn = await this.open();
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
      discard(conn.socket);
      throw new ClientClosed("the client was closed while connecting");
    }
    this.install(conn.socket, conn.handshake, conn.port, false);
  }

  /** Sleeps, cut short by close() and by the signal (which then rejects with AbortError). */
  private pause(ms: number, signal?: AbortSignal): Promise<void> {
    return new Promise((resolve, reject) => {
      const stop = (): void => {
        clearTimeout(timer);
        this.closeController.signal.removeEventListener("abort", finish);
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
      this.closeController.signal.addEventListener("abort", finish, { once: true });
      signal?.addEventListener("abort", aborted, { once: true });
    });
  }

  private async open(): Promise<{ handshake: Handshake; socket: Socket; port: number }> {
    const resolved = await this.target.resolve();
    if (this.closed) throw new ClientClosed("the client is closed");
    const socket = await this.dial(resolved);
    this.opening.add(socket);
    try {
      const handshake = await this.handshake(socket, resolved);
      return { handshake, socket, port: resolved.port };
    } catch (error) {
      discard(socket);
      throw error;
    } finally {
      this.opening.delete(socket);
    }
  }

  private dial(resolved: Resolved): Promise<Socket> {
    const { host } = this.target;
    const { port } = resolved;
    return new Promise((resolve, reject) => {
      const socket = netConnect({ host, port });
      this.opening.add(socket);
      let settled = false;
      const settle = (error: Error | null): void => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        socket.off("connect", onConnect);
        socket.off("error", onError);
        socket.off("close", onClose);
        this.opening.delete(socket);
        if (error === null) {
          resolve(socket);
        } else {
          discard(socket);
          reject(error);
        }
      };
      const onConnect = (): void =>
        settle(this.closed ? new ClientClosed("the client is closed") : null);
      const onError = (error: NodeJS.ErrnoException): void => {
        if (this.closed) settle(new ClientClosed("the client is closed"));
        else if (error.code === "ECONNREFUSED") settle(this.refused(resolved));
        else
          settle(
            new BridgeUnreachable(
              `cannot connect to port ${port} on ${host}: ${error.code ?? error.message}`,
              host,
              port,
            ),
          );
      };
      const timer = setTimeout(
        () =>
          settle(
            new BridgeUnreachable(
              `port ${port} on ${host} did not accept a connection within ${duration(this.connectTimeout)}`,
              host,
              port,
            ),
          ),
        this.connectTimeout,
      );
      // close() destroys the sockets in `opening`; a destroyed socket reports nothing more.
      const onClose = (): void => settle(new ClientClosed("the client is closed"));
      socket.once("connect", onConnect);
      socket.on("error", onError);
      socket.once("close", onClose);
    });
  }

  private refused(resolved: Resolved): BridgeUnreachable {
    const { host } = this.target;
    const { port, state } = resolved;
    if (state !== null && state.running && state.port === port) {
      return new BridgeUnreachable(
        `the state file ${state.path} says the bridge is ${state.status} on port ${port} ` +
          `(written ${state.lastUpdated}), but nothing accepts connections there: the file is ` +
          "stale, probably left behind by an editor that crashed or was killed",
        host,
        port,
        true,
      );
    }
    return new BridgeUnreachable(
      `nothing accepts connections on port ${port} on ${host}`,
      host,
      port,
    );
  }

  /** Reads the greeting, checks the project, sends the hellos and, for broadcasts, waits for the
   * pong that shows the bridge took the version in. Leaves the socket paused. */
  private handshake(socket: Socket, resolved: Resolved): Promise<Handshake> {
    const { host } = this.target;
    const { port } = resolved;
    socket.setNoDelay(true);
    return new Promise((resolve, reject) => {
      let line = Buffer.alloc(0);
      let greeting: Greeting | null = null;
      let phase: "greeting" | "checking" | "pong" = "greeting";
      const decoder = new FrameDecoder(DEFAULT_MAX_INCOMING);
      const early: Buffer[] = [];
      let finished = false;

      const cleanup = (): void => {
        finished = true;
        clearTimeout(timer);
        socket.off("data", onData);
        socket.off("error", onError);
        socket.off("close", onClose);
      };
      const fail = (error: Error): void => {
        if (finished) return;
        cleanup();
        reject(error);
      };
      const succeed = (): void => {
        if (finished) return;
        socket.pause();
        cleanup();
        resolve({ greeting: greeting as Greeting, decoder, early });
      };
      const notABridge = (detail: string, received: Buffer): NotABridge => {
        const hint = resolved.state !== null ? " (the state file may be stale)" : "";
        return new NotABridge(
          `port ${port} on ${host} is not this bridge: ${detail}; another program is using the port${hint}`,
          received,
        );
      };
      const takeFrames = (chunk: Buffer): void => {
        let frames: Buffer[];
        try {
          frames = decoder.push(chunk);
        } catch (error) {
          fail(
            new ConnectError(`the handshake with port ${port} failed: ${(error as Error).message}`),
          );
          return;
        }
        for (const frame of frames) {
          if (phase === "pong" && isPong(parseJson(frame))) {
            phase = "checking";
            succeed();
          } else {
            early.push(frame);
          }
        }
      };
      const afterGreeting = async (rest: Buffer): Promise<void> => {
        const expected = resolved.expectedRoot;
        if (this.checkProject && expected !== null) {
          const root = (greeting as Greeting).projectRoot;
          if (root === null || !(await samePath(root, expected))) {
            fail(new WrongProject(port, expected, root));
            return;
          }
        }
        if (finished) return;
        socket.write(helloFrames(this.platform, this.broadcastsEnabled ? 2 : null));
        if (!this.broadcastsEnabled) {
          takeFrames(rest);
          succeed();
          return;
        }
        // The bridge handles frames in order, so once the pong is back it has taken the version
        // hello in and no broadcast sent from then on can be missed.
        socket.write(encodeFrame(PING));
        phase = "pong";
        takeFrames(rest);
        if (!finished) socket.resume();
      };
      const onData = (chunk: Buffer): void => {
        if (phase === "pong") {
          takeFrames(chunk);
          return;
        }
        line = Buffer.concat([line, chunk]);
        const end = line.indexOf(0x0a);
        if (end < 0) {
          const head = line.subarray(0, GREETING_START.length);
          if (!GREETING_START.subarray(0, head.length).equals(head)) {
            fail(
              notABridge(`it answered ${shorten(line)} instead of this bridge's greeting`, line),
            );
          } else if (line.length > MAX_GREETING_BYTES) {
            fail(notABridge("it sent an over-long first line instead of a greeting", line));
          }
          return;
        }
        try {
          greeting = parseGreeting(line.subarray(0, end));
        } catch (error) {
          fail(notABridge((error as Error).message, line.subarray(0, end)));
          return;
        }
        phase = "checking";
        socket.pause();
        afterGreeting(line.subarray(end + 1)).catch(fail);
      };
      const onError = (error: NodeJS.ErrnoException): void => {
        const detail = error.code ?? error.message;
        fail(
          greeting === null
            ? new BridgeUnreachable(
                `the connection to port ${port} broke before the greeting: ${detail}`,
                host,
                port,
              )
            : new ConnectError(`the handshake with port ${port} failed: ${detail}`),
        );
      };
      const onClose = (): void => {
        if (this.closed) fail(new ClientClosed("the client was closed while connecting"));
        else if (greeting === null) {
          const sent = line.length > 0 ? ` (it sent ${shorten(line)})` : "";
          fail(notABridge(`it closed the connection without sending a greeting${sent}`, line));
        } else fail(new ConnectError(`the bridge on port ${port} closed the new connection`));
      };
      const timer = setTimeout(() => {
        if (greeting === null) {
          // Accepted but silent: what is known is only that, so that is what the message says.
          fail(
            new NotABridge(
              `port ${port} on ${host} accepted the connection but sent no greeting within ` +
                `${duration(this.connectTimeout)}: the editor may be frozen or paused (for instance ` +
                "in a debugger), or another program holds the port",
              line,
            ),
          );
        } else {
          fail(
            new ConnectError(
              `the bridge on port ${port} did not answer the handshake within ${duration(this.connectTimeout)}`,
            ),
          );
        }
      }, this.connectTimeout);
      socket.on("data", onData);
      socket.on("error", onError);
      socket.on("close", onClose);
    });
  }

  private install(socket: Socket, handshake: Handshake, port: number, reconnect: boolean): void {
    const conn = new Connection(socket, handshake.decoder, handshake.greeting, port);
    socket.on("data", (chunk: Buffer) => {
      if (conn.lost !== null) return;
      let frames: Buffer[];
      try {
        frames = conn.decoder.push(chunk);
      } catch (error) {
        void this.lose(conn, error as Error);
        return;
      }
      for (const frame of frames) this.route(conn, frame);
    });
    socket.on("error", (error: NodeJS.ErrnoException) => {
      conn.socketError ??= error;
    });
    socket.on("close", () => {
      let cause: Error;
      if (conn.socketError !== null) {
        const error = conn.socketError as NodeJS.ErrnoException;
        cause = new ConnectionLost(
          `the connection to port ${port} broke: ${error.code ?? error.message}`,
        );
      } else if (conn.decoder.midFrame) {
        cause = new ProtocolError("the bridge closed the connection in the middle of a frame");
      } else {
        cause = new ConnectionLost(`the bridge on port ${port} closed the connection`);
      }
      void this.lose(conn, cause);
    });
    this.conn = conn;
    this.everConnected = true;
    this.reconnecting = false;
    this.lastErrorValue = null;
    for (const frame of handshake.early) this.unsolicited(frame);
    socket.resume();
    this.notifyChange();
    this.emitLater("connect", { port, greeting: handshake.greeting, reconnect });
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
      if (signal?.aborted) {
        throw new AbortError(aborted, {
          cause: signal.reason,
        });
      }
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

  private async reconnectLoop(): Promise<void> {
    let delay = 50;
    while (!this.closed) {
      try {
        const { socket, handshake, port } = await this.open();
        if (this.closed) {
          discard(socket);
          break;
        }
        this.reconnects++;
        this.install(socket, handshake, port, true);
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

  // --- internals: commands ----------------------------------------------------------------------

  private write(conn: Connection, payload: Buffer, requestId: string): void {
    const { socket } = conn;
    if (payload.length <= SMALLEST_FRAME_LIMIT) {
      // One write, so the header and a small payload leave in one segment.
      socket.write(Buffer.concat([frameHeader(payload.length), payload]));
      return;
    }
    const large: LargeSend = { requestId, size: payload.length, doneAt: null };
    conn.large = large;
    // Header and payload go out together without copying the payload; nothing runs between the
    // two writes, so frames never mix.
    socket.cork();
    socket.write(frameHeader(payload.length));
    socket.write(payload, (error) => {
      if (!error) large.doneAt = performance.now();
    });
    socket.uncork();
  }

  private async awaitResponse(
    conn: Connection,
    requestId: string,
    waiter: Waiter,
    start: number,
    timeout: number,
    sentAt: number,
    signal: AbortSignal | undefined,
  ): Promise<unknown> {
    let deadline = start + timeout;
    const cap = start + Math.max(timeout, this.reloadCap);
    let reloadingSinceGrant = false;
    let sawReload = false;
    const onAbort = (): void => {
      this.abandon(conn, requestId, waiter);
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
        if (await waiter.wait(deadline - performance.now())) return waiter.outcome();
        const state = performance.now() < cap ? await this.stateQuietly() : null;
        if (waiter.settled) return waiter.outcome();
        const now = performance.now();
        if (state !== null && state.status === RELOADING) {
          // Held, not lost: look again soon so the end of the reload is noticed quickly.
          reloadingSinceGrant = sawReload = true;
          deadline = Math.min(cap, now + Math.min(timeout, RELOAD_POLL));
          continue;
        }
        if (state !== null && reloadingSinceGrant) {
          // The reload just ended and the editor starts on the held commands: time spent
          // reloading does not count, so this one gets a whole time-out from here.
          reloadingSinceGrant = false;
          deadline = Math.min(cap, now + timeout);
          continue;
        }
        const ended = state !== null && !sawReload ? msSinceWrite(state, sentAt) : null;
        if (ended !== null) {
          // A whole reload came and went between two looks (the file was rewritten after the
          // command went out): the time-out counts from its end.
          sawReload = true;
          deadline = Math.min(cap, now - ended + timeout);
          continue;
        }
        this.abandon(conn, requestId, waiter);
        const detail = sawReload
          ? `; the editor was reloading, waited ${duration(performance.now() - start)} in all ` +
            `(cap ${duration(this.reloadCap)})`
          : "";
        throw new QuorvaneTimeout(
          `no response to ${waiter.what} within ${duration(timeout)}${detail}; the editor may ` +
            "still run it, and a late response will be ignored",
        );
      }
    } finally {
      signal?.removeEventListener("abort", onAbort);
    }
  }

  /** Stops waiting for a response: a late one is then dropped quietly. */
  private abandon(conn: Connection, requestId: string, waiter: Waiter): void {
    if (conn.pending.get(requestId) !== waiter) return;
    conn.pending.delete(requestId);
    this.abandoned.set(requestId, true);
    for (const oldest of this.abandoned.keys()) {
      if (this.abandoned.size <= ABANDONED_MEMORY) break;
      this.abandoned.delete(oldest);
    }
  }

  private async stateQuietly(): Promise<BridgeState | null> {
    try {
      return await this.target.readState(300);
    } catch {
      return null;
    }
  }

  // --- internals: incoming frames ---------------------------------------------------------------

  private route(conn: Connection, payload: Buffer): void {
    const value = parseJson(payload);
    if (isObject(value)) {
      const requestId = value["request_id"];
      if (typeof requestId === "string") {
        const waiter = conn.pending.get(requestId);
        if (waiter !== undefined) {
          conn.pending.delete(requestId);
          if (conn.large?.requestId === requestId) conn.large = null;
          waiter.finish(value);
          return;
        }
        // A late response to a command that timed out or was aborted.
        if (this.abandoned.delete(requestId)) return;
      } else if (isPong(value)) {
        const ping = conn.pings.shift();
        if (ping !== undefined) {
          ping.finish(value);
          return;
        }
      }
    }
    this.unsolicited(payload, value);
  }

  /** Anything that is not the answer to one of this client's commands counts as a broadcast. */
  private unsolicited(payload: Buffer, value: unknown = parseJson(payload)): void {
    if (!this.broadcastsEnabled) return;
    const message = value === undefined ? payload : value;
    const taker = this.takers.shift();
    if (taker !== undefined) taker.resolve(message);
    else if (this.broadcastBacklog > 0) this.backlog.push(message, this.broadcastBacklog);
    this.emitLater("broadcast", message);
  }

  /** Listeners run once the client's own bookkeeping is done, so one that throws can upset
   * neither the reading of frames nor a reconnection. */
  private emitLater<E extends keyof ClientEvents>(event: E, ...args: ClientEvents[E]): void {
    queueMicrotask(() => (this as EventEmitter).emit(event, ...args));
  }

  private async lose(conn: Connection, cause: Error): Promise<void> {
    if (conn.lost !== null) return;
    conn.lost = cause;
    if (this.conn === conn) this.conn = null;
    conn.socket.destroy();
    if (!this.closed && this.autoReconnect) this.reconnecting = true;
    this.lastErrorValue = cause;
    const limit = this.closed ? null : await this.frameLimitBreach(conn);
    if (limit !== null) this.lastErrorValue = limit;
    const closed = this.closed;
    for (const [requestId, waiter] of conn.pending) {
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
    conn.pending.clear();
    for (const waiter of conn.pings.splice(0)) {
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

  private async frameLimitBreach(conn: Connection): Promise<FrameLimitExceeded | null> {
    const large = conn.large;
    if (large === null) return null;
    const unanswered = conn.pending.has(large.requestId);
    // doneAt is still unset while the frame is going out or when sending it failed.
    const recent = large.doneAt === null || performance.now() - large.doneAt <= FRAME_LIMIT_WINDOW;
    if (!(unanswered && recent && (await this.portAccepts(conn.port)))) return null;
    return new FrameLimitExceeded(
      `the bridge on port ${conn.port} closed the connection right after receiving a frame of ` +
        `${large.size} bytes, and still accepts new connections: the frame is most likely larger ` +
        "than the bridge's frame limit, so the command was not run; send less data per command",
      large.size,
      large.requestId,
    );
  }

  private portAccepts(port: number): Promise<boolean> {
    return new Promise((resolve) => {
      const socket = netConnect({ host: this.target.host, port });
      const done = (accepts: boolean): void => {
        clearTimeout(timer);
        socket.destroy();
        resolve(accepts);
      };
      const timer = setTimeout(() => done(false), 1000);
      socket.once("connect", () => done(true));
      socket.on("error", () => done(false));
    });
  }
}

/** Ends a socket whose listeners are gone; a write still failing on it must not go unhandled. */
function discard(socket: Socket): void {
  socket.on("error", () => undefined);
  socket.destroy();
}

function milliseconds(name: string, value: number, zero = false, infinite = false): number {
  const ok =
    typeof value === "number" &&
    (value > 0 || (zero && value === 0)) &&
    (value <= LONGEST_TIMER || (infinite && value === Infinity));
  if (!ok) {
    throw new RangeError(
      `${name} must be a ${zero ? "non-negative" : "positive"} number of milliseconds ` +
        `up to ${LONGEST_TIMER}${infinite ? " or Infinity" : ""}, not ${String(value)}`,
    );
  }
  return value;
}

/** "500 ms", "1.5 s", "20 s": how long a wait was, in the unit that reads best. */
function duration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${Number((ms / 1000).toFixed(1))} s`;
}

function parseJson(payload: Buffer): unknown {
  try {
    return JSON.parse(payload.toString("utf8"));
  } catch {
    return undefined;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

function isPong(value: unknown): boolean {
  return (
    isObject(value) &&
    Object.keys(value).length === 2 &&
    value["success"] === true &&
    value["message"] === "pong"
  );
}

/** How long ago the state file was written, if that was after `wallTime` (ms since the epoch). */
function msSinceWrite(state: BridgeState, wallTime: number): number | null {
  const stamp = state.updatedAt();
  if (stamp === null || stamp.getTime() < wallTime) return null;
  return Math.max(0, Date.now() - stamp.getTime());
}
