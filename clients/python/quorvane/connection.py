"""One TCP connection to the bridge, from the greeting to its loss: the commands and pings waiting
on it, and the routing of each frame that arrives to the caller waiting for it."""

from __future__ import annotations

import collections
import logging
import socket
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Tuple

from .errors import ConnectionLost, ProtocolError
from .protocol import MIN_FRAME_BYTES, PING, PONG, FrameSocket, Greeting, decode_json, encode_frame

log = logging.getLogger("quorvane")

# Late responses to commands that timed out are recognised (and dropped) for this many ids.
ABANDONED_MEMORY = 4096


class Waiter:
    """One caller waiting for one response or pong."""

    __slots__ = ("event", "value", "error", "what")

    def __init__(self, what: str):
        self.event = threading.Event()
        self.value: Any = None
        self.error: Optional[BaseException] = None
        self.what = what

    def finish(self, value: Any = None, error: Optional[BaseException] = None) -> None:
        if not self.event.is_set():
            self.value = value
            self.error = error
            self.event.set()

    def outcome(self) -> Any:
        if self.error is not None:
            raise self.error
        return self.value


class LargeSend:
    """The last frame above the smallest frame limit: if the bridge drops the connection right
    after it, the frame was most likely over the bridge's limit."""

    __slots__ = ("request_id", "size", "done_at")

    def __init__(self, request_id: str, size: int):
        self.request_id = request_id
        self.size = size
        self.done_at: Optional[float] = None  # unset while sending, or when sending failed


class Connection:
    """A greeted connection. Thread safe: any thread may send; one reader thread reads."""

    def __init__(self, sock: socket.socket, frames: FrameSocket, greeting: Greeting, port: int):
        self.sock = sock
        self.frames = frames
        self.greeting = greeting
        self.port = port
        # Whole frames only: two threads must never interleave the bytes of their frames.
        self.send_lock = threading.Lock()
        self._lock = threading.Lock()
        self._pending: Dict[str, Waiter] = {}
        self._pings: Deque[Waiter] = collections.deque()
        self._abandoned: "collections.OrderedDict[str, None]" = collections.OrderedDict()
        self.lost: Optional[BaseException] = None  # set once, under _lock, by take_waiters
        self.large: Optional[LargeSend] = None

    # --- commands and pings -----------------------------------------------------------------

    @property
    def in_flight(self) -> int:
        with self._lock:
            return len(self._pending)

    def register(self, request_id: str, waiter: Waiter) -> bool:
        """Files the waiter under its id; False when the connection is already lost."""
        with self._lock:
            if self.lost is not None:
                return False
            if request_id in self._pending:
                raise ValueError(f"request_id {request_id!r} is already in flight")
            self._pending[request_id] = waiter
            return True

    def send_command(self, frame: bytes, request_id: str) -> None:
        """Sends a whole frame; a failure shuts the socket down, and the reader then reports
        the loss to every waiter."""
        size = len(frame) - 8
        large = LargeSend(request_id, size) if size > MIN_FRAME_BYTES else None
        try:
            with self.send_lock:
                if large is not None:
                    self.large = large
                self.sock.sendall(frame)
                if large is not None:
                    large.done_at = time.monotonic()
        except OSError:
            self.shutdown()

    def send_ping(self, waiter: Waiter) -> bool:
        """Sends a ping for the waiter; False when the connection is already lost."""
        with self.send_lock:
            # The bridge answers pings in order and a pong carries no id, so waiters queue in
            # the order their pings go out.
            with self._lock:
                if self.lost is not None:
                    return False
                self._pings.append(waiter)
            try:
                self.sock.sendall(encode_frame(PING))
            except OSError:
                self.shutdown()
        return True

    def abandon(self, request_id: str, waiter: Waiter) -> None:
        """Gives up on a command that timed out; its response, should it come, is dropped."""
        with self._lock:
            if self._pending.get(request_id) is waiter:
                del self._pending[request_id]
                self._abandoned[request_id] = None
                while len(self._abandoned) > ABANDONED_MEMORY:
                    self._abandoned.popitem(last=False)

    def is_pending(self, request_id: str) -> bool:
        with self._lock:
            return request_id in self._pending

    # --- reading ------------------------------------------------------------------------------

    def read_until_lost(self, unsolicited: Callable[[Any], None]) -> BaseException:
        """Routes every frame until the connection ends; returns why it ended."""
        try:
            while True:
                payload = self.frames.read_frame()
                if payload is None:
                    return ConnectionLost(f"the bridge on port {self.port} closed the connection")
                self.route(payload, unsolicited)
        except ProtocolError as e:
            return e
        except OSError as e:
            return ConnectionLost(f"the connection to port {self.port} broke: {e.strerror or e}")

    def route(self, payload: bytes, unsolicited: Callable[[Any], None]) -> None:
        """Hands a frame to the caller it answers; anything else goes to `unsolicited` (parsed
        JSON, or the bytes when the frame is not JSON)."""
        value = decode_json(payload)
        waiter: Optional[Waiter] = None
        if isinstance(value, dict) and isinstance(value.get("request_id"), str):
            request_id = value["request_id"]
            with self._lock:
                waiter = self._pending.pop(request_id, None)
                late = waiter is None and request_id in self._abandoned
                if late:
                    del self._abandoned[request_id]
                if waiter is not None and self.large and self.large.request_id == request_id:
                    self.large = None
            if late:
                log.debug("dropping the late response to request_id %r", request_id)
                return
        elif value == PONG:
            with self._lock:
                waiter = self._pings.popleft() if self._pings else None
        if waiter is not None:
            waiter.finish(value)
        else:
            unsolicited(value if value is not None else payload)

    def take_waiters(self, cause: BaseException) -> Tuple[List[Tuple[str, Waiter]], List[Waiter]]:
        """Marks the connection lost and hands back every command and ping waiter, to be failed
        by the caller."""
        with self._lock:
            self.lost = cause
            pending = list(self._pending.items())
            self._pending.clear()
            pings = list(self._pings)
            self._pings.clear()
        return pending, pings

    # --- ending -------------------------------------------------------------------------------

    def shutdown(self) -> None:
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def close(self) -> None:
        self.shutdown()
        # Closing while another thread is inside sendall could hand its descriptor number to a
        # new socket; after the shutdown that sendall fails at once, so the wait is short.
        with self.send_lock:
            try:
                self.sock.close()
            except OSError:
                pass
