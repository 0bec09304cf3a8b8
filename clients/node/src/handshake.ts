// Opening a connection to the bridge: finding the port, the TCP connection, and the handshake
// (the greeting, the project check, the hellos and, for broadcasts, the pong that confirms them),
// with an error for each way it can fail that says what was found instead.

import { connect as netConnect, type Socket } from "node:net";

import type { Resolved, Target } from "./discovery.js";
import {
  BridgeUnreachable,
  ClientClosed,
  ConnectError,
  NotABridge,
  WrongProject,
} from "./errors.js";
import {
  DEFAULT_MAX_INCOMING,
  FrameDecoder,
  GREETING_START,
  MAX_GREETING_BYTES,
  PING,
  encodeFrame,
  helloFrames,
  isPong,
  parseGreeting,
  parseJson,
  samePath,
  shorten,
  type Greeting,
} from "./protocol.js";
import { duration } from "./time.js";

export interface OpenOptions {
  /** Milliseconds for the TCP connection, and again for the handshake. */
  readonly connectTimeout: number;
  readonly platform: string;
  readonly broadcasts: boolean;
  readonly checkProject: boolean;
  /** The socket and the timers do not keep Node running. */
  readonly unref: boolean;
}

/** A greeted connection, its socket paused, ready to be read. */
export interface Opened {
  readonly socket: Socket;
  readonly port: number;
  readonly greeting: Greeting;
  /** Holds whatever part of a frame came after the handshake's last whole frame. */
  readonly decoder: FrameDecoder;
  /** Frames that came with the handshake and were not its pong: broadcasts. */
  readonly early: Buffer[];
}

/**
 * Finds the port, connects, checks the greeting and says hello. Rejects with the DiscoveryError
 * or ConnectError that says why no connection was made, or with ClientClosed once `closing`
 * aborts (the socket is then destroyed).
 */
export async function openConnection(
  target: Target,
  options: OpenOptions,
  closing: AbortSignal,
): Promise<Opened> {
  const resolved = await target.resolve();
  if (closing.aborted) throw new ClientClosed("the client is closed");
  const socket = await dial(target.host, resolved, options, closing);
  try {
    return await new Handshake(socket, target.host, resolved, options, closing).run();
  } catch (error) {
    discard(socket);
    throw error;
  }
}

/** Ends a socket whose listeners are gone; a write still failing on it must not go unhandled. */
export function discard(socket: Socket): void {
  socket.on("error", () => undefined);
  socket.destroy();
}

function dial(
  host: string,
  resolved: Resolved,
  options: OpenOptions,
  closing: AbortSignal,
): Promise<Socket> {
  const { port } = resolved;
  return new Promise((resolve, reject) => {
    const socket = netConnect({ host, port });
    if (options.unref) socket.unref();
    let settled = false;
    const settle = (error: Error | null): void => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      socket.off("connect", onConnect);
      socket.off("error", onError);
      closing.removeEventListener("abort", onAbort);
      if (error === null) {
        resolve(socket);
      } else {
        discard(socket);
        reject(error);
      }
    };
    const onConnect = (): void => settle(null);
    const onError = (error: NodeJS.ErrnoException): void => {
      if (error.code === "ECONNREFUSED") settle(refused(host, resolved));
      else
        settle(
          new BridgeUnreachable(
            `cannot connect to port ${port} on ${host}: ${error.code ?? error.message}`,
            host,
            port,
          ),
        );
    };
    const onAbort = (): void => settle(new ClientClosed("the client is closed"));
    const timer = setTimeout(
      () =>
        settle(
          new BridgeUnreachable(
            `port ${port} on ${host} did not accept a connection within ${duration(options.connectTimeout)}`,
            host,
            port,
          ),
        ),
      options.connectTimeout,
    );
    if (options.unref) timer.unref();
    socket.once("connect", onConnect);
    socket.on("error", onError);
    closing.addEventListener("abort", onAbort, { once: true });
  });
}

