// The editor restarts: the client follows it to its new port and never sends a command twice.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as quorvane from "../dist/index.js";
import { NO_HOST, Scratch, rejection, waitUntil } from "./support.js";

describe("reconnecting", { skip: NO_HOST }, () => {
  test("follows a restart to the new port and keeps receiving broadcasts", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const client = scratch.client(project, { broadcasts: true, timeout: 30_000 });
    const events = [];
    client.on("disconnect", (error) => events.push(["disconnect", error.message]));
    client.on("connect", ({ port, reconnect }) => events.push(["connect", port, reconnect]));
    await client.ping();
    assert.equal(await host.stop("SIGTERM"), 0);
    // Restarted on port 0, the bridge almost surely got another port; only the state file says which.
    const again = await scratch.host(project);
    await waitUntil(
      () => client.connected && client.port === again.port,
      "the client is on the new port",
      30_000,
    );
    assert.ok(client.reconnects >= 1);
    assert.deepEqual(events[0], ["connect", host.port, false]);
    assert.equal(events[1][0], "disconnect");
    assert.deepEqual(events.at(-1), ["connect", again.port, true]);

    await scratch.client(project).call("broadcast", { after: "restart" });
    assert.deepEqual(await client.nextBroadcast(), {
      type: "broadcast",
      data: { after: "restart" },
    });
    assert.deepEqual((await client.call("echo", { again: 1 })).data, { again: 1 });
  });

  test("a command in flight when the editor dies rejects and is never sent again", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const client = scratch.client(project, { timeout: 30_000 });
    await client.connect();
    const slow = rejection(client.call("sleep", { ms: 60_000 }));
    await waitUntil(() => client.inFlight === 1, "the command is in flight");
    await host.kill();
    const error = await slow;
    assert.ok(
      error instanceof quorvane.CommandInterrupted && error instanceof quorvane.ConnectionLost,
      `got ${error}`,
    );
    assert.match(
      error.message,
      /^the connection was lost while waiting for the response to the command 'sleep' \(request_id '[^']+'\) \((the bridge on port \d+ closed the connection|the connection to port \d+ broke: \w+)\); the command may or may not have run, so check before sending it again$/,
    );

    // Killed, the host left its state file saying "ready" on a dead port: the client keeps
    // trying and explains why it cannot get through.
    const waiting = await rejection(client.ping({ timeout: 1000 }));
    assert.ok(waiting instanceof quorvane.QuorvaneTimeout);
    assert.match(
      waiting.message,
      /^not connected to the bridge \(the project .*\) in time; it is being retried, last error: .*stale/,
    );

    await scratch.host(project);
    await client.waitConnected({ timeout: 30_000 });
    assert.equal(client.inFlight, 0);
    // Had the client sent the sleep again, the new host would sit in it for a minute and this
    // command would not be answered in time.
    const listing = (await client.call("list_clients", undefined, { timeout: 20_000 })).data
      .clients;
    assert.equal(listing.length, 1);
  });

  test("without autoReconnect the loss is reported until connect() is called", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    const host = await scratch.host(project);
    const client = scratch.client(project, { autoReconnect: false });
    await client.ping();
    await host.stop("SIGTERM");
    await scratch.host(project);
    await waitUntil(() => !client.connected, "the client notices the restart");
    const error = await rejection(client.ping());
    assert.ok(error instanceof quorvane.ConnectionLost);
    assert.match(
      error.message,
      /^not connected to the bridge: .*; call connect\(\) to connect again$/,
    );
    await client.connect();
    assert.ok((await client.ping()) >= 0);
    assert.equal(client.reconnects, 0);
  });
});
