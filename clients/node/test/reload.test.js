// Reloads hold commands without losing them; broadcasts reach clients that asked for them.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as quorvane from "../dist/index.js";
import { NO_HOST, Scratch, editorPath, rejection, waitForState, waitUntil } from "./support.js";

async function setup(t) {
  const scratch = new Scratch(t);
  const project = scratch.project();
  const host = await scratch.host(project);
  return { scratch, project, host };
}

describe("reloads", { skip: NO_HOST }, () => {
  test("a command sent during a reload is held and answered after it", async (t) => {
    const { scratch, project, host } = await setup(t);
    // The time-out is shorter than the reload: only the renewal while the state file says
    // "reloading" lets the command wait long enough.
    const client = scratch.client(project, { timeout: 1000 });
    await client.call("simulate_reload", { ms: 3000 });
    await waitForState(host.stateFile, "reloading");
    // The bridge itself still answers meanwhile.
    await client.ping();
    assert.equal(await client.projectRoot(), editorPath(project));
    const response = await client.call("echo", { held: true });
    assert.deepEqual(response.data, { held: true });
    assert.equal((await quorvane.readStateFile(host.stateFile)).status, "ready");
    assert.equal(client.reconnects, 0);
  });

  test("a reload longer than the cap times out saying so", async (t) => {
    const { scratch, project, host } = await setup(t);
    const client = scratch.client(project, { timeout: 500, reloadCap: 1500 });
    // Connected first, so that the short time-out is the commands' alone.
    await client.connect();
    await client.call("simulate_reload", { ms: 8000 });
    await waitForState(host.stateFile, "reloading");
    const started = performance.now();
    const error = await rejection(client.call("echo", { held: true }));
    assert.ok(performance.now() - started < 7000, "the cap did not end the wait");
    assert.ok(error instanceof quorvane.QuorvaneTimeout);
    assert.match(
      error.message,
      /^no response to the command 'echo' .* within 500 ms; the editor was reloading, waited [\d.]+ s in all \(cap 1\.5 s\); the editor may still run it/,
    );
  });
});

describe("broadcasts", { skip: NO_HOST }, () => {
  test("reach version-2 clients as events and through an async iterator", async (t) => {
    const { scratch, project } = await setup(t);
    const listener = scratch.client(project, { broadcasts: true });
    const plain = scratch.client(project);
    const events = [];
    listener.on("broadcast", (message) => events.push(message));
    await listener.connect();

    await plain.call("broadcast", { n: 1 });
    await plain.call("simulate_reload", { ms: 200 });
    const expected = [
      { type: "broadcast", data: { n: 1 } },
      { type: "reload_finished", ms: 200 },
    ];
    const iterated = [];
    for await (const message of listener.broadcasts({ idleTimeout: 20_000 })) {
      iterated.push(message);
      if (iterated.length === expected.length) break;
    }
    assert.deepEqual(iterated, expected);
    await waitUntil(() => events.length === expected.length, "both events arrived");
    assert.deepEqual(events, expected);

    // Nothing more comes: the iterator ends after its idle time-out, nextBroadcast rejects.
    const idle = [];
    for await (const message of listener.broadcasts({ idleTimeout: 100 })) idle.push(message);
    assert.deepEqual(idle, []);
    assert.ok(
      (await rejection(listener.nextBroadcast({ timeout: 100 }))) instanceof
        quorvane.QuorvaneTimeout,
    );

    // A client that did not ask for broadcasts says so rather than waiting for nothing.
    assert.throws(
      () => plain.on("broadcast", () => undefined),
      /did not ask for broadcasts: create it with \{ broadcasts: true \}/,
    );
    assert.ok(
      (await rejection(plain.nextBroadcast({ timeout: 100 }))) instanceof quorvane.QuorvaneError,
    );
    const listing = (await plain.call("list_clients")).data.clients;
    assert.deepEqual(listing.map((c) => c.version).sort(), [1, 2]);
    assert.deepEqual([...new Set(listing.map((c) => c.platform))], ["node"]);
  });
});
