"""The reload-aware time-out, driven by a fake clock: no host, no sockets, no waiting."""

import os
import sys
import unittest

# Needs no host, so not the rest of support.py either: only the package on the path.
sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from quorvane.deadline import RELOAD_POLL, ReloadAwareDeadline


class FakeClock:
    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


# Each step: the time at which the wait reaches its end, what the state file says then
# (None: unreadable; True: reloading; False: ready), how long ago it was written if after the
# send, and the expected outcome: the new end of the wait (relative to the call), or None when
# the wait is over.
CASES = [
    ("no reload: over at the time-out", 2.0, 300.0, [(2.0, False, None, None)]),
    ("unreadable file: over at the time-out", 2.0, 300.0, [(2.0, None, None, None)]),
    (
        "held while reloading, then a whole time-out after the reload",
        2.0,
        300.0,
        [
            (2.0, True, None, 2.0 + RELOAD_POLL),
            (2.0 + RELOAD_POLL, True, None, 2.0 + 2 * RELOAD_POLL),
            (2.0 + 2 * RELOAD_POLL, False, None, 4.0 + 2 * RELOAD_POLL),
            (4.0 + 2 * RELOAD_POLL, False, None, None),
        ],
    ),
    (
        "a short time-out looks again after itself, not after the poll interval",
        0.1,
        300.0,
        [(0.1, True, 0.0, 0.2), (0.2, False, 0.0, 0.3), (0.3, False, 0.0, None)],
    ),
    (
        "a reload that came and went between two looks counts from the file's write",
        2.0,
        300.0,
        [(2.0, False, 0.5, 3.5), (3.5, False, 2.0, None)],
    ),
    (
        "a write older than a whole time-out renews nothing",
        2.0,
        300.0,
        [(2.0, False, 5.0, -1.0), (2.0, False, 5.0, None)],
    ),
    (
        "the cap ends a reload that never finishes",
        1.0,
        3.0,
        [(1.0, True, None, 1.25), (2.9, True, None, 3.0), (3.0, "unread", None, None)],
    ),
    (
        "a reload ending just before the cap gets no more than the cap",
        1.0,
        3.0,
        [(1.0, True, None, 1.25), (2.9, False, None, 3.0), (3.0, "unread", None, None)],
    ),
    (
        "a time-out longer than the cap is still granted once",
        5.0,
        1.0,
        [(5.0, "unread", None, None)],
    ),
]


class ReloadAwareDeadlineTest(unittest.TestCase):
    def test_table(self):
        for name, timeout, cap, steps in CASES:
            with self.subTest(name):
                clock = FakeClock()
                start = clock.now
                deadline = ReloadAwareDeadline(timeout, cap, clock)
                self.assertAlmostEqual(deadline.at - start, timeout)
                for at, reloading, written_ago, expected in steps:
                    clock.now = start + at
                    self.assertEqual(deadline.remaining(), max(0.0, deadline.at - clock.now))
                    if reloading == "unread":
                        # Past the cap the caller does not even read the file.
                        self.assertFalse(deadline.wants_state())
                        reloading = None
                    else:
                        self.assertTrue(deadline.wants_state())
                    renewed = deadline.renew(reloading, written_ago)
                    self.assertEqual(renewed, expected is not None, f"at {at}")
                    if expected is not None:
                        self.assertAlmostEqual(deadline.at - start, expected, msg=f"at {at}")

    def test_the_message_can_tell_a_reload_was_seen(self):
        clock = FakeClock()
        plain = ReloadAwareDeadline(1.0, 10.0, clock)
        held = ReloadAwareDeadline(1.0, 10.0, clock)
        clock.now += 1.0
        plain.renew(False, None)
        held.renew(True, None)
        self.assertFalse(plain.saw_reload)
        self.assertTrue(held.saw_reload)
        self.assertAlmostEqual(held.elapsed(), 1.0)


if __name__ == "__main__":
    unittest.main()
