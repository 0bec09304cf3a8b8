// Finding the bridge: the greeting, the state file in each state, and refusing wrong targets.

import assert from "node:assert/strict";
import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { describe, test } from "node:test";

import * as quorvane from "../dist/index.js";
import { samePath } from "../dist/protocol.js";
import { NO_HOST, SIGTERM_REASON, Scratch, editorPath, rejection } from "./support.js";

const { Client, readStateFile } = quorvane;

describe("an editor under Wine", () => {
  // It names its folders with Wine's drives (Z:/home/me/Game); a tool on the same machine's POSIX
  // side finds them through the drive links of the Wine prefix.
  const withPrefix = (t) => {
    const scratch = new Scratch(t);
    const prefix = join(scratch.dir, "prefix");
    mkdirSync(join(prefix, "dosdevices"), { recursive: true });
    symlinkSync("/", join(prefix, "dosdevices", "z:"));
    symlinkSync(scratch.dir, join(prefix, "dosdevices", "d:"));
    const saved = process.env.WINEPREFIX;
    process.env.WINEPREFIX = prefix;
    t.after(() => {
      if (saved === undefined) delete process.env.WINEPREFIX;
      else process.env.WINEPREFIX = saved;
    });
    return scratch;
  };

  test("names a folder with a drive that the prefix links to it", async (t) => {
    const scratch = withPrefix(t);
    const project = scratch.project("My Game");
    const cases = [
      [`Z:${project}`, true],
      [`z:${project.replace(/\//g, "\\")}`, true],
      ["D:/My Game", true],
      ["D:\\My Game\\", true],
      ["D:/", false],
      ["D:/Other", false],
      [`C:${project}`, false], // no such drive in the prefix
      [`Z:${project}/Assets/..`, true],
    ];
    for (const [name, same] of cases) {
      assert.equal(await samePath(name, project), same, name);
    }
    assert.ok(await samePath("D:/", scratch.dir));
  });

  test("is connected to when it announces the tool's project with a drive", async (t) => {
    const scratch = withPrefix(t);
    const project = scratch.project();
    const root = encodeURIComponent(`Z:${project}`);
    for (const [announced, connects] of [
      [root, true],
      [root.replace("Z", "C"), false],
    ]) {
      const port = await scratch.fakeServer(
        Buffer.from(`WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=${announced}\n`),
      );
      const client = scratch.client(project, { port, autoReconnect: false });
      if (connects) await client.connect();
      else assert.ok((await rejection(client.connect())) instanceof quorvane.WrongProject);
    }
  });
});

describe("the state file", () => {
  const doc = JSON.stringify(
    {
      unity_port: 4242,
      project_path: "/p/Assets",
      reloading: false,
      reason: "ready",
      last_updated: "2025-03-04T05:06:07.005Z",
    },
    null,
    2,
  );

  test("caught half written is read again until it is complete", async (t) => {
    const path = join(new Scratch(t).dir, "QuorvaneBridge.json");
    writeFileSync(path, doc.slice(0, doc.length / 2));
    let written = false;
    const writer = sleep(100).then(() => {
      writeFileSync(path, doc);
      written = true;
    });
    const state = await readStateFile(path, 10_000);
    await writer;
    assert.ok(written, "the reader gave up on the half-written file");
    assert.deepEqual([state.port, state.status, state.projectRoot], [4242, "ready", "/p"]);
    assert.equal(state.updatedAt().toISOString(), "2025-03-04T05:06:07.005Z");
  });

  test("that stays unreadable, or is missing, says so", async (t) => {
    const dir = new Scratch(t).dir;
    const cases = [
      ["", /it is empty/],
      ["{", /not complete JSON/],
      ["[1, 2]", /not a JSON object/],
      ['{"project_path": "/p/Assets"}', /no integer "unity_port"/],
    ];
    for (const [content, message] of cases) {
      const path = join(dir, "QuorvaneBridge.json");
      writeFileSync(path, content);
      const error = await rejection(readStateFile(path, 50));
      assert.ok(error instanceof quorvane.StateFileUnreadable, content);
      assert.match(error.message, message);
      assert.ok(error.message.includes(path));
    }
    const missing = join(dir, "nothing.json");
    const error = await rejection(readStateFile(missing));
    assert.ok(error instanceof quorvane.NoStateFile);
    assert.ok(error.message.includes(missing));
  });
});

describe("options", () => {
  test("that cannot be used throw at once, saying what is wanted", () => {
    const cases = [
      [
        { port: "6400" },
        TypeError,
        "port must be a number, not the string '6400' (use Number(...) on it)",
      ],
      [{ port: 65536 }, RangeError, "port 65536 is not a TCP port number"],
      [{}, TypeError, "give a project folder, a state file or a port"],
      [
        { port: 6400, timeout: 0 },
        RangeError,
        "timeout must be a positive number of milliseconds up to 2147483647, not 0",
      ],
      [
        { port: 6400, broadcastBacklog: -1 },
        RangeError,
        "broadcastBacklog must be a whole number, not -1",
      ],
    ];
    for (const [options, kind, message] of cases) {
      assert.throws(() => new Client(options), { constructor: kind, message });
    }
  });
});

