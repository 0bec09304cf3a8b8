// What a tool passes to the client and gets back from it: the options, the command and response
// shapes, and the events; and the checking of the options, with an error that names the option.

import type { Greeting } from "./protocol.js";
import { milliseconds } from "./time.js";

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

/** The options with their defaults filled in, checked. */
export interface Settings {
  readonly timeout: number;
  readonly connectTimeout: number;
  readonly reloadCap: number;
  readonly broadcasts: boolean;
  readonly platform: string;
  readonly autoReconnect: boolean;
  readonly maxBackoff: number;
  readonly maxFrameBytes: number | null;
  readonly checkProject: boolean;
  readonly broadcastBacklog: number;
  readonly unref: boolean;
}

/** Throws TypeError or RangeError for an option that cannot be used. */
export function settings(options: ClientOptions): Settings {
  const maxFrameBytes = options.maxFrameBytes ?? null;
  if (maxFrameBytes !== null && !(Number.isInteger(maxFrameBytes) && maxFrameBytes > 0)) {
    throw new RangeError(`maxFrameBytes must be a positive whole number, not ${maxFrameBytes}`);
  }
  const broadcastBacklog = options.broadcastBacklog ?? 10_000;
  if (!(Number.isInteger(broadcastBacklog) && broadcastBacklog >= 0)) {
    throw new RangeError(`broadcastBacklog must be a whole number, not ${broadcastBacklog}`);
  }
  return {
    timeout: milliseconds("timeout", options.timeout ?? 10_000),
    connectTimeout: milliseconds("connectTimeout", options.connectTimeout ?? 5000),
    reloadCap: milliseconds("reloadCap", options.reloadCap ?? 300_000),
    maxBackoff: milliseconds("maxBackoff", options.maxBackoff ?? 2000),
    broadcasts: options.broadcasts === true,
    platform: options.platform ?? "node",
    autoReconnect: options.autoReconnect ?? true,
    checkProject: options.checkProject ?? true,
    unref: options.unref === true,
    maxFrameBytes,
    broadcastBacklog,
  };
}
