// The program as a program: its command line, its standard output kept for the protocol, and
// the packed tarball installed and run away from the repository.
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, it } from "node:test";
import { promisify } from "node:util";

import { CLI, MISSING, PACKAGE, PATIENCE, Scratch, waitUntil } from "./support.js";

const run = promisify(execFile);

async function runCli(args) {
  try {
    const { stdout, stderr } = await run(process.execPath, [CLI, ...args], { timeout: PATIENCE });
    return { code: 0, stdout, stderr };
  } catch (error) {
    return { code: error.code, stdout: error.stdout, stderr: error.stderr };
  }
}

describe("the command line", { skip: MISSING }, () => {
  it("explains every option in --help", async () => {
    const { code, stdout } = await runCli(["--help"]);
    assert.equal(code, 0);
    for (const option of [
      "--project DIR",
      "--state-file FILE",
      "--port N",
      "--host ADDR",
      "--timeout SECONDS",
    ]) {
      assert.ok(stdout.includes(option), option);
    }
    assert.match(stdout, /"mcpServers"/);
    const version = JSON.parse(readFileSync(join(PACKAGE, "package.json"), "utf8")).version;
    assert.equal((await runCli(["--version"])).stdout, `quorvane-mcp ${version}\n`);
  });

  it("refuses a bad command line in one line on stderr, with nothing on stdout", async () => {
    const cases = [
      [["--port", "0"], /--port must be a TCP port from 1 to 65535, not "0"/],
      [["--timeout", "-1"], /--timeout must be a number of seconds above 0/],
      [["--project"], /--project needs a value/],
      [["--verbose"], /unknown argument "--verbose"/],
      [
        ["--host", "example.com"],
        /refusing to connect to .example\.com.: the bridge only listens for local tools/,
      ],
    ];
    for (const [args, says] of cases) {
      const { code, stdout, stderr } = await runCli(args);
      assert.equal(code, 2, args.join(" "));
      assert.equal(stdout, "");
      assert.match(stderr, says);
      assert.equal(stderr.trim().split("\n").length, 1, stderr);
    }
  });

  it("writes nothing but protocol messages to stdout", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    await scratch.host(project);
    const child = spawn(process.execPath, [CLI, "--project", project], {
      stdio: ["pipe", "pipe", "pipe"],
    });
    t.after(() => child.kill("SIGKILL"));
    let stdout = "";
    let stderr = "";
    child.stdout.on("data", (chunk) => (stdout += chunk));
    child.stderr.on("data", (chunk) => (stderr += chunk));
    const send = (message) =>
      child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", ...message })}\n`);
    send({
      id: 1,
      method: "initialize",
      params: {
        protocolVersion: "2025-06-18",
        capabilities: {},
        clientInfo: { name: "raw", version: "1" },
      },
    });
    await waitUntil(() => stdout.includes('"id":1'), "the initialize answer");
    send({ method: "notifications/initialized" });
    send({ id: 2, method: "tools/list" });
    send({
      id: 3,
      method: "tools/call",
      params: { name: "simulate_reload", arguments: { ms: 0 } },
    });
    send({ id: 4, method: "tools/call", params: { name: "sleep", arguments: { ms: -5 } } });
    await waitUntil(() => stdout.includes('"id":4'), "the last answer");
    child.stdin.end();
    await waitUntil(() => child.exitCode !== null, "the server ends with its input");
    assert.equal(child.exitCode, 0);
    for (const line of stdout.trim().split("\n")) {
      assert.equal(JSON.parse(line).jsonrpc, "2.0", line);
    }
    assert.match(stderr, /^quorvane-mcp: serving the project /);
    assert.match(stderr, /quorvane-mcp: info: connected to the editor on port \d+/);
  });
});

describe("the packed tarball", { skip: MISSING }, () => {
  it("installs in another folder and serves from there", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const folder = join(scratch.dir, "elsewhere");
    // The other tests run the built server meanwhile, so the pack must not rebuild it.
    await run("npm", ["pack", "--ignore-scripts", "--silent", "--pack-destination", scratch.dir], {
      cwd: PACKAGE,
      timeout: PATIENCE * 4,
    });
    const tarball = readdirSync(scratch.dir).find((name) => /^quorvane-mcp-.*\.tgz$/.test(name));
    assert.ok(tarball, "npm pack made no tarball");
    await run("mkdir", ["-p", folder]);
    writeFileSync(join(folder, "package.json"), '{"name":"elsewhere","private":true}\n');
    await run(
      "npm",
      [
        "install",
        "--prefer-offline",
        "--no-audit",
        "--no-fund",
        "--silent",
        join(scratch.dir, tarball),
      ],
      { cwd: folder, timeout: PATIENCE * 8 },
    );
    const session = await scratch.session(
      ["--port", String(host.port)],
      [join(folder, "node_modules", ".bin", "quorvane-mcp")],
    );
    const names = (await session.tools()).map((tool) => tool.name);
    assert.ok(names.includes("bridge_status") && names.includes("echo"), names.join(", "));
    const echo = await session.call("echo", { from: "the tarball" });
    assert.deepEqual(echo.structuredContent, { from: "the tarball" });
  });
});
