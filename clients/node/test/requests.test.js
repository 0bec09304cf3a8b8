// Commands on one connection: matching by request id, time-outs and aborts, commands refused
// before sending, the frame limit, and peers that break the framing.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as quorvane from "../dist/index.js";
import { NO_HOST, Scratch, editorPath, rejection, waitUntil } from "./support.js";

const GREETING = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n";

async function hostAndClient(t, clientOptions = {}, hostOptions = {}) {
  const scratch = new Scratch(t);
  const project = scratch.project();
  const host = await scratch.host(project, hostOptions);
  const client = scratch.client(project, clientOptions);
  return { scratch, project, host, client };
}

describe("requests", { skip: NO_HOST }, () => {
  test("many in flight on one connection each get their own response, in any order", async (t) => {
    const { client, project } = await hostAndClient(t);
    await client.connect();
    const order = [];
    const track = (name, promise) => promise.then((value) => (order.push(name), value));
    // The host runs commands one after the other; the bridge answers pings and the project root
    // itself, so those two overtake the slow command sent before them.
    const slow = track("sleep", client.call("sleep", { ms: 1500 }));
    await waitUntil(() => client.inFlight === 1, "the sleep is in flight");
    const root = track("root", client.projectRoot());
    const ping = track("ping", client.ping());
    const echoes = Array.from({ length: 40 }, (_, i) => {
      const params = { i, text: "x".repeat(i * 37) };
      return client
        .call("echo", params)
        .then((response) => assert.deepEqual(response.data, params));
    });
    const own = client.request({ type: "echo", params: "own", request_id: "mine-1" });
    const [, rootValue, , , ownResponse] = await Promise.all([
      slow,
      root,
      ping,
      Promise.all(echoes),
      own,
    ]);
    assert.equal(rootValue, editorPath(project));
    assert.deepEqual(order.slice(0, 2).sort(), ["ping", "root"]);
    assert.equal(order[2], "sleep");
    assert.deepEqual([ownResponse.request_id, ownResponse.data], ["mine-1", "own"]);
    assert.equal(client.inFlight, 0);
    assert.equal(client.reconnects, 0);
  });

  test("a request_id already in flight is refused, the first one still answered", async (t) => {
    const { client } = await hostAndClient(t);
    const first = client.request({ type: "sleep", params: { ms: 500 }, request_id: "dup" });
    await waitUntil(() => client.inFlight === 1, "the first command is in flight");
    const error = await rejection(client.request({ type: "echo", request_id: "dup" }));
    assert.ok(error instanceof quorvane.InvalidCommand);
    assert.equal(error.message, "request_id 'dup' is already in flight; the command was not sent");
    assert.equal((await first).message, "slept");
  });

  test("a time-out is a clear error, and the late response is dropped", async (t) => {
    const { client } = await hostAndClient(t);
    await client.connect();
    const started = performance.now();
    const error = await rejection(client.call("sleep", { ms: 2500 }, { timeout: 500 }));
    assert.ok(performance.now() - started < 2500, "the time-out did not cut the wait short");
    assert.ok(error instanceof quorvane.QuorvaneTimeout);
    assert.match(
      error.message,
      /^no response to the command 'sleep' \(request_id '[^']+'\) within 500 ms; the editor may still run it, and a late response will be ignored$/,
    );
    // The host answers the sleep before this echo; that late answer must be neither taken for
    // the echo's nor end the connection.
    assert.deepEqual((await client.call("echo", { after: 1 })).data, { after: 1 });
    assert.equal(client.reconnects, 0);
  });

  test("an AbortSignal abandons a command in flight, or keeps one from being sent", async (t) => {
    const { client } = await hostAndClient(t);
    const controller = new AbortController();
    const slow = rejection(client.call("sleep", { ms: 1500 }, { signal: controller.signal }));
    await waitUntil(() => client.inFlight === 1, "the command is in flight");
    const reason = new Error("the user gave up");
    controller.abort(reason);
    const error = await slow;
    assert.ok(error instanceof quorvane.AbortError && error instanceof quorvane.QuorvaneError);
    assert.deepEqual([error.name, error.code, error.cause], ["AbortError", "ABORT_ERR", reason]);
    assert.match(
      error.message,
      /^the command 'sleep' .* was abandoned because its signal aborted; the editor may still run it/,
    );
    assert.equal(client.inFlight, 0);

    const early = await rejection(client.call("echo", {}, { signal: AbortSignal.abort() }));
    assert.ok(early instanceof quorvane.AbortError);
    assert.match(
      early.message,
      /^the command 'echo' .* was aborted before it was sent, so it did not run$/,
    );
    // The abandoned sleep's late answer comes first and is dropped.
    assert.deepEqual((await client.call("echo", { after: 2 })).data, { after: 2 });
  });

  test("commands JSON cannot carry are refused before anything is sent", async (t) => {
    const { client } = await hostAndClient(t);
    const circular = { type: "echo" };
    circular.self = circular;
    const cases = [
      [
        { type: "echo", params: { x: NaN } },
        /params\.x is NaN, which JSON cannot represent \(it would arrive as null\); it was not sent$/,
      ],
      [{ type: "echo", params: { list: [1, Infinity] } }, /params\.list\[1\] is Infinity/],
      [
        { type: "echo", params: { "odd key": [{ v: -Infinity }] } },
        /params\["odd key"\]\[0\]\.v is -Infinity/,
      ],
      [{ type: "echo", params: new Number(NaN) }, /params is NaN/],
      [
        { type: "echo", params: 10n },
        /^the command cannot be sent as JSON: .*BigInt.*; it was not sent$/,
      ],
      [
        circular,
        /^the command cannot be sent as JSON: Converting circular structure to JSON.*; it was not sent$/,
      ],
      [{ type: "echo", request_id: 7 }, /^"request_id" must be a string/],
      [["echo"], /^a command is a JSON object/],
      [null, /^a command is a JSON object/],
    ];
    for (const [command, message] of cases) {
      const error = await rejection(client.request(command));
      assert.ok(error instanceof quorvane.InvalidCommand, `${message}: got ${error}`);
      assert.match(error.message, message);
      assert.ok(!error.message.includes("\n"));
    }
    // Refused before the first connection was even made.
    assert.equal(client.connected, false);
  });

  test("a failed command rejects with the editor's error", async (t) => {
    const { client } = await hostAndClient(t);
    const error = await rejection(client.call("no_such_command"));
    assert.ok(error instanceof quorvane.CommandFailed);
    assert.equal(
      error.message,
      "command 'no_such_command' failed: unknown command type: no_such_command",
    );
    assert.equal(error.response.success, false);
  });

  test("close releases waiting callers", async (t) => {
    const { client } = await hostAndClient(t);
    const slow = rejection(client.call("sleep", { ms: 5000 }));
    await waitUntil(() => client.inFlight === 1, "the command is in flight");
    await client.close();
    const error = await slow;
    assert.ok(error instanceof quorvane.ClientClosed);
    assert.match(error.message, /^the client was closed while waiting for the command 'sleep'/);
    assert.ok((await rejection(client.ping())) instanceof quorvane.ClientClosed);
  });
});

