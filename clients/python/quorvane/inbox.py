"""Broadcasts and other frames nobody asked for, kept until a caller or a callback takes them."""

from __future__ import annotations

import collections
import logging
import threading
import time
from typing import Any, Callable, Deque, Optional

from .errors import ClientClosed, QuorvaneTimeout

log = logging.getLogger("quorvane")

# The oldest messages are dropped beyond this, so a client nobody reads from stays bounded.
BACKLOG = 10000


class BroadcastInbox:
    """A bounded queue of messages with its own lock; thread safe.

    With a callback, a thread of its own hands each message to it, so the callback may send
    commands (the reader thread stays free to route their responses)."""

    def __init__(self, callback: Optional[Callable[[Any], None]] = None):
        self._messages: Deque[Any] = collections.deque(maxlen=BACKLOG)
        self._cond = threading.Condition(threading.Lock())
        self._closed = False
        self._callback = callback
        self._delivery: Optional[threading.Thread] = None

    def put(self, message: Any) -> None:
        with self._cond:
            self._messages.append(message)
            self._cond.notify_all()

    def take(self, timeout: float) -> Any:
        """The oldest message; QuorvaneTimeout after `timeout` s, ClientClosed once closed."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not self._messages:
                if self._closed:
                    raise ClientClosed("the client is closed")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise QuorvaneTimeout(f"no broadcast within {timeout:g} s")
                self._cond.wait(remaining)
            return self._messages.popleft()

    def start_delivery(self) -> None:
        """Starts the callback's thread, once; does nothing without a callback."""
        with self._cond:
            if self._callback is None or self._delivery is not None or self._closed:
                return
            self._delivery = threading.Thread(
                target=self._deliver, name="quorvane-broadcasts", daemon=True
            )
            self._delivery.start()

    def close(self) -> None:
        """Wakes every waiter; the callback thread delivers what is queued, then ends."""
        with self._cond:
            self._closed = True
            self._cond.notify_all()
            delivery = self._delivery
        if delivery is not None and delivery is not threading.current_thread():
            delivery.join(5.0)

    def _deliver(self) -> None:
        callback = self._callback
        assert callback is not None
        while True:
            with self._cond:
                while not self._messages and not self._closed:
                    self._cond.wait()
                if not self._messages:
                    return
                message = self._messages.popleft()
            try:
                callback(message)
            except Exception:  # a faulty callback must not end broadcast delivery
                log.exception("the broadcast callback raised")
