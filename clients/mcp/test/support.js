// The tests' world: the real host program around the real library, and the server started as an
// assistant starts it, by the SDK's own client over a stdio transport.
//
// QUORVANE_HOST and QUORVANE_LIBRARY name the host and the library (CTest sets them); without
// them the release build below the repository root is used.

import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { fileURLToPath } from "node:url";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import {
  LoggingMessageNotificationSchema,
  ToolListChangedNotificationSchema,
} from "@modelcontextprotocol/sdk/types.js";

export const PACKAGE = join(dirname(fileURLToPath(import.meta.url)), "..");
const REPO_ROOT = join(PACKAGE, "..", "..");
export const CLI = join(PACKAGE, "dist", "mcp", "src", "cli.js");
export const HOST =
  process.env.QUORVANE_HOST || join(REPO_ROOT, "build", "release", "tools", "quorvane-host");
export const LIBRARY =
  process.env.QUORVANE_LIBRARY || join(REPO_ROOT, "build", "release", "src", "libQuorvane.so");

/** A reason to skip, or false when the host, the library and the built server are there. */
export const MISSING = [HOST, LIBRARY, CLI].some((file) => !existsSync(file))
  ? `not built: ${[HOST, LIBRARY, CLI].filter((file) => !existsSync(file)).join(", ")}`
  : false;

// Safety nets for a slow, loaded machine; they bound waits and measure nothing.
export const PATIENCE = 30_000;
const READY = /^quorvane-host: ready on port (\d+) /;

/** One quorvane-host process on a project folder. */
export class Host {
  constructor(project, extra = []) {
    this.args = ["--library", LIBRARY, "--project", project, ...extra];
    this.output = "";
  }

  async start() {
    this.process = spawn(HOST, this.args, { stdio: ["ignore", "pipe", "pipe"] });
    this.process.stdout.on("data", (chunk) => (this.output += chunk));
    this.process.stderr.on("data", (chunk) => (this.output += chunk));
    this.exited = new Promise((resolve) => this.process.once("exit", resolve));
    await waitUntil(
      () => this.lines().some((l) => READY.test(l)) || this.process.exitCode !== null,
      "the host is ready",
    );
    const line = this.lines().find((l) => READY.test(l));
    if (line === undefined) throw new Error(`the host did not start:\n${this.output}`);
    this.port = Number(READY.exec(line)[1]);
    return this;
  }

  lines() {
    return this.output.split("\n");
  }

  /** Signals the host and waits until it has exited. */
  async stop(signal = "SIGTERM") {
    if (this.process.exitCode === null && this.process.signalCode === null)
      this.process.kill(signal);
    const done = await Promise.race([
      this.exited.then(() => true),
      sleep(PATIENCE, false, { ref: false }),
    ]);
    if (!done) {
      this.process.kill("SIGKILL");
      await this.exited;
      throw new Error("the host did not stop in time");
    }
  }
}

/**
 * The server as an assistant runs it, with everything it sends collected: log messages,
 * list_changed notifications, and its standard error.
 */
export class Session {
  /** `command` runs the server; by default the built one in this package, under this Node. */
  constructor(args, command = [process.execPath, CLI]) {
    this.command = command;
    this.args = args;
    this.logs = [];
    this.listChanges = 0;
    this.stderr = "";
  }

  async start() {
    this.transport = new StdioClientTransport({
      command: this.command[0],
      args: [...this.command.slice(1), ...this.args],
      stderr: "pipe",
    });
    this.transport.stderr.on("data", (chunk) => (this.stderr += chunk));
    this.client = new Client({ name: "quorvane-mcp-tests", version: "1.0.0" });
    this.client.setNotificationHandler(LoggingMessageNotificationSchema, (n) =>
      this.logs.push(n.params),
    );
    this.client.setNotificationHandler(ToolListChangedNotificationSchema, () => this.listChanges++);
    await this.client.connect(this.transport);
    return this;
  }

  async tools() {
    return (await this.client.listTools()).tools;
  }

  async tool(name) {
    return (await this.tools()).find((tool) => tool.name === name);
  }

  call(name, args = {}, options = {}) {
    return this.client.callTool({ name, arguments: args }, undefined, {
      timeout: PATIENCE * 2,
      ...options,
    });
  }

  async close() {
    await this.client.close();
  }
}

/** A scratch folder with projects, hosts and sessions, all torn down after the test (given its
 * context) or the suite (given node:test's `after`). */
export class Scratch {
  constructor(owner) {
    this.dir = mkdtempSync(join(tmpdir(), "quorvane-mcp-"));
    this.cleanups = [];
    const register = typeof owner === "function" ? owner : (cleanup) => owner.after(cleanup);
    register(async () => {
      for (const cleanup of this.cleanups.reverse()) await cleanup().catch(() => undefined);
      rmSync(this.dir, { recursive: true, force: true });
    });
  }

  project(name = "Project") {
    const project = join(this.dir, name);
    mkdirSync(join(project, "Assets"), { recursive: true });
    return project;
  }

  async host(project, extra) {
    const host = new Host(project, extra);
    this.cleanups.push(() => host.stop("SIGKILL"));
    return host.start();
  }

  async session(args, command) {
    const session = new Session(args, command);
    this.cleanups.push(() => session.close());
    return session.start();
  }
}

/** Waits until `predicate()` holds, or fails after `timeout` ms. */
export async function waitUntil(predicate, what, timeout = PATIENCE) {
  const deadline = Date.now() + timeout;
  for (let delay = 5; !(await predicate()); delay = Math.min(delay * 2, 100)) {
    if (Date.now() > deadline) throw new Error(`timed out waiting until ${what}`);
    await sleep(delay);
  }
}

/** The text of a tool result's first content item. */
export function text(result) {
  return result.content?.[0]?.text ?? "";
}
