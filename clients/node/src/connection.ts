// One TCP connection to the bridge, from the greeting to its loss: the commands and pings waiting
// on it, the routing of each frame that arrives to the caller waiting for it, and the reading of
// why it ended.

import { connect as netConnect, type Socket } from "node:net";

import { ConnectionLost, FrameLimitExceeded, ProtocolError } from "./errors.js";
import {
  PING,
  SMALLEST_FRAME_LIMIT,
  encodeFrame,
  frameHeader,
  isPong,
  parseJson,
  type FrameDecoder,
  type Greeting,
} from "./protocol.js";
import { LONGEST_TIMER } from "./time.js";

// Late responses to commands that timed out are recognised (and dropped) for this many ids.
const ABANDONED_MEMORY = 4096;
// A connection that ends this soon after a large frame went out was most likely ended because of
// that frame: the bridge drops a connection as soon as it reads a header above its limit.
const FRAME_LIMIT_WINDOW = 3000;

/** One caller waiting for one response or pong. Never rejects; the caller reads the outcome. */
export class Waiter {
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

/** The last frame above the smallest frame limit: if the bridge drops the connection right
 * after it, the frame was most likely over the bridge's limit. */
interface LargeSend {
  readonly requestId: string;
  readonly size: number;
  /** Unset while the frame is going out, or when sending it failed. */
  doneAt: number | null;
}

/** What a connection reports to whoever opened it. Both are called from socket events. */
export interface ConnectionOwner {
  /** A frame that answers none of this connection's commands or pings: parsed JSON, or the
   * bytes when it is not JSON. */
  unsolicited(message: unknown): void;
  /** The connection ended, once; `cause` says why. */
  lost(connection: Connection, cause: Error): void;
}

/** A greeted connection. */
export class Connection {
  /** Why the connection ended; null while it is live. */
  lost: Error | null = null;
  /** Resolves once the socket is closed. */
  readonly closed: Promise<void>;
  private readonly pending = new Map<string, Waiter>();
  // The bridge answers pings in order and a pong carries no id, so waiters queue in the order
  // their pings go out; a ping that timed out keeps its place so its late pong is not taken for
  // the answer to a later one.
  private readonly pings: Waiter[] = [];
  private readonly abandoned = new Map<string, true>();
  private large: LargeSend | null = null;
  private socketError: NodeJS.ErrnoException | null = null;

  constructor(
    readonly socket: Socket,
    private readonly decoder: FrameDecoder,
    readonly greeting: Greeting,
    readonly port: number,
    private readonly owner: ConnectionOwner,
  ) {
    this.closed = new Promise((resolve) => socket.once("close", () => resolve()));
  }

  /** Starts reading. `early` are the frames that came with the handshake. */
  start(early: readonly Buffer[]): void {
    const { socket } = this;
    socket.on("data", (chunk: Buffer) => {
      if (this.lost !== null) return;
      let frames: Buffer[];
      try {
        frames = this.decoder.push(chunk);
      } catch (error) {
        this.owner.lost(this, error as Error);
        return;
      }
      for (const frame of frames) this.route(frame);
    });
    socket.on("error", (error: NodeJS.ErrnoException) => {
      this.socketError ??= error;
    });
    socket.on("close", () => this.owner.lost(this, this.closeCause()));
    for (const frame of early) this.route(frame);
    socket.resume();
  }

  // --- commands and pings -----------------------------------------------------------------------

  /** How many commands are waiting for their responses. */
  get inFlight(): number {
    return this.pending.size;
  }

  isPending(requestId: string): boolean {
    return this.pending.has(requestId);
  }

