// The wire format on its own: greeting lines and frames cut out of a stream however it arrives.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import * as quorvane from "../dist/index.js";

const { FrameDecoder, parseGreeting } = quorvane;

describe("the greeting", () => {
  test("is parsed into version and percent-decoded project root", () => {
    const start = "WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3";
    const cases = [
      [start, null],
      [`${start} PROJECT_ROOT=%2F`, "/"],
      [`${start} PROJECT_ROOT=C%3A%2FWork%2FMy%20Game`, "C:/Work/My Game"],
      [`${start} PROJECT_ROOT=%2Fdata%2FB%C3%BChne`, "/data/B\u00fchne"],
    ];
    for (const [line, root] of cases) {
      const greeting = parseGreeting(Buffer.from(line));
      assert.deepEqual([greeting.serverVersion, greeting.projectRoot], [3, root], line);
    }
  });

  test("other first lines are not a bridge", () => {
    for (const line of [
      "SSH-2.0-OpenSSH_9.2",
      "WELCOME UNITY-TCP 1 SERVER_VERSION=3",
      "",
      "HTTP/1.1 400",
    ]) {
      assert.throws(() => parseGreeting(Buffer.from(line)), quorvane.NotABridge, line);
    }
  });
});

describe("frames", () => {
  const frame = (payload) => {
    const header = Buffer.alloc(8);
    header.writeBigUInt64BE(BigInt(payload.length));
    return Buffer.concat([header, payload]);
  };

  test("are cut out of the stream whatever the chunk sizes", () => {
    const payloads = [1, 7, 8, 9, 300, 70_000, 2].map((size, i) => Buffer.alloc(size, 65 + i));
    const stream = Buffer.concat(payloads.map(frame));
    for (const chunkSize of [1, 3, 8, 13, 4096, stream.length]) {
      const decoder = new FrameDecoder();
      const got = [];
      for (let at = 0; at < stream.length; at += chunkSize) {
        got.push(...decoder.push(stream.subarray(at, at + chunkSize)));
      }
      assert.deepEqual(got, payloads, `chunks of ${chunkSize} bytes`);
      assert.equal(decoder.midFrame, false);
    }
    const decoder = new FrameDecoder();
    decoder.push(stream.subarray(0, 12));
    assert.equal(decoder.midFrame, true, "a stream cut inside a frame");
  });

  test("with a header of 0 or above the limit are refused", () => {
    for (const length of [0n, 1025n, 2n ** 64n - 1n]) {
      const header = Buffer.alloc(8);
      header.writeBigUInt64BE(length);
      assert.throws(() => new FrameDecoder(1024).push(header), {
        name: "ProtocolError",
        message: `the bridge sent a frame header announcing ${length} bytes`,
      });
    }
  });
});
