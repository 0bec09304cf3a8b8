// The editor's life as the assistant sees it: reloads, stops, restarts on another port, an
// editor that is not there yet, time limits and cancellations.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { MISSING, Scratch, text, waitUntil } from "./support.js";

const UNAVAILABLE = /^\[Unavailable: the editor is not running, this is the last list it gave/;

async function statusOf(session) {
  return (await session.call("bridge_status")).structuredContent;
}

describe("the editor's life", { skip: MISSING }, () => {
  it("holds a call through a script reload and reports progress meanwhile", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    await scratch.host(project);
    const session = await scratch.session(["--project", project]);
    await session.tools();

    // Long enough to be still under way when the call goes out on a slow machine.
    await session.call("simulate_reload", { ms: 4000 });
    await waitUntil(
      async () => (await statusOf(session)).status === "reloading",
      "bridge_status says reloading",
    );
    const progress = [];
    const result = await session.call(
      "echo",
      { held: true },
      { onprogress: (p) => progress.push(p) },
    );
    assert.equal(result.isError, undefined, text(result));
    assert.deepEqual(result.structuredContent, { held: true });
    // The first progress is sent as the call goes out, so it proves the call met the reload.
    assert.ok(progress.length >= 1, "no progress notification");
    assert.match(progress[0].message, /reloading its scripts; the command is held/);
    for (let i = 1; i < progress.length; i++)
      assert.ok(progress[i].progress > progress[i - 1].progress);
    assert.equal((await statusOf(session)).status, "ready");
    // The same commands after the reload: nothing to announce.
    assert.equal(session.listChanges, 0);
  });

  it("fails a call cut off by a stop, then fails calls at once and still lists tools", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const session = await scratch.session(["--project", project]);
    await session.tools();

    const slow = session.call("sleep", { ms: 60_000 });
    // The sleep is running once the host no longer answers other commands at once.
    await new Promise((resolve) => setTimeout(resolve, 500));
    await host.stop("SIGTERM");
    const cut = await slow;
    assert.equal(cut.isError, true);
    assert.match(text(cut), /sleep/);

    await waitUntil(() => session.listChanges > 0, "list_changed after the stop");
    const started = Date.now();
    const refused = await session.call("echo", { after: "stop" });
    assert.ok(Date.now() - started < 5000, "a call while the editor is stopped must fail at once");
    assert.equal(refused.isError, true);
    assert.match(text(refused), /echo cannot run: the editor is not running/);
    assert.match(text(refused), /host terminated \(SIGTERM\)/);

    const tools = await session.tools();
    assert.equal(tools[0].name, "bridge_status");
    assert.doesNotMatch(tools[0].description, UNAVAILABLE);
    assert.ok(tools.length > 1, "the last known list is kept");
    for (const tool of tools.slice(1)) assert.match(tool.description, UNAVAILABLE, tool.name);
    const status = await statusOf(session);
    assert.equal(status.status, "stopped");
    assert.equal(status.connected, false);
    assert.equal(status.reason, "host terminated (SIGTERM)");
  });

  it("tells a crashed editor from a stopped one", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const session = await scratch.session(["--project", project]);
    await session.tools();
    await host.stop("SIGKILL");
    await waitUntil(
      async () => (await statusOf(session)).status === "unreachable",
      "the crash is seen",
    );
    const started = Date.now();
    const refused = await session.call("echo", {});
    assert.ok(Date.now() - started < 10_000, "a call to a crashed editor must fail soon");
    assert.equal(refused.isError, true);
    assert.match(
      text(refused),
      /says the bridge is ready on port \d+ .*but nothing accepts connections there.*crashed/,
    );
  });

  it("reconnects to an editor restarted on another port and announces its new list", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    // The first editor cannot send its command list (it is larger than its frame limit), so it
    // offers no tools; the second one can.
    const first = await scratch.host(project, ["--max-frame-bytes", "1024"]);
    const session = await scratch.session(["--project", project]);
    assert.deepEqual(
      (await session.tools()).map((tool) => tool.name),
      ["bridge_status"],
    );
    await waitUntil(
      () =>
        /the editor gave no command list: .*response of \d+ bytes exceeds the frame limit/.test(
          session.stderr,
        ),
      "the refusal is logged",
    );
    await first.stop("SIGTERM");
    await waitUntil(async () => (await statusOf(session)).status === "stopped", "the stop is seen");
    assert.equal(session.listChanges, 0, "nothing to announce: no tools came or went");

    const second = await scratch.host(project);
    assert.notEqual(second.port, first.port);
    await waitUntil(() => session.listChanges > 0, "list_changed after the restart");
    const tools = await session.tools();
    assert.ok(tools.some((tool) => tool.name === "echo"));
    for (const tool of tools) assert.doesNotMatch(tool.description, UNAVAILABLE);
    const status = await statusOf(session);
    assert.equal(status.connected, true);
    assert.equal(status.port, second.port);
    const result = await session.call("echo", { again: 1 });
    assert.deepEqual(result.structuredContent, { again: 1 });
  });

  it("starts before the editor and offers its tools once it runs", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const session = await scratch.session(["--project", project]);
    assert.deepEqual(
      (await session.tools()).map((tool) => tool.name),
      ["bridge_status"],
    );
    const status = await statusOf(session);
    assert.equal(status.status, "unknown");
    assert.match(status.summary, /no state file/);
    const early = await session.call("echo", {});
    assert.equal(early.isError, true);
    assert.match(text(early), /the editor is not running .*no state file/);

    await scratch.host(project);
    await waitUntil(() => session.listChanges > 0, "list_changed once the editor runs");
    assert.ok(await session.tool("echo"));
    assert.deepEqual((await session.call("echo", { late: true })).structuredContent, {
      late: true,
    });
  });

  it("gives up on an answer after --timeout and stops waiting when the assistant cancels", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    await scratch.host(project);
    const session = await scratch.session(["--project", project, "--timeout", "1"]);
    await session.tools();

    const late = await session.call("sleep", { ms: 3000 });
    assert.equal(late.isError, true);
    assert.match(
      text(late),
      /^sleep: no response to the command 'sleep' .* within 1 s; the editor may still run it/,
    );

    // The host runs one command at a time: wait for the first sleep to end before the next.
    await waitUntil(
      async () => !(await session.call("echo", {})).isError,
      "the host is free again",
    );
    const cancel = new AbortController();
    const cancelled = session.call("sleep", { ms: 800 }, { signal: cancel.signal });
    setTimeout(() => cancel.abort("changed my mind"), 200);
    await assert.rejects(cancelled);
    // Both logs say so: standard error and the assistant's log (two pipes, in either order).
    await waitUntil(
      () =>
        /the assistant cancelled the call of sleep/.test(session.stderr) &&
        session.logs.some(
          (log) => log.level === "notice" && /cancelled the call of sleep/.test(log.data),
        ),
      "the cancellation is logged",
    );
  });
});