describe("the command list", () => {
  test("names every command the host runs, each with its schemas", { skip: NO_HOST }, async (t) => {
    const { client } = await hostAndClient(t);
    const commands = await client.commands();
    const byName = new Map(commands.map((c) => [c.name, c]));
    for (const name of ["echo", "sleep", "simulate_reload", "broadcast", "list_clients"]) {
      const entry = byName.get(name);
      assert.ok(entry, `${name} is missing from ${[...byName.keys()]}`);
      assert.ok(entry.description.length > 0, name);
      assert.equal(entry.params.type, "object", name);
    }
    assert.deepEqual(byName.get("sleep").params.required, ["ms"]);
    assert.equal(byName.get("sleep").result.type, "object");
    assert.equal("result" in byName.get("echo"), false);
  });

  test("from an editor that cannot list them, or lists them badly, is a clear error", async (t) => {
    const scratch = new Scratch(t);
    const good = { name: "a", description: "b", params: { type: "object" } };
    const cases = [
      [
        { success: false, error: "unknown command type: list_commands" },
        quorvane.UnknownCommand,
        /^the editor does not know the command 'list_commands' \(it answered: unknown command type: list_commands\), so its editor package is older than commands\(\) needs; update the package in the editor$/,
      ],
      [
        { success: false, error: "the listing is not ready" },
        quorvane.CommandFailed,
        /^command 'list_commands' failed: the listing is not ready$/,
      ],
      [{ success: true, data: {} }, quorvane.ProtocolError, /has no data\.commands array/],
      [
        { success: true, data: { commands: [good, { ...good, params: "none" }] } },
        quorvane.ProtocolError,
        /^entry 1 of the list_commands answer has no params schema: /,
      ],
    ];
    for (const [answer, kind, message] of cases) {
      const port = await scratch.fakeBridge(() => answer);
      const error = await rejection(scratch.client({ port }).commands());
      assert.equal(error.constructor, kind, `${message}: got ${error}`);
      assert.match(error.message, message);
    }
    const port = await scratch.fakeBridge((command) => {
      assert.deepEqual(Object.keys(command).sort(), ["request_id", "type"]);
      return { success: true, data: { commands: [good] } };
    });
    assert.deepEqual(await scratch.client({ port }).commands(), [good]);
  });
});

