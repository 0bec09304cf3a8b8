"""A thread-safe client for the bridge: one connection, many commands in flight, broadcasts,
time-outs that know about reloads, and reconnection after the editor restarts.

The parts live beside this file: connection.py (one connection, its waiting callers and the
routing of frames), inbox.py (broadcasts), deadline.py (the reload-aware time-out) and
connecting.py (opening a connection and explaining failures)."""

from __future__ import annotations

import itertools
import logging
import threading
import time
import uuid
from typing import Any, Callable, Dict, Iterator, List, Optional

from .checks import optional_seconds, positive_integer, seconds
from .connecting import ConnectOptions, frame_limit_breach, open_connection
from .connection import Connection, Waiter
from .deadline import ReloadAwareDeadline
from .discovery import RELOADING, BridgeState, Target
from .errors import (
    ClientClosed,
    CommandFailed,
    CommandInterrupted,
    ConnectError,
    ConnectionLost,
    DiscoveryError,
    FrameLimitExceeded,
    FrameTooLarge,
    NotLoopback,
    ProtocolError,
    QuorvaneError,
    QuorvaneTimeout,
)
from .inbox import BroadcastInbox
from .protocol import (
    LIST_COMMANDS,
    PROJECT_ROOT_COMMAND,
    Greeting,
    encode_frame,
    encode_json,
    listed_commands,
    project_root_of,
)

log = logging.getLogger("quorvane")


