// Runs the real host program around the real library for the tests.
//
// QUORVANE_HOST and QUORVANE_LIBRARY name the two files (CTest sets them); without them the tests
// use the release build, build/release below the repository root. QUORVANE_HOST_LAUNCHER, when
// set, names a program that starts the host: it is run with the host's path and arguments
// (scripts/wine-host.sh runs quorvane-host.exe under Wine).

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import {
  Client,
  FrameDecoder,
  QuorvaneError,
  readStateFile,
  stateFileForProject,
} from "../dist/index.js";

const REPO_ROOT = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "..");
export const HOST =
  process.env.QUORVANE_HOST || join(REPO_ROOT, "build", "release", "tools", "quorvane-host");
export const LIBRARY =
  process.env.QUORVANE_LIBRARY || join(REPO_ROOT, "build", "release", "src", "libQuorvane.so");

const LAUNCHER = process.env.QUORVANE_HOST_LAUNCHER || null;
// The Windows host under Wine names every folder with the drive that Wine's prefix maps to /.
const WINDOWS_HOST = HOST.toLowerCase().endsWith(".exe");

/** A folder of this machine as the host names it: itself, or Z:/... for the Windows host. */
export function editorPath(path) {
  return WINDOWS_HOST ? `Z:${path}` : path;
}

// How long the test clients wait for a greeting. Under Wine the bridge asks Wine's slow TCP table
// for each tool's owner before it greets, and every Wine program of the machine waits for the same
// Wine server, so a greeting can take seconds there.
const GREETING_PATIENCE = WINDOWS_HOST ? 30_000 : 5_000;

/** The stop reason that host.stop("SIGTERM") leaves in the state file. Wine ends a Windows program
 * at once on SIGTERM, so the launcher passes it on as Ctrl-C, and the host reports that. */
export const SIGTERM_REASON = WINDOWS_HOST
  ? "host interrupted (SIGINT)"
  : "host terminated (SIGTERM)";

/** A reason to skip host tests, or false when the host and library are there. */
export const NO_HOST =
  existsSync(HOST) && existsSync(LIBRARY)
    ? false
    : `quorvane-host or libQuorvane.so not built (${HOST}, ${LIBRARY}; set QUORVANE_HOST and QUORVANE_LIBRARY)`;

const READY = /^quorvane-host: ready on port (\d+) \(state file (.*)\)$/;
// Generous: the machine may be slow and loaded; these bound waits, they measure nothing.
const START_TIMEOUT = 30_000;
const STOP_TIMEOUT = 20_000;

/** One quorvane-host process. */
export class Host {
  constructor(project, { stateFile, port = 0, maxFrameBytes, extra = [] } = {}) {
    this.project = project;
    this.stateFile = stateFile ?? stateFileForProject(project);
    this.args = [
      "--library",
      LIBRARY,
      "--port",
      String(port),
      "--project",
      project,
      "--state-file",
      this.stateFile,
    ];
    if (maxFrameBytes !== undefined) this.args.push("--max-frame-bytes", String(maxFrameBytes));
    this.args.push(...extra);
    this.lines = [];
    this.port = 0;
    this.exited = null;
  }

  async start() {
    const [program, args] = LAUNCHER ? [LAUNCHER, [HOST, ...this.args]] : [HOST, this.args];
    this.process = spawn(program, args, { stdio: ["ignore", "pipe", "pipe"] });
    let partial = "";
    const collect = (chunk) => {
      const text = partial + chunk.toString();
      const lines = text.split("\n");
      partial = lines.pop();
      this.lines.push(...lines);
    };
    this.process.stdout.on("data", collect);
    this.process.stderr.on("data", collect);
    this.exited = new Promise((resolve) =>
      this.process.once("exit", (code, signal) => resolve(code ?? signal)),
    );
    this.closed = new Promise((resolve) => this.process.once("close", resolve));
    const line = await this.waitForLine(READY, START_TIMEOUT);
    this.port = Number(READY.exec(line)[1]);
    return this;
  }

  async waitForLine(pattern, timeout) {
    const deadline = Date.now() + timeout;
    for (let delay = 5; ; delay = Math.min(delay * 2, 100)) {
      const line = this.lines.find((l) => pattern.test(l));
      if (line !== undefined) return line;
      const exited = this.process.exitCode !== null || this.process.signalCode !== null;
      if (exited || Date.now() > deadline) {
        throw new Error(
          `host never printed ${pattern}${exited ? " (it exited)" : ""}; its output:\n${this.lines.slice(-30).join("\n")}`,
        );
      }
      await sleep(delay);
    }
  }

  get running() {
    return (
      this.process !== undefined &&
      this.process.exitCode === null &&
      this.process.signalCode === null
    );
  }

