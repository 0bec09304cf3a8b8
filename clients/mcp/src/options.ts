// The command line of quorvane-mcp. An assistant starts the server with a fixed argument list
// from its configuration, so every mistake is reported in one line on stderr, before anything
// is said on stdout.

export const USAGE = `Usage: quorvane-mcp [--project DIR | --state-file FILE | --port N] [options]

A Model Context Protocol server over standard input and output: it lets an AI assistant
run the editor's commands through the Quorvane bridge. Each command the editor lists
(list_commands) becomes a tool, plus bridge_status, which says whether the editor is
running. Standard output carries only protocol messages; diagnostics go to standard error.

Where the editor is (the first that is given; without any, the current folder is the project):
  --project DIR      the editor's project folder. The bridge's state file is
                     DIR/Library/QuorvaneBridge.json, and the bridge must announce this
                     project in its greeting.
  --state-file FILE  the bridge's state file, when it is elsewhere; the project is the one
                     the file names.
  --port N           a fixed TCP port on the loopback address. With --project or
                     --state-file too, the state file is still read for reloads and stops.

Options:
  --host ADDR        the loopback address to connect to: 127.0.0.1 (default), another
                     127.x.y.z, or ::1.
  --timeout SECONDS  how long one tool call waits for the editor's answer (default 60).
                     Time the editor spends reloading its scripts does not count, up to
                     five minutes in all.
  --version          print the version and exit.
  --help             print this help and exit.

Example configuration for an assistant:
  {"mcpServers": {"quorvane": {"command": "quorvane-mcp", "args": ["--project", "/home/me/Game"]}}}
`;

export interface Options {
  project?: string;
  stateFile?: string;
  port?: number;
  host?: string;
  /** Milliseconds one tool call may wait for its answer. */
  timeoutMs: number;
  help: boolean;
  version: boolean;
}

/** A command line the server cannot run with; the message is meant for a person. */
export class UsageError extends Error {
  override name = "UsageError";
}

const WITH_VALUE = new Set(["--project", "--state-file", "--port", "--host", "--timeout"]);
const FLAGS = new Set(["--help", "-h", "--version"]);

export function parseArguments(argv: readonly string[]): Options {
  const options: Options = { timeoutMs: 60_000, help: false, version: false };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i] as string;
    const equals = argument.indexOf("=");
    const name = argument.startsWith("--") && equals > 0 ? argument.slice(0, equals) : argument;
    if (FLAGS.has(name)) {
      if (name !== argument) throw new UsageError(`${name} takes no value`);
      if (name === "--version") options.version = true;
      else options.help = true;
      continue;
    }
    if (!WITH_VALUE.has(name)) {
      throw new UsageError(`unknown argument ${JSON.stringify(argument)} (see --help)`);
    }
    let value: string;
    if (name !== argument) {
      value = argument.slice(equals + 1);
    } else {
      if (i + 1 >= argv.length) throw new UsageError(`${name} needs a value`);
      value = argv[++i] as string;
    }
    switch (name) {
      case "--project":
        options.project = nonEmpty(name, value);
        break;
      case "--state-file":
        options.stateFile = nonEmpty(name, value);
        break;
      case "--host":
        options.host = nonEmpty(name, value);
        break;
      case "--port": {
        const port = /^\d+$/.test(value) ? Number(value) : NaN;
        if (!(port >= 1 && port <= 65535)) {
          throw new UsageError(
            `--port must be a TCP port from 1 to 65535, not ${JSON.stringify(value)}`,
          );
        }
        options.port = port;
        break;
      }
      case "--timeout": {
        const seconds = /^\d+(\.\d+)?$/.test(value) ? Number(value) : NaN;
        if (!(seconds > 0 && seconds <= 86_400)) {
          throw new UsageError(
            `--timeout must be a number of seconds above 0 and at most 86400, not ${JSON.stringify(value)}`,
          );
        }
        options.timeoutMs = Math.max(1, Math.round(seconds * 1000));
        break;
      }
    }
  }
  if (
    options.project === undefined &&
    options.stateFile === undefined &&
    options.port === undefined
  ) {
    options.project = process.cwd();
  }
  return options;
}

function nonEmpty(name: string, value: string): string {
  if (value === "") throw new UsageError(`${name} needs a value`);
  return value;
}