describe("the frame limit", { skip: NO_HOST }, () => {
  const LIMIT = 4096;

  test("a frame over the limit is diagnosed and the client recovers", async (t) => {
    const { client } = await hostAndClient(t, {}, { maxFrameBytes: LIMIT });
    await client.connect();
    const error = await rejection(client.call("echo", { blob: "x".repeat(2 * LIMIT) }));
    assert.ok(error instanceof quorvane.FrameLimitExceeded, `got ${error}`);
    assert.ok(error.size > LIMIT);
    assert.match(
      error.message,
      /closed the connection right after receiving a frame of \d+ bytes.*larger than the bridge's frame limit, so the command was not run/,
    );
    const blob = "y".repeat(LIMIT - 200);
    assert.equal((await client.call("echo", { blob })).data.blob, blob);
    assert.equal(client.reconnects, 1);
  });

  test("a connection lost after small frames is not blamed on the limit", async (t) => {
    const { client, host } = await hostAndClient(
      t,
      { autoReconnect: false },
      { maxFrameBytes: LIMIT },
    );
    await client.call("echo", { blob: "z".repeat(LIMIT - 200) });
    const slow = rejection(client.call("sleep", { ms: 10_000 }));
    await waitUntil(() => client.inFlight === 1, "the command is in flight");
    await host.kill();
    const error = await slow;
    assert.ok(
      error instanceof quorvane.CommandInterrupted &&
        !(error instanceof quorvane.FrameLimitExceeded),
      `got ${error}`,
    );
  });

  test("a known limit refuses before sending", async (t) => {
    const { client } = await hostAndClient(t, { maxFrameBytes: LIMIT }, { maxFrameBytes: LIMIT });
    const error = await rejection(client.call("echo", { blob: "x".repeat(LIMIT) }));
    assert.ok(error instanceof quorvane.FrameTooLarge);
    assert.match(
      error.message,
      /^the command is \d+ bytes, more than the bridge's frame limit of 4096 bytes; it was not sent$/,
    );
    assert.deepEqual((await client.call("echo", { small: 1 })).data, { small: 1 });
    assert.equal(client.reconnects, 0);
  });
});

describe("a peer that greets and then breaks the framing", () => {
  test("ends the connection with a clear error instead of hanging", async (t) => {
    const scratch = new Scratch(t);
    const cases = [
      [Buffer.alloc(8), /announcing 0 bytes/],
      [Buffer.alloc(8, 0xff), /announcing 18446744073709551615 bytes/],
      [
        Buffer.concat([Buffer.from([0, 0, 0, 0, 0, 0, 0, 16]), Buffer.from("abc")]),
        /in the middle of a frame/,
      ],
    ];
    for (const [stream, message] of cases) {
      const port = await scratch.fakeServer(Buffer.concat([Buffer.from(GREETING), stream]), {
        end: true,
      });
      const client = scratch.client({ port, autoReconnect: false });
      const error = await rejection(client.ping());
      assert.ok(error instanceof quorvane.QuorvaneError, `got ${error}`);
      assert.match(error.message, message);
    }
  });
});