function refused(host: string, resolved: Resolved): BridgeUnreachable {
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

/**
 * The phases of a handshake, in order:
 *
 * - greeting: collecting the first line, checked as it grows so that another program's answer
 *   is refused without waiting for a line feed;
 * - checking: the line is parsed, the socket paused while the project folder is compared;
 * - pong (broadcasts only): the hellos and a ping went out, and frames are read until the pong;
 * - done: settled one way or the other; nothing more is looked at.
 */
type Phase = "greeting" | "checking" | "pong" | "done";

class Handshake {
  private phase: Phase = "greeting";
  private line = Buffer.alloc(0);
  private greeting: Greeting | null = null;
  private readonly decoder = new FrameDecoder(DEFAULT_MAX_INCOMING);
  private readonly early: Buffer[] = [];
  private settle: (error: Error | null) => void = () => undefined;

  constructor(
    private readonly socket: Socket,
    private readonly host: string,
    private readonly resolved: Resolved,
    private readonly options: OpenOptions,
    private readonly closing: AbortSignal,
  ) {}

  private get port(): number {
    return this.resolved.port;
  }

  private get finished(): boolean {
    return this.phase === "done";
  }

  /** Resolves with the socket paused, so that no frame is read before its reader is there. */
  run(): Promise<Opened> {
    const { socket, closing } = this;
    socket.setNoDelay(true);
    return new Promise((resolve, reject) => {
      const onData = (chunk: Buffer): void => {
        if (this.phase === "greeting") this.readGreeting(chunk);
        else if (!this.finished) this.takeFrames(chunk);
      };
      const onError = (error: NodeJS.ErrnoException): void => this.fail(this.broken(error));
      const onClose = (): void => this.fail(this.closedEarly());
      const onAbort = (): void =>
        this.fail(new ClientClosed("the client was closed while connecting"));
      const timer = setTimeout(() => this.fail(this.timedOut()), this.options.connectTimeout);
      if (this.options.unref) timer.unref();
      this.settle = (error) => {
        if (this.finished) return;
        this.phase = "done";
        clearTimeout(timer);
        socket.off("data", onData);
        socket.off("error", onError);
        socket.off("close", onClose);
        closing.removeEventListener("abort", onAbort);
        if (error !== null) {
          reject(error);
          return;
        }
        socket.pause();
        const { port, decoder, early } = this;
        resolve({ socket, port, greeting: this.greeting as Greeting, decoder, early });
      };
      socket.on("data", onData);
      socket.on("error", onError);
      socket.on("close", onClose);
      closing.addEventListener("abort", onAbort, { once: true });
      if (closing.aborted) onAbort();
    });
  }

  private fail(error: Error): void {
    this.settle(error);
  }

  private readGreeting(chunk: Buffer): void {
    this.line = Buffer.concat([this.line, chunk]);
    const { line } = this;
    const end = line.indexOf(0x0a);
    if (end < 0) {
      const head = line.subarray(0, GREETING_START.length);
      if (!GREETING_START.subarray(0, head.length).equals(head)) {
        this.fail(
          this.notABridge(`it answered ${shorten(line)} instead of this bridge's greeting`, line),
        );
      } else if (line.length > MAX_GREETING_BYTES) {
        this.fail(this.notABridge("it sent an over-long first line instead of a greeting", line));
      }
      return;
    }
    try {
      this.greeting = parseGreeting(line.subarray(0, end));
    } catch (error) {
      this.fail(this.notABridge((error as Error).message, line.subarray(0, end)));
      return;
    }
    this.phase = "checking";
    this.socket.pause();
    this.check(line.subarray(end + 1)).catch((error: Error) => this.fail(error));
  }

  /** Compares the project, then says hello; `rest` is what came after the greeting's line feed. */
  private async check(rest: Buffer): Promise<void> {
    const { socket, options } = this;
    const expected = this.resolved.expectedRoot;
    if (options.checkProject && expected !== null) {
      const root = (this.greeting as Greeting).projectRoot;
      if (root === null || !(await samePath(root, expected))) {
        this.fail(new WrongProject(this.port, expected, root));
        return;
      }
    }
    if (this.finished) return;
    socket.write(helloFrames(options.platform, options.broadcasts ? 2 : null));
    if (!options.broadcasts) {
      this.takeFrames(rest);
      this.settle(null);
      return;
    }
    // The bridge handles frames in order, so once the pong is back it has taken the version
    // hello in and no broadcast sent from then on can be missed.
    socket.write(encodeFrame(PING));
    this.phase = "pong";
    this.takeFrames(rest);
    if (!this.finished) socket.resume();
  }

  /** Frames before the pong are broadcasts and kept; those after it (in the same chunk) too. */
  private takeFrames(chunk: Buffer): void {
    let frames: Buffer[];
    try {
      frames = this.decoder.push(chunk);
    } catch (error) {
      this.fail(
        new ConnectError(
          `the handshake with port ${this.port} failed: ${(error as Error).message}`,
        ),
      );
      return;
    }
    for (const frame of frames) {
      if (this.phase === "pong" && isPong(parseJson(frame))) this.settle(null);
      else this.early.push(frame);
    }
  }

  private notABridge(detail: string, received: Buffer): NotABridge {
    const hint = this.resolved.state !== null ? " (the state file may be stale)" : "";
    return new NotABridge(
      `port ${this.port} on ${this.host} is not this bridge: ${detail}; another program is using the port${hint}`,
      received,
    );
  }

  private broken(error: NodeJS.ErrnoException): Error {
    const detail = error.code ?? error.message;
    if (this.greeting === null) {
      return new BridgeUnreachable(
        `the connection to port ${this.port} broke before the greeting: ${detail}`,
        this.host,
        this.port,
      );
    }
    return new ConnectError(`the handshake with port ${this.port} failed: ${detail}`);
  }

  private closedEarly(): Error {
    if (this.closing.aborted) return new ClientClosed("the client was closed while connecting");
    if (this.greeting === null) {
      const sent = this.line.length > 0 ? ` (it sent ${shorten(this.line)})` : "";
      return this.notABridge(
        `it closed the connection without sending a greeting${sent}`,
        this.line,
      );
    }
    return new ConnectError(`the bridge on port ${this.port} closed the new connection`);
  }

  private timedOut(): Error {
    const wait = duration(this.options.connectTimeout);
    if (this.greeting === null) {
      // Accepted but silent: what is known is only that, so that is what the message says.
      return new NotABridge(
        `port ${this.port} on ${this.host} accepted the connection but sent no greeting within ` +
          `${wait}: the editor may be frozen or paused (for instance in a debugger), or another ` +
          "program holds the port",
        this.line,
      );
    }
    return new ConnectError(
      `the bridge on port ${this.port} did not answer the handshake within ${wait}`,
    );
  }
}