describe("discovery against the host", { skip: NO_HOST }, () => {
  test("finds a ready bridge by project, state file, port or a link to the project", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const link = join(scratch.dir, "link");
    symlinkSync(project, link);
    const state = await readStateFile(host.stateFile);
    assert.deepEqual(
      [state.status, state.port, state.projectPath],
      ["ready", host.port, editorPath(join(project, "Assets"))],
    );
    for (const target of [
      { project },
      { stateFile: host.stateFile },
      { port: host.port },
      { project: link },
    ]) {
      const client = scratch.client(target);
      await client.connect();
      assert.equal(client.port, host.port);
      assert.deepEqual(
        [client.greeting.serverVersion, client.greeting.projectRoot],
        [3, editorPath(project)],
      );
      assert.equal(await client.projectRoot(), editorPath(project), JSON.stringify(target));
    }
  });

  test("refuses what it cannot use, in one clear sentence", async (t) => {
    const scratch = new Scratch(t);
    const theirs = scratch.project("Theirs");
    const theirHost = await scratch.host(theirs);
    const cases = [
      {
        name: "no state file",
        setup: async () => ({ project: scratch.project("Never") }),
        error: quorvane.NoStateFile,
        message:
          /^no state file at .*Never\/Library\/QuorvaneBridge\.json: the bridge has never been started/,
      },
      {
        name: "stopped bridge",
        setup: async () => {
          const project = scratch.project("Stopped");
          const host = await scratch.host(project);
          assert.equal(await host.stop("SIGTERM"), 0);
          return { project };
        },
        error: quorvane.BridgeNotRunning,
        message: new RegExp(
          `^the bridge is not running: the state file .* records the stop reason '${SIGTERM_REASON.replace(/[()]/g, "\\$&")}' at \\d{4}-`,
        ),
        check: (error) => assert.equal(error.reason, SIGTERM_REASON),
      },
      {
        name: "stale state file after a crash",
        setup: async () => {
          const project = scratch.project("Crashed");
          const host = await scratch.host(project);
          await host.kill();
          return { project };
        },
        error: quorvane.BridgeUnreachable,
        message:
          /says the bridge is ready on port \d+ .*but nothing accepts connections there: the file is stale/,
        check: (error) => assert.equal(error.stale, true),
      },
      {
        name: "another project's state file",
        setup: async () => ({ project: scratch.project("Mine"), stateFile: theirHost.stateFile }),
        error: quorvane.WrongProject,
        message: /serves the project .*Theirs, not .*Mine; refusing to talk to the wrong editor$/,
        check: (error) => assert.equal(error.actual, editorPath(theirs)),
      },
      {
        name: "another project's port",
        setup: async () => ({ project: scratch.project("Mine2"), port: theirHost.port }),
        error: quorvane.WrongProject,
        message: /serves the project .*Theirs, not .*Mine2/,
      },
      {
        name: "a greeting without a project root",
        setup: async () => {
          const project = scratch.project("Rootless");
          await scratch.host(project, { extra: ["--data-path", "Assets"] });
          return { project };
        },
        error: quorvane.WrongProject,
        message:
          /does not say which project it serves .*pass checkProject: false to connect anyway$/,
        check: (error) => assert.equal(error.actual, null),
      },
      {
        name: "another program on the port",
        setup: async () => ({
          port: await scratch.fakeServer(Buffer.from("SSH-2.0-OpenSSH_9.2\r\n")),
        }),
        error: quorvane.NotABridge,
        message:
          /^port \d+ on 127\.0\.0\.1 is not this bridge: .*'SSH-2\.0-OpenSSH_9\.2\\r'.*another program is using the port$/,
      },
      {
        name: "a port that accepts but never greets",
        setup: async () => ({ port: await scratch.fakeServer(null), connectTimeout: 300 }),
        error: quorvane.NotABridge,
        message:
          /accepted the connection but sent no greeting within 300 ms: the editor may be frozen or paused .*or another program holds the port$/,
      },
    ];
    for (const c of cases) {
      const options = await c.setup();
      const error = await rejection(scratch.client(options).connect());
      assert.ok(error instanceof c.error, `${c.name}: got ${error}`);
      assert.ok(error instanceof quorvane.QuorvaneError, c.name);
      assert.match(error.message, c.message, c.name);
      assert.ok(!error.message.includes("\n"), `${c.name}: the message is more than one line`);
      c.check?.(error);
    }
  });

  test("connects to a root-less greeting when told not to check", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    await scratch.host(project, { extra: ["--data-path", "Assets"] });
    const client = scratch.client(project, { checkProject: false });
    await client.connect();
    assert.equal(client.greeting.projectRoot, null);
    assert.ok((await client.ping()) >= 0);
  });

  test("talks to loopback addresses only", async (t) => {
    for (const host of [
      "10.0.0.1",
      "192.168.1.1",
      "localhost",
      "example.org",
      "0.0.0.0",
      "::",
      "::ffff:10.0.0.1",
    ]) {
      assert.throws(
        () => new Client({ port: 6400, host }),
        (error) => {
          assert.ok(error instanceof quorvane.NotLoopback, host);
          assert.equal(
            error.message,
            `refusing to connect to '${host}': the bridge only listens for local tools, use 127.0.0.1 or ::1`,
          );
          return true;
        },
      );
    }
    const probe = createServer();
    const ipv6 = await new Promise((resolve) => {
      probe.once("error", () => resolve(false));
      probe.listen(0, "::1", () => probe.close(() => resolve(true)));
    });
    if (!ipv6) return t.skip("::1 is not available");
    const scratch = new Scratch(t);
    const project = scratch.project();
    await scratch.host(project);
    assert.equal(await scratch.client(project, { host: "::1" }).projectRoot(), editorPath(project));
  });
});
