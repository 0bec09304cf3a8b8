// Errors raised by the client.
//
// Everything the client throws on purpose derives from QuorvaneError, so a tool can catch one
// class and print the message: every message is one complete sentence that says what went wrong
// and, where possible, what to do about it. Bad options and arguments are TypeError or
// RangeError, as anywhere in Node.

export class QuorvaneError extends Error {
  constructor(message: string, options?: { cause?: unknown }) {
    super(message, options);
    this.name = new.target.name;
  }
}

// --- finding the bridge -------------------------------------------------------------------------

/** The state file did not lead to a usable port. */
export class DiscoveryError extends QuorvaneError {}

/** No state file exists: the bridge was never started for this project. */
export class NoStateFile extends DiscoveryError {
  constructor(readonly path: string) {
    super(
      `no state file at ${path}: the bridge has never been started for this project ` +
        "(is the editor open with the plug-in loaded?)",
    );
  }
}

/** The state file stayed empty or was not a bridge state document. */
export class StateFileUnreadable extends DiscoveryError {
  constructor(
    readonly path: string,
    readonly detail: string,
  ) {
    super(`cannot read the state file ${path}: ${detail}`);
  }
}

/** The state file says the bridge is stopped. */
export class BridgeNotRunning extends DiscoveryError {
  constructor(
    readonly path: string,
    readonly reason: string,
    readonly lastUpdated: string,
  ) {
    super(
      `the bridge is not running: the state file ${path} records the stop reason ` +
        `'${reason}' at ${lastUpdated || "an unknown time"}`,
    );
  }
}

// --- connecting ---------------------------------------------------------------------------------

/** A connection to the bridge could not be set up. */
export class ConnectError extends QuorvaneError {}

/** The client talks to loopback addresses only. */
export class NotLoopback extends ConnectError {
  constructor(readonly host: string) {
    super(
      `refusing to connect to '${host}': the bridge only listens for local tools, ` +
        "use 127.0.0.1 or ::1",
    );
  }
}

/** Nothing accepted a TCP connection on the port. */
export class BridgeUnreachable extends ConnectError {
  constructor(
    message: string,
    readonly host: string,
    readonly port: number,
    /** True when a state file claimed the bridge was running on this port. */
    readonly stale = false,
  ) {
    super(message);
  }
}

/** Something answered on the port, but not with this bridge's greeting (or not in time). */
export class NotABridge extends ConnectError {
  constructor(
    message: string,
    readonly received: Buffer = Buffer.alloc(0),
  ) {
    super(message);
  }
}

/** The bridge on the port serves another project than the one the tool expects. */
export class WrongProject extends ConnectError {
  constructor(
    readonly port: number,
    readonly expected: string,
    /** The project the greeting names; null when the greeting names none. */
    readonly actual: string | null,
  ) {
    super(
      actual === null
        ? `the bridge on port ${port} does not say which project it serves (its greeting has ` +
            `no project root), so it cannot be confirmed to serve ${expected}; pass ` +
            "checkProject: false to connect anyway"
        : `the bridge on port ${port} serves the project ${actual}, not ${expected}; ` +
            "refusing to talk to the wrong editor",
    );
  }
}

// --- talking ------------------------------------------------------------------------------------

/** The bridge sent something that breaks the wire protocol. */
export class ProtocolError extends QuorvaneError {}

/** The command cannot be sent as it is (not an object, a value JSON cannot hold, a bad or
 * duplicate "request_id"); it was not sent. */
export class InvalidCommand extends QuorvaneError {}

/** The client refused to send a frame above the limit it was told about. */
export class FrameTooLarge extends InvalidCommand {
  constructor(
    readonly size: number,
    readonly limit: number,
  ) {
    super(
      `the command is ${size} bytes, more than the bridge's frame limit of ${limit} bytes; ` +
        "it was not sent",
    );
  }
}

/** The connection to the bridge ended. */
export class ConnectionLost extends QuorvaneError {}

/** The connection ended while a command was in flight; it may or may not have run. */
export class CommandInterrupted extends ConnectionLost {}

/** The bridge closed the connection right after a large frame: most likely over its limit. */
export class FrameLimitExceeded extends ConnectionLost {
  constructor(
    message: string,
    readonly size: number,
    readonly requestId = "",
  ) {
    super(message);
  }
}

/** A wait ran out of time. */
export class QuorvaneTimeout extends QuorvaneError {
  readonly code = "ETIMEDOUT";
}

/** The caller's AbortSignal ended a wait. `cause` is the signal's reason. */
export class AbortError extends QuorvaneError {
  readonly code = "ABORT_ERR";
}

/** The editor answered a command with "success": false. */
export class CommandFailed extends QuorvaneError {
  constructor(
    readonly commandType: string,
    readonly response: Record<string, unknown>,
    message = `command '${commandType}' failed: ${errorText(response)}`,
  ) {
    super(message);
  }
}

/** The editor does not know a command the client relies on: its editor package is older. */
export class UnknownCommand extends CommandFailed {
  constructor(commandType: string, response: Record<string, unknown>, needs: string) {
    super(
      commandType,
      response,
      `the editor does not know the command '${commandType}' (it answered: ` +
        `${errorText(response)}), so its editor package is older than ${needs} needs; ` +
        "update the package in the editor",
    );
  }
}

function errorText(response: Record<string, unknown>): string {
  return String(response["error"] || response["message"] || "no error text");
}

/** The client was closed while the call was waiting, or before it was made. */
export class ClientClosed extends QuorvaneError {}
