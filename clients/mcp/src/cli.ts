#!/usr/bin/env node
// quorvane-mcp: the editor's commands as Model Context Protocol tools, over stdio.
//
// Standard output belongs to the protocol: one stray line there breaks the assistant's client.
// So console.log is pointed at standard error before anything else runs, and every diagnostic
// is a line on standard error starting with "quorvane-mcp: ".

import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

import { Editor } from "./editor.js";
import { parseArguments, USAGE, UsageError, type Options } from "./options.js";
import { createServer, SERVER_NAME, SERVER_VERSION } from "./server.js";

console.log = console.error;
console.info = console.error;

function diagnostic(text: string): void {
  process.stderr.write(`${SERVER_NAME}: ${text}\n`);
}

async function main(): Promise<number> {
  let options: Options;
  try {
    options = parseArguments(process.argv.slice(2));
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    diagnostic(error.message);
    return 2;
  }
  // --help and --version are for a person at a terminal, where stdout is the place to look.
  if (options.help) {
    process.stdout.write(USAGE);
    return 0;
  }
  if (options.version) {
    process.stdout.write(`${SERVER_NAME} ${SERVER_VERSION}\n`);
    return 0;
  }

  let editor: Editor;
  try {
    editor = new Editor(options);
  } catch (error) {
    diagnostic((error as Error).message);
    return 2;
  }
  const server = createServer(editor, { diagnostic });
  const transport = new StdioServerTransport();
  const target = editor.client.target;
  diagnostic(
    `serving ${target.describe()}${target.stateFile !== null ? ` (state file ${target.stateFile})` : ""}, ` +
      `calls wait at most ${options.timeoutMs / 1000} s`,
  );

  let stopping = false;
  const stop = async (why: string): Promise<void> => {
    if (stopping) return;
    stopping = true;
    diagnostic(`stopping: ${why}`);
    await editor.close().catch(() => {});
    await server.close().catch(() => {});
    process.exit(0);
  };
  // The assistant ends the server by closing its standard input (or with a signal).
  server.onclose = () => void stop("the assistant closed the connection");
  process.stdin.on("end", () => void stop("standard input ended"));
  process.on("SIGTERM", () => void stop("SIGTERM"));
  process.on("SIGINT", () => void stop("SIGINT"));

  editor.start();
  await server.connect(transport);
  return -1;
}

main().then(
  (code) => {
    if (code >= 0) process.exitCode = code;
  },
  (error: unknown) => {
    diagnostic(
      `failed: ${error instanceof Error ? (error.stack ?? error.message) : String(error)}`,
    );
    process.exit(1);
  },
);
