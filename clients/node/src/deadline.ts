// When a command's wait for its response ends: a time-out that knows about reloads.
//
// A reloading editor holds commands, it does not lose them, so time spent reloading must not eat
// a command's time-out. The rule, in full:
//
// - the wait ends `timeout` ms after the call, unless the state file says otherwise;
// - while the state file says "reloading", the wait goes on, looking again every RELOAD_POLL ms
//   (or sooner, for a shorter time-out) so that the end of the reload is noticed quickly;
// - once a reload that was seen is over, the command gets a whole time-out from that moment;
// - a reload that came and went between two looks (the file was rewritten after the command
//   went out) counts the same way: the time-out runs from that write;
// - nothing renews the wait past `reloadCap` ms after the call (or `timeout`, if longer).
//
// This module does no I/O: the caller reads the clock and the state file and hands in what it
// saw, so a test can drive it with a fake clock.

export const RELOAD_POLL = 250;

/** The end of one wait. `clock` is a monotonic clock in milliseconds. */
export class ReloadAwareDeadline {
  readonly started: number;
  /** When the wait ends, unless renew() moves it. */
  at: number;
  readonly cap: number;
  /** Any reload was seen: in progress, or deduced from the file's time stamp. */
  sawReload = false;
  // A reload has been seen since the last whole time-out was granted.
  private held = false;

  constructor(
    readonly timeout: number,
    reloadCap: number,
    private readonly clock: () => number = () => performance.now(),
  ) {
    this.started = clock();
    this.at = this.started + timeout;
    this.cap = this.started + Math.max(timeout, reloadCap);
  }

  remaining(): number {
    return Math.max(0, this.at - this.clock());
  }

  /** Whether the state file is worth reading: past the cap it cannot renew the wait. */
  wantsState(): boolean {
    return this.clock() < this.cap;
  }

  /**
   * Called when the wait reached `at`, with what the state file says now: `reloading` is null
   * when the file could not be read (or was not, see wantsState); `writtenAgo` is how many ms ago
   * the file was written, when that was after the command went out, else null. Returns true when
   * the wait goes on, with `at` moved; false when it is over.
   */
  renew(reloading: boolean | null, writtenAgo: number | null): boolean {
    const now = this.clock();
    if (reloading === true) {
      this.held = this.sawReload = true;
      this.at = Math.min(this.cap, now + Math.min(this.timeout, RELOAD_POLL));
      return true;
    }
    if (reloading !== null && this.held) {
      // The reload just ended and the editor starts on the held commands.
      this.held = false;
      this.at = Math.min(this.cap, now + this.timeout);
      return true;
    }
    if (reloading !== null && writtenAgo !== null && !this.sawReload) {
      this.sawReload = true;
      this.at = Math.min(this.cap, now - writtenAgo + this.timeout);
      return true;
    }
    return false;
  }

  elapsed(): number {
    return this.clock() - this.started;
  }
}
