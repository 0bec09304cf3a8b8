// The bridge's wire format: the greeting line, length-prefixed frames, the hello payloads, and
// the checks that keep a command from being sent in a form the bridge would misread.
//
//   greeting (bridge to client, once, not framed):
//     "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3" [" PROJECT_ROOT=" percent-encoded folder] "\n"
//   frame (both directions, afterwards):
//     8-byte unsigned big-endian payload length n (1 <= n <= the frame limit), then n bytes

import { BlockList, isIP } from "node:net";
import { statSync } from "node:fs";
import { realpath } from "node:fs/promises";
import { homedir } from "node:os";
import { join, resolve as resolvePath } from "node:path";
import { inspect } from "node:util";

import { InvalidCommand, NotABridge, NotLoopback, ProtocolError } from "./errors.js";

export const GREETING_START = Buffer.from("WELCOME UNITY-TCP");
// A greeting carries at most a percent-encoded path, so anything much longer is not a greeting.
export const MAX_GREETING_BYTES = 64 * 1024;
export const HEADER_BYTES = 8;
export const PING = Buffer.from("ping");
// The frame limits of the library's interface, QRV_MIN_FRAME_BYTES and QRV_DEFAULT_FRAME_BYTES in
// include/quorvane/quorvane.h. The bridge never accepts a limit below the first, so frames up to
// that size always get through.
export const MIN_FRAME_BYTES = 1024;
export const DEFAULT_FRAME_BYTES = 64 * 1024 * 1024;
export const SMALLEST_FRAME_LIMIT = MIN_FRAME_BYTES;
// What the client accepts from the bridge: far above any limit an editor chooses.
export const DEFAULT_MAX_INCOMING = 16 * DEFAULT_FRAME_BYTES;

/** The first line the bridge sends on every connection. */
export interface Greeting {
  readonly line: string;
  readonly serverVersion: number;
  /** The project folder, percent-decoded; null when the bridge did not announce one. */
  readonly projectRoot: string | null;
}

const loopback = new BlockList();
loopback.addSubnet("127.0.0.0", 8, "ipv4");
loopback.addAddress("::1", "ipv6");

/** Returns the host when it is a loopback address this client may use, else throws NotLoopback.
 * Names such as "localhost" are refused too: what they resolve to is not ours to vouch for. */
export function loopbackHost(host: string): string {
  const bare = host.startsWith("[") && host.endsWith("]") ? host.slice(1, -1) : host;
  const family = isIP(bare);
  if (family === 0 || !loopback.check(bare, family === 4 ? "ipv4" : "ipv6")) {
    throw new NotLoopback(host);
  }
  return bare;
}

export function frameHeader(length: number): Buffer {
  if (!(length > 0)) throw new RangeError("a frame needs at least one payload byte");
  const header = Buffer.alloc(HEADER_BYTES);
  header.writeBigUInt64BE(BigInt(length));
  return header;
}

export function encodeFrame(payload: Buffer): Buffer {
  return Buffer.concat([frameHeader(payload.length), payload]);
}

export function helloFrames(platform: string, clientVersion: number | null): Buffer {
  const frames = [encodeFrame(Buffer.from(`PLATFORM=${platform}`))];
  if (clientVersion !== null)
    frames.push(encodeFrame(Buffer.from(`CLIENT_VERSION=${clientVersion}`)));
  return Buffer.concat(frames);
}

