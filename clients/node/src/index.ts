// Client library for the Quorvane editor bridge.
//
//   import { Client } from "quorvane";
//   const client = new Client("/path/to/Project");
//   console.log(await client.call("echo", { hello: "world" }));
//   await client.close();

export {
  Client,
  type BroadcastIterationOptions,
  type ClientEvents,
  type ClientOptions,
  type Command,
  type ConnectOptions,
  type Response,
  type WaitOptions,
} from "./client.js";
export { type CommandInfo, type JsonSchema } from "./commands.js";
export {
  BridgeState,
  READY,
  RELOADING,
  STATE_FILE_NAME,
  STOPPED,
  Target,
  readStateFile,
  stateFileForProject,
  type Resolved,
  type Status,
  type TargetOptions,
} from "./discovery.js";
export {
  AbortError,
  BridgeNotRunning,
  BridgeUnreachable,
  ClientClosed,
  CommandFailed,
  CommandInterrupted,
  ConnectError,
  ConnectionLost,
  DiscoveryError,
  FrameLimitExceeded,
  FrameTooLarge,
  InvalidCommand,
  NoStateFile,
  NotABridge,
  NotLoopback,
  ProtocolError,
  QuorvaneError,
  QuorvaneTimeout,
  StateFileUnreadable,
  UnknownCommand,
  WrongProject,
} from "./errors.js";
export {
  FrameDecoder,
  encodeCommand,
  loopbackHost,
  parseGreeting,
  type Greeting,
} from "./protocol.js";
