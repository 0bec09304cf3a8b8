"""When a command's wait for its response ends: a time-out that knows about reloads.

A reloading editor holds commands, it does not lose them, so time spent reloading must not eat a
command's time-out. The rule, in full:

- the wait ends `timeout` seconds after the call, unless the state file says otherwise;
- while the state file says "reloading", the wait goes on, looking again every RELOAD_POLL
  seconds (or sooner, for a shorter time-out) so the end of the reload is noticed quickly;
- once a reload that was seen is over, the command gets a whole time-out from that moment;
- a reload that came and went between two looks (the file was rewritten after the command went
  out) counts the same way: the time-out runs from that write;
- nothing renews the wait past `reload_cap` seconds after the call (or `timeout`, if longer).

This module does no I/O: the caller reads the clock and the state file and hands in what it saw,
so a test can drive it with a fake clock.
"""

from __future__ import annotations

from typing import Callable, Optional

RELOAD_POLL = 0.25


class ReloadAwareDeadline:
    """The end of one wait. `clock` is a monotonic clock in seconds."""

    def __init__(self, timeout: float, reload_cap: float, clock: Callable[[], float]):
        self.timeout = timeout
        self._clock = clock
        self.started = clock()
        self.at = self.started + timeout
        self.cap = self.started + max(timeout, reload_cap)
        # A reload has been seen since the last whole time-out was granted.
        self._held = False
        # Any reload was seen, seen in progress or deduced from the file's time stamp.
        self.saw_reload = False

    def remaining(self) -> float:
        return max(0.0, self.at - self._clock())

    def wants_state(self) -> bool:
        """Whether the state file is worth reading: past the cap it cannot renew the wait."""
        return self._clock() < self.cap

    def renew(self, reloading: Optional[bool], written_ago: Optional[float]) -> bool:
        """Called when the wait reached `at`, with what the state file says now: `reloading` is
        None when the file could not be read (or was not, see wants_state); `written_ago` is how
        many seconds ago the file was written, when that was after the command went out, else
        None. Returns True when the wait goes on, with `at` moved; False when it is over."""
        now = self._clock()
        if reloading:
            self._held = self.saw_reload = True
            self.at = min(self.cap, now + min(self.timeout, RELOAD_POLL))
            return True
        if reloading is not None and self._held:
            self._held = False
            self.at = min(self.cap, now + self.timeout)
            return True
        if reloading is not None and written_ago is not None and not self.saw_reload:
            self.saw_reload = True
            self.at = min(self.cap, now - written_ago + self.timeout)
            return True
        return False

    def elapsed(self) -> float:
        return self._clock() - self.started
