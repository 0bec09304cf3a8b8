// Milliseconds: checking the ones a caller passes in, and saying how long a wait was.

// Node's timers fire at once for delays beyond this.
export const LONGEST_TIMER = 2 ** 31 - 1;

/** Returns `value` when it is a usable number of milliseconds, else throws RangeError naming the
 * option. `zero` allows 0, `infinite` allows Infinity. */
export function milliseconds(name: string, value: number, zero = false, infinite = false): number {
  const ok =
    typeof value === "number" &&
    (value > 0 || (zero && value === 0)) &&
    (value <= LONGEST_TIMER || (infinite && value === Infinity));
  if (!ok) {
    throw new RangeError(
      `${name} must be a ${zero ? "non-negative" : "positive"} number of milliseconds ` +
        `up to ${LONGEST_TIMER}${infinite ? " or Infinity" : ""}, not ${String(value)}`,
    );
  }
  return value;
}

/** "500 ms", "1.5 s", "20 s": how long a wait was, in the unit that reads best. */
export function duration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)} ms`;
  return `${Number((ms / 1000).toFixed(1))} s`;
}
