// How a tool gets the client and how its process ends: the package as npm packs it, installed
// from the tarball and loaded from an ES module, from CommonJS and by TypeScript; and a tool that
// never closes its client.

import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, symlinkSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { fileURLToPath, pathToFileURL } from "node:url";

import { NO_HOST, Scratch } from "./support.js";

const PACKAGE = join(dirname(fileURLToPath(import.meta.url)), "..");
const NPM = process.platform === "win32" ? "npm.cmd" : "npm";
// Generous: npm and tsc on a slow, loaded machine. A bound, not a measurement.
const STEP_TIMEOUT = 180_000;

/** Runs a program to its end; resolves with its exit code and output, never rejects. */
function run(file, args, cwd) {
  return new Promise((resolve) => {
    execFile(file, args, { cwd, timeout: STEP_TIMEOUT }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr });
    });
  });
}

function succeeded(result, what) {
  assert.equal(result.code, 0, `${what} failed:\n${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

describe("the packed package", { skip: NO_HOST }, () => {
  test("installs from its tarball and loads the way tools load it", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);

    // A copy without dist/, as a fresh checkout is: packing must build it.
    const copy = join(scratch.dir, "copy");
    cpSync(PACKAGE, copy, {
      recursive: true,
      filter: (path) => !/[/\\](dist|node_modules)$/.test(path),
    });
    symlinkSync(join(PACKAGE, "node_modules"), join(copy, "node_modules"));
    const packs = join(scratch.dir, "packs");
    mkdirSync(packs);
    succeeded(await run(NPM, ["pack", "--pack-destination", packs], copy), "npm pack");
    const [tarball] = readdirSync(packs);
    assert.match(tarball, /^quorvane-.*\.tgz$/);

    // The tool, as `npm init -y` makes it: CommonJS, no dependencies of its own.
    const tool = join(scratch.dir, "tool");
    mkdirSync(tool);
    writeFileSync(join(tool, "package.json"), JSON.stringify({ name: "tool", version: "1.0.0" }));
    const install = ["install", "--offline", "--no-audit", "--no-fund", join(packs, tarball)];
    succeeded(await run(NPM, install, tool), "npm install");

    await t.test("an ES module imports it and talks to the bridge", async () => {
      writeFileSync(
        join(tool, "echo.mjs"),
        `import { Client } from "quorvane";
const client = new Client({ port: ${host.port} });
console.log(JSON.stringify((await client.call("echo", { packed: true })).data));
await client.close();
`,
      );
      assert.equal(
        succeeded(await run(process.execPath, ["echo.mjs"], tool), "echo.mjs"),
        '{"packed":true}\n',
      );
    });

    await t.test("CommonJS loads it with import(), and require() says how", async () => {
      writeFileSync(
        join(tool, "load.cjs"),
        `import("quorvane").then((m) => console.log("import", typeof m.Client));
try {
  console.log("require", typeof require("quorvane").Client);
} catch (error) {
  console.log("require", error.code, error.message);
}
`,
      );
      // Where require() can load ES modules, it loads this one; turned off, or on a Node.js
      // that cannot, it must explain instead of failing with ERR_PACKAGE_PATH_NOT_EXPORTED.
      const runs = process.features.require_module
        ? [
            [[], "require function"],
            [["--no-experimental-require-module"], "require ERR_REQUIRE_ESM"],
          ]
        : [[[], "require ERR_REQUIRE_ESM"]];
      for (const [flags, expected] of runs) {
        const out = succeeded(
          await run(process.execPath, [...flags, "load.cjs"], tool),
          "load.cjs",
        );
        const [required, imported] = out.trimEnd().split("\n");
        assert.equal(imported, "import function", flags.join(" "));
        assert.ok(required.startsWith(expected), `${flags.join(" ")}: ${required}`);
        if (expected.endsWith("ERR_REQUIRE_ESM")) {
          assert.match(
            required,
            /is an ES module.*`const \{ Client \} = await import\("quorvane"\);`/,
          );
        }
      }
    });

    await t.test("TypeScript finds its declarations, with @types/node", async () => {
      writeFileSync(
        join(tool, "main.mts"),
        `import { Client, UnknownCommand, type CommandInfo } from "quorvane";
const client = new Client({ port: ${host.port}, unref: true });
const names: string[] = (await client.commands()).map((c: CommandInfo) => c.name);
const unknown: boolean = new Error() instanceof UnknownCommand;
console.log(names.length > 0, unknown, client.connected);
`,
      );
      const types = join(PACKAGE, "node_modules", "@types");
      const tsc = join(PACKAGE, "node_modules", "typescript", "bin", "tsc");
      const options = ["--noEmit", "--strict", "--target", "es2022", "--module", "nodenext"];
      const args = [tsc, ...options, "--types", "node", "--typeRoots", types, "main.mts"];
      succeeded(await run(process.execPath, args, tool), "tsc");
    });
  });
});

describe("unref", { skip: NO_HOST }, () => {
  test("a tool that never closes its client exits once nothing waits on it", async (t) => {
    const scratch = new Scratch(t);
    const host = await scratch.host(scratch.project());
    // Connecting and a wait without a time-out must keep the process running; afterwards the
    // open client must not.
    const script = `const { Client } = await import(process.argv[1]);
const client = new Client({ port: Number(process.argv[2]), unref: true, broadcasts: true });
await client.ping();
console.log("listening");
console.log(JSON.stringify(await client.nextBroadcast({ timeout: Infinity })));
`;
    const index = pathToFileURL(join(PACKAGE, "dist", "index.js")).href;
    const child = spawn(
      process.execPath,
      ["--input-type=module", "-e", script, index, String(host.port)],
      {
        stdio: ["ignore", "pipe", "pipe"],
      },
    );
    let output = "";
    child.stdout.on("data", (chunk) => (output += chunk));
    child.stderr.on("data", (chunk) => (output += chunk));
    const exited = new Promise((resolve) =>
      child.once("exit", (code, signal) => resolve(code ?? signal)),
    );
    const within = (promise, what) =>
      Promise.race([
        promise,
        new Promise((_, reject) => {
          const timer = setTimeout(() => reject(new Error(`${what}; output:\n${output}`)), 30_000);
          promise.finally(() => clearTimeout(timer)).catch(() => undefined);
        }),
      ]);
    t.after(() => child.kill("SIGKILL"));

    const listening = new Promise((resolve) =>
      child.stdout.on("data", () => output.includes("listening\n") && resolve()),
    );
    await within(Promise.race([listening, exited]), "the child never listened");
    assert.ok(output.includes("listening\n"), `the child exited early:\n${output}`);
    await scratch.client({ port: host.port }).call("broadcast", { to: "child" });
    assert.equal(await within(exited, "the child did not exit by itself"), 0, output);
    assert.equal(output, 'listening\n{"type":"broadcast","data":{"to":"child"}}\n');
  });
});
