// The reload-aware deadline on its own, driven by a fake clock: when a command's wait is renewed
// by what the state file says, and when it is over.

import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { ReloadAwareDeadline } from "../dist/deadline.js";

describe("the reload-aware deadline", () => {
  // Each step: the clock reaches `at` (ms after the call), the state file is read as
  // [reloading, writtenAgo] (null: unreadable), and renew() must answer `renews`, moving the end
  // of the wait to `until` ms after the call.
  const cases = [
    { name: "no state file: ends at the time-out", steps: [[1000, null, false, 1000]] },
    { name: "a ready editor: ends at the time-out", steps: [[1000, [false, null], false, 1000]] },
    {
      name: "a reload holds the command, then grants a whole time-out from its end",
      steps: [
        [1000, [true, null], true, 1250],
        [1250, [true, null], true, 1500],
        [1500, [false, 100], true, 2500],
        [2500, [false, 1100], false, 2500],
      ],
    },
    {
      name: "a reload between two looks counts from the file's write",
      steps: [
        [1000, [false, 300], true, 1700],
        [1700, [false, 1000], false, 1700],
      ],
    },
    {
      name: "nothing renews past the cap",
      cap: 1400,
      steps: [
        [1000, [true, null], true, 1250],
        [1250, [true, null], true, 1400],
        [1400, [false, null], true, 1400],
        [1400, [false, null], false, 1400],
      ],
    },
  ];

  for (const { name, steps, cap = 300_000 } of cases) {
    test(name, () => {
      let now = 5000;
      const deadline = new ReloadAwareDeadline(1000, cap, () => now);
      for (const [at, state, renews, until] of steps) {
        now = 5000 + at;
        assert.equal(deadline.remaining(), 0, `${name}: the wait ended at ${at}`);
        assert.equal(deadline.renew(state?.[0] ?? null, state?.[1] ?? null), renews, name);
        assert.equal(deadline.at - 5000, until, `${name}: at ${at}`);
      }
      assert.equal(deadline.wantsState(), now - 5000 < cap);
    });
  }
});
