// Tools and calls against a running host: what tools/list offers and what each kind of call
// answers.
import assert from "node:assert/strict";
import { after, before, describe, it } from "node:test";

import { MISSING, Scratch, text, waitUntil } from "./support.js";

describe("a running editor", { skip: MISSING }, () => {
  const scratch = new Scratch(after);
  let session;
  let project;
  before(async () => {
    project = scratch.project();
    await scratch.host(project);
    session = await scratch.session(["--project", project]);
  });

  it("lists its commands as tools, with their schemas, beside bridge_status", async () => {
    const tools = await session.tools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [
        "bridge_status",
        "echo",
        "sleep",
        "simulate_reload",
        "broadcast",
        "list_clients",
        "list_commands",
      ],
    );
    const sleep = tools.find((tool) => tool.name === "sleep");
    assert.match(sleep.description, /Blocks the editor/);
    assert.equal(sleep.inputSchema.$schema, "https://json-schema.org/draft/2020-12/schema");
    assert.deepEqual(sleep.inputSchema.properties.ms, {
      type: "integer",
      minimum: 0,
      maximum: 600000,
      description: "How long to block, in milliseconds.",
    });
    assert.deepEqual(sleep.inputSchema.required, ["ms"]);
    assert.equal(sleep.inputSchema.additionalProperties, false);
    assert.deepEqual(sleep.outputSchema.required, ["ms"]);
    assert.equal(
      tools.find((tool) => tool.name === "simulate_reload").inputSchema.properties.ms.default,
      1000,
    );
    assert.equal(tools.find((tool) => tool.name === "echo").outputSchema, undefined);
    const status = tools.find((tool) => tool.name === "bridge_status");
    assert.deepEqual(status.inputSchema, {
      type: "object",
      properties: {},
      additionalProperties: false,
    });
    assert.ok(status.outputSchema.required.includes("status"));
  });

  it("runs each command and answers its data as text and as structured content", async () => {
    const cases = [
      {
        name: "echo",
        args: { nested: { list: [1, "two", null] } },
        data: { nested: { list: [1, "two", null] } },
      },
      { name: "sleep", args: { ms: 50 }, data: { ms: 50 } },
      { name: "simulate_reload", args: { ms: 0 }, data: { ms: 0 } },
      { name: "broadcast", args: { note: "from a test" }, data: { queued: true } },
    ];
    for (const { name, args, data } of cases) {
      const result = await session.call(name, args);
      assert.equal(result.isError, undefined, `${name}: ${text(result)}`);
      assert.deepEqual(JSON.parse(text(result)), data, name);
      assert.deepEqual(result.structuredContent, data, name);
    }

    const clients = await session.call("list_clients");
    const us = clients.structuredContent.clients.filter(
      (client) => client.platform === "quorvane-mcp",
    );
    assert.equal(us.length, 1, text(clients));
    assert.equal(us[0].version, 2, "the server listens for broadcasts");

    const commands = await session.call("list_commands");
    assert.deepEqual(
      commands.structuredContent.commands.map((command) => command.name),
      ["echo", "sleep", "simulate_reload", "broadcast", "list_clients", "list_commands"],
    );
  });

  it("passes a broadcast on to the assistant as a log message", async () => {
    await session.client.setLoggingLevel("info");
    await session.call("broadcast", { marker: "b-1" });
    await waitUntil(
      () => session.logs.some((log) => log.logger === "editor" && log.data?.data?.marker === "b-1"),
      "the broadcast arrives as a log message",
    );
    const log = session.logs.find((entry) => entry.data?.data?.marker === "b-1");
    assert.equal(log.level, "info");
    assert.deepEqual(log.data, { type: "broadcast", data: { marker: "b-1" } });
  });

  it("sends no log message below the level the assistant set", async () => {
    await session.client.setLoggingLevel("error");
    await session.call("broadcast", { marker: "b-quiet" });
    await session.client.setLoggingLevel("info");
    await session.call("broadcast", { marker: "b-after" });
    // Broadcasts reach the server in the order they were sent, so once the second one is in,
    // the first one was either logged or held back.
    await waitUntil(
      () => session.logs.some((log) => log.data?.data?.marker === "b-after"),
      "the second broadcast arrives",
    );
    assert.ok(!session.logs.some((log) => log.data?.data?.marker === "b-quiet"));
  });

  it("refuses arguments that fail the schema, naming them, before the editor sees them", async () => {
    const cases = [
      { name: "sleep", args: {}, says: /missing required argument "ms"/ },
      { name: "sleep", args: { ms: 600001 }, says: /argument "ms" must be <= 600000/ },
      { name: "sleep", args: { ms: "soon" }, says: /argument "ms" must be integer/ },
      { name: "sleep", args: { ms: 5, seconds: 1 }, says: /unknown argument "seconds"/ },
      { name: "list_clients", args: { verbose: true }, says: /unknown argument "verbose"/ },
    ];
    for (const { name, args, says } of cases) {
      const result = await session.call(name, args);
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.match(text(result), says);
      // The editor's own refusals read "sleep: ..."; this one never got there.
      assert.match(text(result), /^Invalid arguments for \w+: .*Nothing was sent to the editor\.$/);
    }
  });

  it("refuses an unknown tool with a protocol error", async () => {
    await assert.rejects(session.call("compile_everything"), (error) => {
      assert.equal(error.code, -32602);
      assert.match(error.message, /Unknown tool: compile_everything/);
      return true;
    });
  });

  it("reports the bridge's state through bridge_status", async () => {
    const result = await session.call("bridge_status");
    assert.equal(result.isError, undefined);
    const status = result.structuredContent;
    assert.equal(status.status, "ready");
    assert.equal(status.connected, true);
    assert.equal(status.project, project);
    assert.equal(status.reason, "ready");
    assert.ok(Number.isInteger(status.port) && status.port > 0);
    assert.match(status.stateFile, /Library\/QuorvaneBridge\.json$/);
  });
});

describe("an editor that refuses a command", { skip: MISSING }, () => {
  it("gives a result marked as an error with the editor's message", async (t) => {
    const scratch = new Scratch(t);
    const project = scratch.project();
    // With an 8 KiB frame limit the command list still fits, but an echo's answer is 16 bytes
    // longer than its command ({"success":true,"message":"echo","data":...} around the params
    // against {"type":"echo","params":...}). A command of about 8184 bytes, with a request id
    // like "0123abcd-3", fits; its answer does not, and the host answers with an error instead.
    await scratch.host(project, ["--max-frame-bytes", "8192"]);
    const session = await scratch.session(["--project", project]);
    assert.ok(await session.tool("echo"));
    const result = await session.call("echo", { text: "x".repeat(8123) });
    assert.equal(result.isError, true);
    assert.match(text(result), /^response of \d+ bytes exceeds the frame limit of 8192 bytes$/);
    assert.equal(result.structuredContent, undefined);
  });
});