/** Parses the greeting line (without its line feed) or throws NotABridge. */
export function parseGreeting(raw: Buffer): Greeting {
  const line = raw.toString("utf8");
  const tokens = line.split(" ");
  if (tokens.length < 4 || tokens[0] !== "WELCOME" || tokens[1] !== "UNITY-TCP") {
    throw new NotABridge(`the greeting ${shorten(raw)} is not this bridge's greeting`, raw);
  }
  if (!tokens.includes("FRAMING=1")) {
    throw new NotABridge(`the greeting ${shorten(raw)} does not announce framed traffic`, raw);
  }
  let serverVersion = 0;
  let projectRoot: string | null = null;
  for (const token of tokens.slice(2)) {
    const equals = token.indexOf("=");
    const key = equals < 0 ? token : token.slice(0, equals);
    const value = equals < 0 ? "" : token.slice(equals + 1);
    if (key === "SERVER_VERSION") {
      if (!/^[+-]?\d+$/.test(value)) {
        throw new NotABridge(`the greeting ${shorten(raw)} has a bad server version`, raw);
      }
      serverVersion = Number.parseInt(value, 10);
    } else if (key === "PROJECT_ROOT") {
      projectRoot = percentDecode(value);
    }
  }
  return { line, serverVersion, projectRoot };
}

/** The root is percent-encoded byte by byte; the bytes are UTF-8 (anything else becomes U+FFFD,
 * which can then never match a folder name, so the project check fails safely). */