class Client:
    """A connection to the bridge of one editor.

    Name the editor by its project folder, by its state file, or by a port. All methods may be
    called from any thread; commands from several threads share the connection and each caller
    gets its own response, matched by "request_id".

    Times are in seconds, each a positive finite number (checked here). `wait` is for scripts
    that start the editor and talk to it at once: the first connection is retried for that long,
    until the state file is there and the bridge it names greets, instead of failing at once.

    When the connection drops (the editor restarted or reloaded its plug-in), the client
    reconnects in the background, re-reading the state file for the new port, with capped
    exponential back-off. It never re-sends a command by itself: a command that was in flight
    fails with CommandInterrupted, because the editor may already have run it.
    """

    def __init__(
        self,
        project: Optional[str] = None,
        *,
        state_file: Optional[str] = None,
        port: Optional[int] = None,
        host: str = "127.0.0.1",
        timeout: float = 10.0,
        connect_timeout: float = 5.0,
        reload_cap: float = 300.0,
        broadcasts: bool = False,
        on_broadcast: Optional[Callable[[Any], None]] = None,
        platform: str = "python",
        auto_reconnect: bool = True,
        max_backoff: float = 2.0,
        max_frame_bytes: Optional[int] = None,
        check_project: bool = True,
        send_timeout: float = 15.0,
        wait: Optional[float] = None,
    ):
        self.target = Target.make(project=project, state_file=state_file, port=port, host=host)
        # Every time is checked here, so that a bad one fails where it is given, not as a
        # puzzling time-out at every later call.
        self.timeout = seconds(timeout, "timeout")
        self.connect_timeout = seconds(connect_timeout, "connect_timeout")
        self.reload_cap = seconds(reload_cap, "reload_cap")
        self.max_backoff = seconds(max_backoff, "max_backoff")
        self.send_timeout = seconds(send_timeout, "send_timeout")
        self.wait = optional_seconds(wait, "wait")
        if max_frame_bytes is not None:
            max_frame_bytes = positive_integer(max_frame_bytes, "max_frame_bytes")
        self.broadcasts_enabled = broadcasts or on_broadcast is not None
        self.platform = platform
        self.auto_reconnect = auto_reconnect
        self.max_frame_bytes = max_frame_bytes
        self.check_project = check_project

        # Guards the fields below it; _cond announces every change of the connection.
        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._closed = False
        self._ever_connected = False
        self._conn: Optional[Connection] = None
        self._reader: Optional[threading.Thread] = None
        self._last_error: Optional[BaseException] = None
        self.reconnects = 0
        # One connect() at a time; the event stops back-off waits at once when closing.
        self._connect_lock = threading.Lock()
        self._closed_event = threading.Event()
        self._ids = itertools.count(1)
        self._id_prefix = uuid.uuid4().hex[:8]
        self._inbox = BroadcastInbox(on_broadcast)

    # --- life cycle -----------------------------------------------------------------------------

    def __enter__(self) -> "Client":
        self.connect()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def connect(self, retry_for: Optional[float] = None) -> "Client":
        """Connects now; with `retry_for` (default: the client's `wait`), keeps trying that many
        seconds before raising, for an editor that is still starting: until its state file is
        there, says it runs, and the port it names greets.

        Raises the DiscoveryError or ConnectError of the last attempt, which explains why no
        connection was made. Does nothing when the client is already connected or reconnecting.
        """
        if retry_for is None:
            retry_for = self.wait or 0.0
        elif retry_for != 0:
            retry_for = seconds(retry_for, "retry_for")
        with self._connect_lock:
            with self._lock:
                if self._closed:
                    raise ClientClosed("the client is closed")
                if self._reader is not None and self._reader.is_alive():
                    return self
            conn = self._open_retrying(retry_for)
            with self._lock:
                if self._closed:
                    conn.close()
                    raise ClientClosed("the client was closed while connecting")
                self._conn = conn
                self._ever_connected = True
                self._last_error = None
                self._reader = threading.Thread(
                    target=self._run, args=(conn,), name="quorvane-reader", daemon=True
                )
                self._reader.start()
                self._cond.notify_all()
            self._inbox.start_delivery()
        return self

    def close(self) -> None:
        """Ends the connection and stops reconnecting; waiting callers get ClientClosed."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            conn = self._conn
            reader = self._reader
            self._cond.notify_all()
        self._closed_event.set()
        if conn is not None:
            conn.shutdown()
        if reader is not None:
            reader.join(self.connect_timeout + 5.0)
        elif conn is not None:
            conn.close()
        self._inbox.close()

    @property
    def connected(self) -> bool:
        with self._lock:
            return self._conn is not None and self._conn.lost is None

    @property
    def greeting(self) -> Optional[Greeting]:
        with self._lock:
            return self._conn.greeting if self._conn is not None else None

    @property
    def port(self) -> Optional[int]:
        with self._lock:
            return self._conn.port if self._conn is not None else None

    @property
    def in_flight(self) -> int:
        """How many commands are waiting for their responses."""
        with self._lock:
            conn = self._conn
        return conn.in_flight if conn is not None else 0

    @property
    def last_error(self) -> Optional[BaseException]:
        """Why the client is not connected, while it is not."""
        with self._lock:
            return self._last_error

    def wait_connected(self, timeout: Optional[float] = None) -> None:
        """Waits until the client is connected (for instance after a restart of the editor)."""
        timeout = self._call_timeout(timeout)
        self._ensure_started()
        self._live_connection(time.monotonic() + timeout)

    # --- commands -------------------------------------------------------------------------------

    def send(self, command: Dict[str, Any], timeout: Optional[float] = None) -> Dict[str, Any]:
        """Sends one command (a JSON object) and returns the bridge's response object.

        A "request_id" is added when the command has none. `timeout` (default: the client's)
        counts from the call, and is renewed while the state file says the editor is reloading,
        up to `reload_cap` seconds in all: a reloading editor holds commands, it does not lose
        them. A command that has no JSON form (NaN or Infinity among its numbers, for example)
        raises ValueError and is not sent.
        """
        if not isinstance(command, dict):
            raise TypeError("a command is a JSON object (a dict)")
        timeout = self._call_timeout(timeout)
        message = dict(command)
        request_id = message.get("request_id")
        if request_id is None:
            request_id = f"{self._id_prefix}-{next(self._ids)}"
            message["request_id"] = request_id
        elif not isinstance(request_id, str):
            raise TypeError('"request_id" must be a string; the bridge only routes string ids')
        data = encode_json(message)
        if self.max_frame_bytes is not None and len(data) > self.max_frame_bytes:
            raise FrameTooLarge(len(data), self.max_frame_bytes)
        waiter = Waiter(f"the command {message.get('type')!r} (request_id {request_id!r})")
        # The first connection has its own time (`wait`); the command's starts after it.
        self._ensure_started()
        deadline = ReloadAwareDeadline(timeout, self.reload_cap, time.monotonic)
        conn = self._register(request_id, waiter, deadline.at)
        sent_at = time.time()
        conn.send_command(encode_frame(data), request_id)
        return self._await(conn, request_id, waiter, deadline, sent_at)

    def call(
        self, command_type: str, params: Any = None, timeout: Optional[float] = None
    ) -> Dict[str, Any]:
        """Sends {"type": ..., "params": ...}; raises CommandFailed on "success": false."""
        command: Dict[str, Any] = {"type": command_type}
        if params is not None:
            command["params"] = params
        response = self.send(command, timeout)
        if response.get("success") is False:
            raise CommandFailed(command_type, response)
        return response

    def ping(self, timeout: Optional[float] = None) -> float:
        """Pings the bridge itself (answered even while the editor is busy or reloading) and
        returns the round trip in seconds."""
        timeout = self._call_timeout(timeout)
        self._ensure_started()
        start = time.monotonic()
        waiter = Waiter("a ping")
        while not self._live_connection(start + timeout).send_ping(waiter):
            pass  # lost between the two looks: wait for the next connection
        if not waiter.event.wait(max(0.0, start + timeout - time.monotonic())):
            # The waiter keeps its place in the queue so the pong, if it still comes, is not
            # taken for the answer to a later ping.
            waiter.finish(error=QuorvaneTimeout(f"no pong within {timeout:g} s"))
        waiter.outcome()
        return time.monotonic() - start

    def project_root(self, timeout: Optional[float] = None) -> str:
        """The project folder, as the bridge answers it without involving the editor."""
        response = self.call(
            PROJECT_ROOT_COMMAND["type"], dict(PROJECT_ROOT_COMMAND["params"]), timeout
        )
        root = project_root_of(response)
        if root is None:
            raise ProtocolError(f"the project-root answer has no projectRoot: {response!r}")
        return root

    def commands(self, timeout: Optional[float] = None) -> List[Dict[str, Any]]:
        """The commands the editor says it runs: one object per command with its "name", its
        "description", its "params" as a JSON Schema and, where the editor says, the schema of
        its "result". Raises CommandListUnavailable when the editor does not know list_commands
        (its scripts predate command discovery)."""
        return listed_commands(self.send(dict(LIST_COMMANDS), timeout))

    # --- broadcasts -----------------------------------------------------------------------------

    def next_broadcast(self, timeout: Optional[float] = None) -> Any:
        """The oldest broadcast not yet taken (parsed JSON, or bytes when it is not JSON),
        waiting at most `timeout` seconds (default: the client's)."""
        return self._take_broadcast(self._call_timeout(timeout))

    def iter_broadcasts(self, idle_timeout: Optional[float] = None) -> Iterator[Any]:
        """Yields broadcasts until the client is closed or none came for `idle_timeout` s."""
        wait = 1e9 if idle_timeout is None else seconds(idle_timeout, "idle_timeout")
        while True:
            try:
                yield self._take_broadcast(wait)
            except (QuorvaneTimeout, ClientClosed):
                return

    def _take_broadcast(self, timeout: float) -> Any:
        if not self.broadcasts_enabled:
            raise QuorvaneError("this client did not ask for broadcasts (broadcasts=True)")
        self._ensure_started()
        return self._inbox.take(timeout)

    def _call_timeout(self, timeout: Optional[float]) -> float:
        return self.timeout if timeout is None else seconds(timeout, "timeout")

    # --- internals: connecting ------------------------------------------------------------------

    def _options(self) -> ConnectOptions:
        return ConnectOptions(
            connect_timeout=self.connect_timeout,
            send_timeout=self.send_timeout,
            platform=self.platform,
            broadcasts=self.broadcasts_enabled,
            check_project=self.check_project,
        )

    def _open(self) -> Connection:
        return open_connection(self.target, self._options(), self._unsolicited)

    def _open_retrying(self, retry_for: float) -> Connection:
        deadline = time.monotonic() + retry_for
        delay = 0.05
        while True:
            try:
                return self._open()
            except NotLoopback:
                raise
            except (DiscoveryError, ConnectError):
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise
                if self._closed_event.wait(min(delay, remaining)):
                    raise ClientClosed("the client was closed while connecting") from None
                delay = min(delay * 2, self.max_backoff)

    def _ensure_started(self) -> None:
        with self._lock:
            if self._closed:
                raise ClientClosed("the client is closed")
            first_use = not self._ever_connected
        if first_use:
            self.connect()

    def _live_connection(self, deadline: float) -> Connection:
        """The live connection, waiting until `deadline` for a reconnect if need be."""
        with self._cond:
            while True:
                if self._closed:
                    raise ClientClosed("the client is closed")
                conn = self._conn
                if conn is not None and conn.lost is None:
                    return conn
                if self._reader is None or not self._reader.is_alive():
                    raise ConnectionLost(
                        f"not connected to the bridge: {self._last_error or 'the connection ended'}"
                        + ("" if self.auto_reconnect else "; call connect() to connect again")
                    )
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise QuorvaneTimeout(
                        f"not connected to the bridge ({self.target.describe()}) in time; it is "
                        f"being retried, last error: {self._last_error or 'none yet'}"
                    )
                # Bounded, in case a reader thread ended without a word.
                self._cond.wait(min(remaining, 1.0))

    # --- internals: commands --------------------------------------------------------------------

    def _register(self, request_id: str, waiter: Waiter, deadline: float) -> Connection:
        self._ensure_started()
        while True:
            conn = self._live_connection(deadline)
            if conn.register(request_id, waiter):
                return conn

    def _await(
        self,
        conn: Connection,
        request_id: str,
        waiter: Waiter,
        deadline: ReloadAwareDeadline,
        sent_at: float,
    ) -> Any:
        while not waiter.event.wait(deadline.remaining()):
            state = self._state_quietly() if deadline.wants_state() else None
            reloading = None if state is None else state.status == RELOADING
            written_ago = _seconds_since_write(state, sent_at) if state is not None else None
            if deadline.renew(reloading, written_ago):
                continue
            conn.abandon(request_id, waiter)
            if waiter.event.is_set():
                break
            detail = (
                f"; the editor was reloading, waited {deadline.elapsed():.1f} s in all "
                f"(cap {self.reload_cap:g} s)"
                if deadline.saw_reload
                else ""
            )
            raise QuorvaneTimeout(
                f"no response to {waiter.what} within {deadline.timeout:g} s{detail}; the editor "
                "may still run it, and a late response will be ignored"
            )
        return waiter.outcome()

    def _state_quietly(self) -> Optional[BridgeState]:
        try:
            return self.target.read_state(settle=0.3)
        except QuorvaneError:
            return None

    # --- internals: the reader thread -----------------------------------------------------------

    def _run(self, conn: Connection) -> None:
        while True:
            cause = conn.read_until_lost(self._unsolicited)
            self._lose(conn, cause)
            if not self.auto_reconnect:
                return
            next_conn = self._reconnect()
            if next_conn is None:
                return
            conn = next_conn

    def _unsolicited(self, message: Any) -> None:
        if not self.broadcasts_enabled:
            log.debug("dropping an unexpected frame: %r", message)
            return
        self._inbox.put(message)

    def _lose(self, conn: Connection, cause: BaseException) -> None:
        limit = None if self._closed else frame_limit_breach(conn, self.target.host)
        pending, pings = conn.take_waiters(cause)
        with self._lock:
            closed = self._closed
            if self._conn is conn:
                self._conn = None
            self._last_error = limit or cause
            self._cond.notify_all()
        conn.close()
        for request_id, waiter in pending:
            waiter.finish(error=_lost_command_error(waiter, request_id, cause, limit, closed))
        for waiter in pings:
            if closed:
                waiter.finish(error=ClientClosed("the client was closed while waiting for a pong"))
            else:
                waiter.finish(error=ConnectionLost(f"no pong: {cause}"))

    def _reconnect(self) -> Optional[Connection]:
        delay = 0.05
        while not self._closed_event.is_set():
            try:
                conn = self._open()
            except (QuorvaneError, OSError) as e:
                with self._lock:
                    self._last_error = e
                log.debug("reconnect failed: %s", e)
            else:
                with self._lock:
                    if self._closed:
                        conn.close()
                        return None
                    self._conn = conn
                    self._last_error = None
                    self.reconnects += 1
                    self._cond.notify_all()
                log.info("reconnected to the bridge on port %d", conn.port)
                return conn
            if self._closed_event.wait(delay):
                return None
            delay = min(delay * 2, self.max_backoff)
        return None


def _lost_command_error(
    waiter: Waiter,
    request_id: str,
    cause: BaseException,
    limit: Optional[FrameLimitExceeded],
    closed: bool,
) -> BaseException:
    if closed:
        return ClientClosed(f"the client was closed while waiting for {waiter.what}")
    if limit is not None and request_id == limit.request_id:
        return limit
    return CommandInterrupted(
        f"the connection was lost while waiting for the response to {waiter.what} "
        f"({limit or cause}); the command may or may not have run, so check before sending it "
        "again"
    )


def _seconds_since_write(state: BridgeState, wall_time: float) -> Optional[float]:
    """How long ago the state file was written, if that was after `wall_time`."""
    stamp = state.updated_at()
    if stamp is None or stamp.timestamp() < wall_time:
        return None
    return max(0.0, time.time() - stamp.timestamp())