  /** Files the waiter under its id and sends the command's frame. */
  sendCommand(payload: Buffer, requestId: string, waiter: Waiter): void {
    this.pending.set(requestId, waiter);
    const { socket } = this;
    if (payload.length <= SMALLEST_FRAME_LIMIT) {
      // One write, so the header and a small payload leave in one segment.
      socket.write(Buffer.concat([frameHeader(payload.length), payload]));
      return;
    }
    const large: LargeSend = { requestId, size: payload.length, doneAt: null };
    this.large = large;
    // Header and payload go out together without copying the payload; nothing runs between the
    // two writes, so frames never mix.
    socket.cork();
    socket.write(frameHeader(payload.length));
    socket.write(payload, (error) => {
      if (!error) large.doneAt = performance.now();
    });
    socket.uncork();
  }

  sendPing(waiter: Waiter): void {
    this.pings.push(waiter);
    this.socket.write(encodeFrame(PING));
  }

  /** Stops waiting for a response: a late one is then dropped quietly. */
  abandon(requestId: string, waiter: Waiter): void {
    if (this.pending.get(requestId) !== waiter) return;
    this.pending.delete(requestId);
    this.abandoned.set(requestId, true);
    for (const oldest of this.abandoned.keys()) {
      if (this.abandoned.size <= ABANDONED_MEMORY) break;
      this.abandoned.delete(oldest);
    }
  }

  // --- reading ----------------------------------------------------------------------------------

  /** Hands a frame to the caller it answers; anything else goes to the owner as unsolicited. */
  private route(payload: Buffer): void {
    const value = parseJson(payload);
    if (value !== null && typeof value === "object" && !Array.isArray(value)) {
      const requestId = (value as Record<string, unknown>)["request_id"];
      if (typeof requestId === "string") {
        const waiter = this.pending.get(requestId);
        if (waiter !== undefined) {
          this.pending.delete(requestId);
          if (this.large?.requestId === requestId) this.large = null;
          waiter.finish(value);
          return;
        }
        // A late response to a command that timed out or was aborted.
        if (this.abandoned.delete(requestId)) return;
      } else if (isPong(value)) {
        const ping = this.pings.shift();
        if (ping !== undefined) {
          ping.finish(value);
          return;
        }
      }
    }
    this.owner.unsolicited(value === undefined ? payload : value);
  }

  private closeCause(): Error {
    const error = this.socketError;
    if (error !== null) {
      return new ConnectionLost(
        `the connection to port ${this.port} broke: ${error.code ?? error.message}`,
      );
    }
    if (this.decoder.midFrame) {
      return new ProtocolError("the bridge closed the connection in the middle of a frame");
    }
    return new ConnectionLost(`the bridge on port ${this.port} closed the connection`);
  }

  // --- ending -----------------------------------------------------------------------------------

  /** Marks the connection lost and ends the socket; false when it already was. The waiters stay
   * filed until takeWaiters(), so that frameLimitBreach() can still see what was unanswered. */
  markLost(cause: Error): boolean {
    if (this.lost !== null) return false;
    this.lost = cause;
    this.socket.destroy();
    return true;
  }

  /** Hands back every command waiter (with its id) and ping waiter, to be failed by the caller. */
  takeWaiters(): { commands: [string, Waiter][]; pings: Waiter[] } {
    const commands = [...this.pending];
    this.pending.clear();
    return { commands, pings: this.pings.splice(0) };
  }

  /** Whether the loss was most likely caused by a frame over the bridge's limit: a large frame
   * went out just before, is unanswered, and the port still accepts connections. */
  async frameLimitBreach(host: string): Promise<FrameLimitExceeded | null> {
    const large = this.large;
    if (large === null) return null;
    const unanswered = this.pending.has(large.requestId);
    const recent = large.doneAt === null || performance.now() - large.doneAt <= FRAME_LIMIT_WINDOW;
    if (!(unanswered && recent && (await portAccepts(host, this.port)))) return null;
    return new FrameLimitExceeded(
      `the bridge on port ${this.port} closed the connection right after receiving a frame of ` +
        `${large.size} bytes, and still accepts new connections: the frame is most likely larger ` +
        "than the bridge's frame limit, so the command was not run; send less data per command",
      large.size,
      large.requestId,
    );
  }
}

function portAccepts(host: string, port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = netConnect({ host, port });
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