function percentDecode(text: string): string {
  const bytes: number[] = [];
  for (let i = 0; i < text.length; i++) {
    const hex = text.slice(i + 1, i + 3);
    if (text[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      bytes.push(Number.parseInt(hex, 16));
      i += 2;
    } else {
      for (const byte of Buffer.from(text[i] ?? "")) bytes.push(byte);
    }
  }
  return Buffer.from(bytes).toString("utf8");
}

/** The folder above the data folder, the way the bridge derives the root it announces. */
export function projectRootFromDataPath(dataPath: string): string {
  const path = dataPath.replace(/\\/g, "/").replace(/\/+$/, "");
  const cut = path.lastIndexOf("/");
  if (cut < 0) return "";
  if (cut === 0) return "/";
  return path.slice(0, cut);
}

/** Whether two folder names denote the same folder once links and dots are resolved (and the
 * drive of an editor under Wine, see localPath). */
export async function samePath(a: string, b: string): Promise<boolean> {
  const [x, y] = await Promise.all([canonical(localPath(a)), canonical(localPath(b))]);
  return x === y;
}

/** The folder name as this system sees it. On Windows and for POSIX names it is the name itself.
 * A Windows name with a drive (C:/Game, C:\Game) on a POSIX system comes from an editor running
 * under Wine, whose drives are links in its prefix ($WINEPREFIX, else ~/.wine): the name is
 * followed through that link; without one it stays as it is. */
export function localPath(path: string): string {
  const match = process.platform === "win32" ? null : /^([A-Za-z]):[\\/](.*)$/s.exec(path);
  if (match === null) return path;
  const prefix = process.env.WINEPREFIX || join(homedir(), ".wine");
  const drive = join(prefix, "dosdevices", `${(match[1] as string).toLowerCase()}:`);
  try {
    if (!statSync(drive).isDirectory()) return path;
  } catch {
    return path;
  }
  const rest = (match[2] as string).replace(/\\/g, "/");
  return rest ? join(drive, rest) : drive;
}

async function canonical(path: string): Promise<string> {
  try {
    return await realpath(path);
  } catch {
    return resolvePath(path);
  }
}

export function shorten(raw: Buffer, limit = 60): string {
  const text = raw.subarray(0, limit).toString("utf8");
  return inspect(text + (raw.length > limit ? "..." : ""));
}

/** Cuts a byte stream into frame payloads, however the bytes arrive. */
export class FrameDecoder {
  private chunks: Buffer[] = [];
  private size = 0;
  // The payload length of the frame whose header was read, or -1 between frames.
  private need = -1;

  constructor(private readonly maxIncoming: number = DEFAULT_MAX_INCOMING) {}

  /** True when the bytes so far end inside a frame. */
  get midFrame(): boolean {
    return this.size > 0 || this.need >= 0;
  }

  /** Adds bytes and returns every payload they complete; throws ProtocolError on a bad header. */
  push(chunk: Buffer): Buffer[] {
    if (chunk.length > 0) {
      this.chunks.push(chunk);
      this.size += chunk.length;
    }
    const payloads: Buffer[] = [];
    for (;;) {
      if (this.need < 0) {
        if (this.size < HEADER_BYTES) break;
        const length = this.take(HEADER_BYTES).readBigUInt64BE(0);
        if (length === 0n || length > BigInt(this.maxIncoming)) {
          throw new ProtocolError(`the bridge sent a frame header announcing ${length} bytes`);
        }
        this.need = Number(length);
      }
      // A large payload is joined once, when its last byte has arrived.
      if (this.size < this.need) break;
      payloads.push(this.take(this.need));
      this.need = -1;
    }
    return payloads;
  }

  private take(count: number): Buffer {
    const first = this.chunks[0] as Buffer;
    let taken: Buffer;
    if (first.length >= count) {
      taken = first.subarray(0, count);
      if (first.length === count) this.chunks.shift();
      else this.chunks[0] = first.subarray(count);
    } else {
      const whole = Buffer.concat(this.chunks, this.size);
      taken = whole.subarray(0, count);
      this.chunks = whole.length > count ? [whole.subarray(count)] : [];
    }
    this.size -= count;
    return taken;
  }
}

/** The payload as JSON, or undefined when it is not JSON. */
export function parseJson(payload: Buffer): unknown {
  try {
    return JSON.parse(payload.toString("utf8"));
  } catch {
    return undefined;
  }
}

/** Whether a parsed frame is the bridge's pong, {"success":true,"message":"pong"}. */
export function isPong(value: unknown): boolean {
  if (value === null || typeof value !== "object" || Array.isArray(value)) return false;
  const members = value as Record<string, unknown>;
  return (
    Object.keys(members).length === 2 &&
    members["success"] === true &&
    members["message"] === "pong"
  );
}

/** Serialises a command for the wire. JSON.stringify would quietly turn NaN and Infinity into
 * null and send a command the caller never wrote, so such values are refused, naming where they
 * are. Throws InvalidCommand; nothing is sent. */
export function encodeCommand(command: Record<string, unknown>): Buffer {
  let text: string | undefined;
  try {
    text = JSON.stringify(command);
  } catch (error) {
    throw unwritable(error);
  }
  // NaN and Infinity come out as null, so only a text with a null in it needs the slower look.
  if (text !== undefined && text.includes("null")) findNonFinite(command);
  if (text === undefined)
    throw new InvalidCommand("the command cannot be sent as JSON; it was not sent");
  return Buffer.from(text, "utf8");
}

function unwritable(error: unknown): InvalidCommand {
  const detail = error instanceof Error ? (error.message.split("\n")[0] ?? "") : String(error);
  return new InvalidCommand(`the command cannot be sent as JSON: ${detail}; it was not sent`);
}

/** Throws InvalidCommand naming the first NaN or infinite number JSON.stringify would write. */
function findNonFinite(command: Record<string, unknown>): void {
  const paths = new Map<object, string>();
  try {
    JSON.stringify(command, function (this: unknown, key: string, value: unknown) {
      const holder = this as object;
      const where =
        key === "" && !paths.has(holder) ? "" : childPath(paths.get(holder) ?? "", holder, key);
      const number = value instanceof Number ? value.valueOf() : value;
      if (typeof number === "number" && !Number.isFinite(number)) {
        throw new InvalidCommand(
          `the command cannot be sent as JSON: ${where || "it"} is ${number}, which JSON cannot ` +
            "represent (it would arrive as null); it was not sent",
        );
      }
      if (value !== null && typeof value === "object") paths.set(value, where);
      return value;
    });
  } catch (error) {
    if (error instanceof InvalidCommand) throw error;
    throw unwritable(error);
  }
}

function childPath(parent: string, holder: object, key: string): string {
  if (Array.isArray(holder)) return `${parent}[${key}]`;
  if (/^[A-Za-z_$][\w$]*$/.test(key)) return parent ? `${parent}.${key}` : key;
  return `${parent}[${JSON.stringify(key)}]`;
}
