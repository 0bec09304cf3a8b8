// The client's hold on one editor across connections: the first connection, the reconnection
// after a loss (re-reading the state file for the new port, with capped exponential back-off),
// and the wait of a caller for a live connection.

import { Connection, type ConnectionOwner } from "./connection.js";
import type { Target } from "./discovery.js";
import {
  AbortError,
  ClientClosed,
  CommandInterrupted,
  ConnectError,
  ConnectionLost,
  DiscoveryError,
  QuorvaneTimeout,
} from "./errors.js";
import { discard, openConnection, type Opened, type OpenOptions } from "./handshake.js";
import type { Greeting } from "./protocol.js";
import { LONGEST_TIMER } from "./time.js";

export interface LinkOptions {
  readonly autoReconnect: boolean;
  readonly maxBackoff: number;
  readonly open: OpenOptions;
}

/** What the link reports to the client. Called from socket events and timers. */
export interface LinkOwner {
  /** A frame that answers none of the client's commands or pings. */
  unsolicited(message: unknown): void;
  connected(info: { port: number; greeting: Greeting; reconnect: boolean }): void;
  /** A connection ended (not by close()); `error` says why. */
  disconnected(error: Error): void;
}

export class Link {
  /** How many times a connection was made again after losing one. */
  reconnects = 0;
  /** Why there is no connection, while there is none. */
  lastError: Error | null = null;
  /** The current connection; null between a loss and the next connection. */
  conn: Connection | null = null;
  closed = false;
  private everConnected = false;
  private reconnecting = false;
  private connecting: Promise<void> | null = null;
  private closing: Promise<void> | null = null;
  // Aborted by close(): ends every connection attempt and every pause between attempts.
  private readonly closeController = new AbortController();
  private readonly changeListeners = new Set<() => void>();
  private readonly connectionOwner: ConnectionOwner;

  constructor(
    private readonly target: Target,
    private readonly options: LinkOptions,
    private readonly owner: LinkOwner,
  ) {
    this.connectionOwner = {
      unsolicited: (message) => owner.unsolicited(message),
      lost: (conn, cause) => void this.lose(conn, cause),
    };
  }

  get live(): boolean {
    return this.conn !== null && this.conn.lost === null;
  }

  /** Whether a first connection was ever made. */
  get started(): boolean {
    return this.everConnected;
  }

  /** Connects unless connected or reconnecting; with `retryFor`, keeps trying that many ms. */
  async connect(retryFor: number, signal: AbortSignal | undefined): Promise<void> {
    for (;;) {
      if (this.closed) throw new ClientClosed("the client is closed");
      if (this.live || this.reconnecting) return;
      if (this.connecting === null) break;
      await this.connecting;
    }
    const attempt = this.connectLoop(retryFor, signal);
    this.connecting = attempt.then(
      () => undefined,
      () => undefined,
    );
    try {
      await attempt;
    } finally {
      this.connecting = null;
    }
  }

  /** Ends the connection and stops reconnecting; resolves once the socket is closed. */
  close(): Promise<void> {
    if (this.closing !== null) return this.closing;
    this.closed = true;
    this.closeController.abort();
    const conn = this.conn;
    if (conn !== null) conn.socket.destroy();
    this.notifyChange();
    this.closing = conn === null ? Promise.resolve() : conn.closed;
    return this.closing;
  }

  /** The live connection, waiting for a reconnection if one is under way, until `deadline`
   * (performance.now() time); `aborted` is the message of the AbortError when the signal ends
   * the wait. */
  async connection(
    deadline: number,
    signal: AbortSignal | undefined,
    aborted: string,
  ): Promise<Connection> {
    for (;;) {
      if (this.closed) throw new ClientClosed("the client is closed");
      if (signal?.aborted) throw new AbortError(aborted, { cause: signal.reason });
      if (!this.everConnected) {
        await this.connect(0, undefined);
        continue;
      }
      const conn = this.conn;
      if (conn !== null && conn.lost === null) return conn;
      if (!this.reconnecting) {
        throw new ConnectionLost(
          `not connected to the bridge: ${this.lastError?.message ?? "the connection ended"}` +
            (this.options.autoReconnect ? "" : "; call connect() to connect again"),
        );
      }
      const remaining = deadline - performance.now();
      if (remaining <= 0) {
        throw new QuorvaneTimeout(
          `not connected to the bridge (${this.target.describe()}) in time; it is being retried, ` +
            `last error: ${this.lastError?.message ?? "none yet"}`,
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
        delay = Math.min(delay * 2, this.options.maxBackoff);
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
        this.lastError = error as Error;
        this.notifyChange();
      }
      await this.pause(delay);
      delay = Math.min(delay * 2, this.options.maxBackoff);
    }
    this.reconnecting = false;
    this.notifyChange();
  }

  private async open(): Promise<Opened> {
    if (this.closed) throw new ClientClosed("the client is closed");
    return openConnection(this.target, this.options.open, this.closeController.signal);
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
      if (this.options.open.unref) timer.unref();
      closing.addEventListener("abort", finish, { once: true });
      signal?.addEventListener("abort", aborted, { once: true });
    });
  }

  private install(opened: Opened, reconnect: boolean): void {
    const { socket, port, greeting } = opened;
    const conn = new Connection(socket, opened.decoder, greeting, port, this.connectionOwner);
    this.conn = conn;
    this.everConnected = true;
    this.reconnecting = false;
    this.lastError = null;
    conn.start(opened.early);
    this.notifyChange();
    this.owner.connected({ port, greeting, reconnect });
  }

  /** Fails every caller waiting on the lost connection, each with what it needs to know, and
   * starts reconnecting. */
  private async lose(conn: Connection, cause: Error): Promise<void> {
    if (!conn.markLost(cause)) return;
    if (this.conn === conn) this.conn = null;
    if (!this.closed && this.options.autoReconnect) this.reconnecting = true;
    this.lastError = cause;
    const limit = this.closed ? null : await conn.frameLimitBreach(this.target.host);
    if (limit !== null) this.lastError = limit;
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
    if (!closed) this.owner.disconnected(this.lastError ?? cause);
    if (!closed && this.options.autoReconnect) void this.reconnectLoop();
  }
}
