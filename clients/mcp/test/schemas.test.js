// From a command list to tools, and the argument check, on lists an editor could give: the
// host's list is tame, a project's own commands have enums, nested objects and odd names.
import assert from "node:assert/strict";
import { describe, it } from "node:test";

import { Editor } from "../dist/mcp/src/editor.js";
import { argumentProblems, commandsFromList } from "../dist/mcp/src/tools.js";

const SCHEMA = "https://json-schema.org/draft/2020-12/schema";
const importAsset = {
  name: "import_asset",
  description: "Imports an asset.",
  params: {
    $schema: SCHEMA,
    type: "object",
    properties: {
      path: { type: "string", minLength: 1 },
      mode: { type: "string", enum: ["copy", "link"], default: "copy" },
      options: {
        type: "object",
        properties: { tags: { type: "array", items: { type: "string" } } },
        additionalProperties: false,
      },
    },
    required: ["path"],
    additionalProperties: false,
  },
  result: { type: "object", properties: { guid: { type: "string" } } },
  timeoutMs: 120000,
  builtin: false,
};

describe("the command list", () => {
  it("offers what MCP can take and says why it leaves the rest out", () => {
    const warnings = [];
    const commands = commandsFromList(
      {
        commands: [
          importAsset,
          { name: "bridge_status", description: "", params: { type: "object" } },
          { name: "import_asset", description: "again", params: { type: "object" } },
          { name: "has space", description: "", params: { type: "object" } },
          { name: "no_schema", description: "takes anything" },
          { name: "array_params", params: { type: "array" }, result: { type: "string" } },
          { name: "broken_schema", params: { type: "object", properties: { a: { type: 5 } } } },
        ],
      },
      (warning) => warnings.push(warning),
    );
    assert.deepEqual(
      commands.map((c) => c.name),
      ["import_asset", "no_schema", "array_params", "broken_schema"],
    );
    const [asset, noSchema, arrayParams, broken] = commands;
    assert.equal(asset.inputSchema, importAsset.params);
    assert.equal(asset.outputSchema, importAsset.result);
    assert.deepEqual(noSchema.inputSchema, { type: "object" });
    assert.equal(arrayParams.outputSchema, undefined, "an output schema must be an object schema");
    assert.equal(broken.validate, null);
    // A command that may take longer than the server's limit is given its own, and a little more.
    const editor = new Editor({ port: 1, timeoutMs: 60_000 });
    assert.equal(editor.callTimeout(asset), 125_000);
    assert.equal(editor.callTimeout(noSchema), 60_000);
    assert.deepEqual(argumentProblems(broken, { anything: 1 }), null, "the editor judges it");
    for (const says of [
      /bridge_status: the server's own tool/,
      /second command named import_asset/,
      /"has space"/,
      /array_params is not an object schema/,
      /broken_schema does not compile/,
    ]) {
      assert.ok(
        warnings.some((w) => says.test(w)),
        `${says} in ${warnings.join(" | ")}`,
      );
    }
  });

  it("offers nothing, with a warning, for an answer without a list", () => {
    const warnings = [];
    assert.deepEqual(
      commandsFromList({ names: [] }, (w) => warnings.push(w)),
      [],
    );
    assert.match(warnings[0], /no "commands" list/);
  });
});

describe("the argument check", () => {
  const [asset] = commandsFromList({ commands: [importAsset] }, () => {});
  const cases = [
    { args: { path: "a.png" }, says: null },
    { args: { path: "a.png", mode: "link", options: { tags: ["x"] } }, says: null },
    { args: {}, says: /missing required argument "path"/ },
    { args: { path: "" }, says: /argument "path" must NOT have fewer than 1 characters/ },
    { args: { path: "a", mode: "move" }, says: /argument "mode" must be one of "copy", "link"/ },
    {
      args: { path: "a", options: { tags: ["x", 7] } },
      says: /argument "options.tags\[1\]" must be string/,
    },
    { args: { path: "a", options: { colour: "red" } }, says: /unknown argument "options.colour"/ },
    {
      args: { path: 1, extra: true },
      says: /unknown argument "extra"; argument "path" must be string/,
    },
  ];
  for (const { args, says } of cases) {
    it(`${says === null ? "passes" : "refuses"} ${JSON.stringify(args)}`, () => {
      const problems = argumentProblems(asset, args);
      if (says === null) assert.equal(problems, null);
      else assert.match(problems, says);
    });
  }
});