  /** Signals the host and waits for it to end; resolves with its exit status or signal. */
  async stop(signal = "SIGTERM") {
    if (this.running) this.process.kill(signal);
    const result = await Promise.race([
      this.exited,
      sleep(STOP_TIMEOUT, "timeout", { ref: false }),
    ]);
    if (result === "timeout") {
      this.process.kill("SIGKILL");
      await this.exited;
      throw new Error("host did not stop in time; killed it");
    }
    return result;
  }

  /** SIGKILL: the host gets no chance to rewrite its state file. */
  async kill() {
    const result = await this.stop("SIGKILL");
    // A launcher's program dies a moment after the launcher, its sockets with it; its output ends
    // only when it is gone.
    await Promise.race([this.closed, sleep(STOP_TIMEOUT, undefined, { ref: false })]);
    return result;
  }
}

/** A scratch folder with projects, hosts, clients and servers, all torn down after the test. */
export class Scratch {
  constructor(t) {
    this.dir = mkdtempSync(join(tmpdir(), "quorvane-node-"));
    this.cleanups = [];
    t.after(async () => {
      for (const cleanup of this.cleanups.reverse()) await cleanup().catch(() => undefined);
      rmSync(this.dir, { recursive: true, force: true });
    });
  }

  project(name = "Project") {
    const project = join(this.dir, name);
    mkdirSync(join(project, "Assets"), { recursive: true });
    mkdirSync(join(project, "Library"), { recursive: true });
    return project;
  }

  async host(project, options) {
    const host = new Host(project, options);
    this.cleanups.push(() => (host.process ? host.kill() : Promise.resolve()));
    return host.start();
  }

  client(projectOrOptions, options = {}) {
    const client =
      typeof projectOrOptions === "string"
        ? new Client(projectOrOptions, {
            timeout: 20_000,
            connectTimeout: GREETING_PATIENCE,
            ...options,
          })
        : new Client({ timeout: 20_000, connectTimeout: GREETING_PATIENCE, ...projectOrOptions });
    this.cleanups.push(() => client.close());
    return client;
  }

  /** A loopback server that greets like the bridge (naming no project), takes the hellos, answers
   * pings, and answers each command with `answer(command)`, its request id written in: an editor
   * that behaves in a way the host program does not. */
  async fakeBridge(answer) {
    const sockets = new Set();
    const server = createServer((socket) => {
      sockets.add(socket);
      socket.on("error", () => undefined);
      socket.on("close", () => sockets.delete(socket));
      socket.write("WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n");
      const decoder = new FrameDecoder();
      socket.on("data", (chunk) => {
        for (const payload of decoder.push(chunk)) {
          const text = payload.toString();
          if (text === "ping") socket.write(frame({ success: true, message: "pong" }));
          else if (!/^(PLATFORM|CLIENT_VERSION)=/.test(text)) {
            const command = JSON.parse(text);
            socket.write(frame({ ...answer(command), request_id: command.request_id }));
          }
        }
      });
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    this.cleanups.push(async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    });
    return server.address().port;
  }

  /** A loopback server that is not the bridge: it writes `bytes` to every connection (nothing
   * when null), then ends the connection with `end`, else keeps it open until the test ends. */
  async fakeServer(bytes, { end = false } = {}) {
    const sockets = new Set();
    const server = createServer((socket) => {
      sockets.add(socket);
      socket.on("error", () => undefined);
      socket.on("close", () => sockets.delete(socket));
      if (end) socket.end(bytes ?? undefined);
      else if (bytes !== null) socket.write(bytes);
    });
    await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
    this.cleanups.push(async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => server.close(resolve));
    });
    return server.address().port;
  }
}

/** Frames `payload` (a string or an object sent as JSON) the way the bridge does. */
export function frame(payload) {
  const body = Buffer.from(typeof payload === "string" ? payload : JSON.stringify(payload));
  const header = Buffer.alloc(8);
  header.writeBigUInt64BE(BigInt(body.length));
  return Buffer.concat([header, body]);
}

/** Waits until `predicate()` holds, or fails after `timeout` ms. */
export async function waitUntil(predicate, what, timeout = 20_000) {
  const deadline = Date.now() + timeout;
  for (let delay = 5; !(await predicate()); delay = Math.min(delay * 2, 100)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await sleep(delay);
  }
}

/** Waits until the state file says `status`, and returns that reading. */
export async function waitForState(stateFile, status, timeout = 20_000) {
  let found;
  await waitUntil(
    async () => {
      try {
        found = await readStateFile(stateFile);
      } catch (error) {
        if (error instanceof QuorvaneError) return false;
        throw error;
      }
      return found.status === status;
    },
    `the state file says ${status}`,
    timeout,
  );
  return found;
}

/** The rejection of `promise`, failing when it resolves. */
export async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  throw new Error("expected a rejection, but the promise resolved");
}
