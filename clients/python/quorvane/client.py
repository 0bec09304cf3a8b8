"""A thread-safe client for the bridge: one connection, many commands in flight, broadcasts,
time-outs that know about reloads, and reconnection after the editor restarts."""

from __future__ import annotations

import collections
import itertools
import json
import logging
import socket
import struct
import threading
import time
import uuid
from typing import Any, Callable, Deque, Dict, Iterator, Optional

from .discovery import RELOADING, BridgeState, Resolved, Target
from .errors import (
    BridgeUnreachable,
    ClientClosed,
    CommandFailed,
    CommandInterrupted,
    ConnectError,
    ConnectionLost,
    DiscoveryError,
    FrameLimitExceeded,
    FrameTooLarge,
    NotABridge,
    NotLoopback,
    ProtocolError,
    QuorvaneError,
    QuorvaneTimeout,
    WrongProject,
)
from .protocol import (
    DEFAULT_MAX_INCOMING,
    PING,
    SMALLEST_FRAME_LIMIT,
    FrameSocket,
    Greeting,
    encode_frame,
    hello_frames,
    same_path,
)

log = logging.getLogger("quorvane")

PONG = {"success": True, "message": "pong"}
PROJECT_ROOT_COMMAND = {"type": "manage_editor", "params": {"action": "get_project_root"}}

# A connection that ends this soon after a large frame went out was most likely ended because of
# that frame: the bridge drops a connection as soon as it reads a header above its limit.
_FRAME_LIMIT_WINDOW = 3.0
# Late responses to commands that timed out are recognised (and dropped) for this many ids.
_ABANDONED_MEMORY = 4096
_BROADCAST_BACKLOG = 10000
# How often a command held by a reload looks at the state file for the end of the reload.
_RELOAD_POLL = 0.25


class _Waiter:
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


class _LargeSend:
    __slots__ = ("request_id", "size", "done_at")

    def __init__(self, request_id: str, size: int):
        self.request_id = request_id
        self.size = size
        self.done_at: Optional[float] = None


class _Connection:
    """One TCP connection to the bridge, from the greeting to its loss."""

    def __init__(self, sock: socket.socket, frames: FrameSocket, greeting: Greeting, port: int):
        self.sock = sock
        self.frames = frames
        self.greeting = greeting
        self.port = port
        # Whole frames only: two threads must never interleave the bytes of their frames.
        self.send_lock = threading.Lock()
        # Guarded by the client's lock.
        self.pending: Dict[str, _Waiter] = {}
        self.pings: Deque[_Waiter] = collections.deque()
        self.lost: Optional[BaseException] = None
        self.large: Optional[_LargeSend] = None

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


class Client:
    """A connection to the bridge of one editor.

    Name the editor by its project folder, by its state file, or by a port. All methods may be
    called from any thread; commands from several threads share the connection and each caller
    gets its own response, matched by "request_id".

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
    ):
        self.target = Target.make(project=project, state_file=state_file, port=port, host=host)
        self.timeout = timeout
        self.connect_timeout = connect_timeout
        self.reload_cap = reload_cap
        self.broadcasts_enabled = broadcasts or on_broadcast is not None
        self.platform = platform
        self.auto_reconnect = auto_reconnect
        self.max_backoff = max_backoff
        self.max_frame_bytes = max_frame_bytes
        self.check_project = check_project
        self.send_timeout = send_timeout

        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._connect_lock = threading.Lock()
        self._closed_event = threading.Event()
        self._closed = False
        self._ever_connected = False
        self._conn: Optional[_Connection] = None
        self._reader: Optional[threading.Thread] = None
        self._last_error: Optional[BaseException] = None
        self._abandoned: "collections.OrderedDict[str, None]" = collections.OrderedDict()
        self._ids = itertools.count(1)
        self._id_prefix = uuid.uuid4().hex[:8]
        self.reconnects = 0

        self._on_broadcast = on_broadcast
        self._broadcasts: Deque[Any] = collections.deque(maxlen=_BROADCAST_BACKLOG)
        self._broadcast_cond = threading.Condition(threading.Lock())
        self._broadcast_thread: Optional[threading.Thread] = None

    # --- life cycle -----------------------------------------------------------------------------

    def __enter__(self) -> "Client":
        self.connect()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def connect(self, retry_for: float = 0.0) -> "Client":
        """Connects now; with `retry_for`, keeps trying that many seconds before raising.

        Raises the DiscoveryError or ConnectError that explains why no connection was made.
        Does nothing when the client is already connected or reconnecting.
        """
        with self._connect_lock:
            with self._lock:
                if self._closed:
                    raise ClientClosed("the client is closed")
                if self._reader is not None and self._reader.is_alive():
                    return self
            deadline = time.monotonic() + retry_for
            delay = 0.05
            while True:
                try:
                    conn = self._open()
                    break
                except NotLoopback:
                    raise
                except (DiscoveryError, ConnectError):
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        raise
                    if self._closed_event.wait(min(delay, remaining)):
                        raise ClientClosed("the client was closed while connecting") from None
                    delay = min(delay * 2, self.max_backoff)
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
            if self._on_broadcast is not None and self._broadcast_thread is None:
                self._broadcast_thread = threading.Thread(
                    target=self._deliver_broadcasts, name="quorvane-broadcasts", daemon=True
                )
                self._broadcast_thread.start()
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
        with self._broadcast_cond:
            self._broadcast_cond.notify_all()
        delivering = self._broadcast_thread
        if delivering is not None and delivering is not threading.current_thread():
            delivering.join(5.0)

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
            return len(self._conn.pending) if self._conn is not None else 0

    @property
    def last_error(self) -> Optional[BaseException]:
        """Why the client is not connected, while it is not."""
        with self._lock:
            return self._last_error

    def wait_connected(self, timeout: Optional[float] = None) -> None:
        """Waits until the client is connected (for instance after a restart of the editor)."""
        self._ensure_started()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._cond:
            self._wait_for_connection(deadline)

    # --- commands -------------------------------------------------------------------------------

    def send(self, command: Dict[str, Any], timeout: Optional[float] = None) -> Dict[str, Any]:
        """Sends one command (a JSON object) and returns the bridge's response object.

        A "request_id" is added when the command has none. `timeout` (default: the client's)
        counts from the call, and is renewed while the state file says the editor is reloading,
        up to `reload_cap` seconds in all: a reloading editor holds commands, it does not lose
        them.
        """
        if not isinstance(command, dict):
            raise TypeError("a command is a JSON object (a dict)")
        timeout = self.timeout if timeout is None else timeout
        message = dict(command)
        request_id = message.get("request_id")
        if request_id is None:
            request_id = f"{self._id_prefix}-{next(self._ids)}"
            message["request_id"] = request_id
        elif not isinstance(request_id, str):
            raise TypeError('"request_id" must be a string; the bridge only routes string ids')
        try:
            payload = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
            data = payload.encode("utf-8")
        except (TypeError, ValueError) as e:
            raise ValueError(f"the command cannot be written as JSON: {e}") from None
        if self.max_frame_bytes is not None and len(data) > self.max_frame_bytes:
            raise FrameTooLarge(len(data), self.max_frame_bytes)
        what = f"the command {message.get('type')!r} (request_id {request_id!r})"
        start = time.monotonic()
        waiter = _Waiter(what)
        conn = self._register(request_id, waiter, start + timeout)
        sent_at = time.time()
        self._write(conn, encode_frame(data), request_id)
        return self._await(conn, request_id, waiter, start, timeout, sent_at)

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
        timeout = self.timeout if timeout is None else timeout
        start = time.monotonic()
        deadline = start + timeout
        waiter = _Waiter("a ping")
        self._ensure_started()
        while True:
            with self._cond:
                conn = self._wait_for_connection(deadline)
            with conn.send_lock:
                # The bridge answers pings in order and a pong carries no id, so waiters queue in
                # the order their pings go out.
                with self._lock:
                    if conn.lost is not None:
                        continue
                    conn.pings.append(waiter)
                try:
                    conn.sock.sendall(encode_frame(PING))
                except OSError:
                    conn.shutdown()
            break
        remaining = deadline - time.monotonic()
        if not waiter.event.wait(max(0.0, remaining)):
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
        try:
            root = response["data"]["data"]["projectRoot"]
        except (KeyError, TypeError):
            root = None
        if not isinstance(root, str):
            raise ProtocolError(f"the project-root answer has no projectRoot: {response!r}")
        return root

    # --- broadcasts -----------------------------------------------------------------------------

    def next_broadcast(self, timeout: Optional[float] = None) -> Any:
        """The oldest broadcast not yet taken (parsed JSON, or bytes when it is not JSON)."""
        if not self.broadcasts_enabled:
            raise QuorvaneError("this client did not ask for broadcasts (broadcasts=True)")
        self._ensure_started()
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        with self._broadcast_cond:
            while not self._broadcasts:
                if self._closed:
                    raise ClientClosed("the client is closed")
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise QuorvaneTimeout(f"no broadcast within {timeout:g} s")
                self._broadcast_cond.wait(remaining)
            return self._broadcasts.popleft()

    def iter_broadcasts(self, idle_timeout: Optional[float] = None) -> Iterator[Any]:
        """Yields broadcasts until the client is closed or none came for `idle_timeout` s."""
        while True:
            try:
                yield self.next_broadcast(1e9 if idle_timeout is None else idle_timeout)
            except (QuorvaneTimeout, ClientClosed):
                return

    # --- internals: connecting ------------------------------------------------------------------

    def _ensure_started(self) -> None:
        with self._lock:
            if self._closed:
                raise ClientClosed("the client is closed")
            first_use = not self._ever_connected
        if first_use:
            self.connect()

    def _open(self) -> _Connection:
        resolved = self.target.resolve()
        host, port = self.target.host, resolved.port
        try:
            sock = socket.create_connection((host, port), timeout=self.connect_timeout)
        except ConnectionRefusedError:
            raise self._refused(resolved) from None
        except socket.timeout:
            raise BridgeUnreachable(
                f"port {port} on {host} did not accept a connection within "
                f"{self.connect_timeout:g} s",
                host,
                port,
            ) from None
        except OSError as e:
            raise BridgeUnreachable(
                f"cannot connect to port {port} on {host}: {e.strerror or e}", host, port
            ) from None
        try:
            return self._handshake(sock, resolved)
        except BaseException:
            try:
                sock.close()
            except OSError:
                pass
            raise

    def _refused(self, resolved: Resolved) -> BridgeUnreachable:
        host, port, state = self.target.host, resolved.port, resolved.state
        if state is not None and state.running and state.port == port:
            return BridgeUnreachable(
                f"the state file {state.path} says the bridge is {state.status} on port {port} "
                f"(written {state.last_updated}), but nothing accepts connections there: the file "
                "is stale, probably left behind by an editor that crashed or was killed",
                host,
                port,
                stale=True,
            )
        return BridgeUnreachable(
            f"nothing accepts connections on port {port} on {host}", host, port
        )

    def _handshake(self, sock: socket.socket, resolved: Resolved) -> _Connection:
        port = resolved.port
        sock.settimeout(self.connect_timeout)
        # Without this a ping sent right after a command waits for the bridge's delayed ACK.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frames = FrameSocket(sock, DEFAULT_MAX_INCOMING)
        try:
            greeting = frames.read_greeting()
        except NotABridge as e:
            hint = " (the state file may be stale)" if resolved.state is not None else ""
            raise NotABridge(
                f"port {port} on {self.target.host} is not this bridge: {e}; another program is "
                f"using the port{hint}",
                e.received,
            ) from None
        except OSError as e:
            raise BridgeUnreachable(
                f"the connection to port {port} broke before the greeting: {e.strerror or e}",
                self.target.host,
                port,
            ) from None
        expected = resolved.expected_root
        if self.check_project and expected is not None:
            if greeting.project_root is None or not same_path(greeting.project_root, expected):
                raise WrongProject(port, expected, greeting.project_root or "")
        try:
            sock.sendall(hello_frames(self.platform, 2 if self.broadcasts_enabled else None))
            if self.broadcasts_enabled:
                # The bridge handles frames in order, so once the pong is back it has taken the
                # version hello in and no broadcast sent from now on can be missed.
                sock.sendall(encode_frame(PING))
                while True:
                    payload = frames.read_frame()
                    if payload is None:
                        raise ConnectError(f"the bridge on port {port} closed the new connection")
                    value = _parse(payload)
                    if value == PONG:
                        break
                    self._unsolicited(value if value is not None else payload)
        except ProtocolError as e:
            raise ConnectError(f"the handshake with port {port} failed: {e}") from None
        except socket.timeout:
            raise ConnectError(
                f"the bridge on port {port} did not answer the handshake within "
                f"{self.connect_timeout:g} s"
            ) from None
        except OSError as e:
            raise ConnectError(
                f"the handshake with port {port} failed: {e.strerror or e}"
            ) from None
        sock.settimeout(None)
        # A send that makes no progress at all for this long fails instead of hanging the caller.
        seconds = int(self.send_timeout)
        micros = int((self.send_timeout - seconds) * 1e6)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", seconds, micros))
        return _Connection(sock, frames, greeting, port)

    def _wait_for_connection(self, deadline: float) -> _Connection:
        """With the lock held: the live connection, waiting for a reconnect if need be."""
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
            self._cond.wait(min(remaining, 1.0))

    # --- internals: commands --------------------------------------------------------------------

    def _register(self, request_id: str, waiter: _Waiter, deadline: float) -> _Connection:
        self._ensure_started()
        with self._cond:
            conn = self._wait_for_connection(deadline)
            if request_id in conn.pending:
                raise ValueError(f"request_id {request_id!r} is already in flight")
            conn.pending[request_id] = waiter
            return conn

    def _write(self, conn: _Connection, frame: bytes, request_id: str) -> None:
        size = len(frame) - 8
        large = _LargeSend(request_id, size) if size > SMALLEST_FRAME_LIMIT else None
        try:
            with conn.send_lock:
                if large is not None:
                    conn.large = large
                conn.sock.sendall(frame)
                if large is not None:
                    large.done_at = time.monotonic()
        except OSError:
            # The reader sees the shut-down socket, reports the loss and fails this waiter.
            conn.shutdown()

    def _await(
        self,
        conn: _Connection,
        request_id: str,
        waiter: _Waiter,
        start: float,
        timeout: float,
        sent_at: float,
    ) -> Any:
        deadline = start + timeout
        cap = start + max(timeout, self.reload_cap)
        reloading_since_grant = False
        saw_reload = False
        while True:
            remaining = deadline - time.monotonic()
            if waiter.event.wait(max(0.0, remaining)):
                return waiter.outcome()
            now = time.monotonic()
            state = self._state_quietly() if now < cap else None
            if state is not None and state.status == RELOADING:
                # Held, not lost: look again soon so the end of the reload is noticed quickly.
                reloading_since_grant = saw_reload = True
                deadline = min(cap, now + min(timeout, _RELOAD_POLL))
                continue
            if state is not None and reloading_since_grant:
                # The reload just ended and the editor starts on the held commands: time spent
                # reloading does not count, so this one gets a whole time-out from here.
                reloading_since_grant = False
                deadline = min(cap, now + timeout)
                continue
            ended = _seconds_since_write(state, sent_at) if state and not saw_reload else None
            if ended is not None:
                # A whole reload came and went between two looks (the file was rewritten after
                # the command went out): the time-out counts from its end.
                saw_reload = True
                deadline = min(cap, now - ended + timeout)
                continue
            with self._lock:
                if conn.pending.get(request_id) is waiter:
                    del conn.pending[request_id]
                    self._abandoned[request_id] = None
                    while len(self._abandoned) > _ABANDONED_MEMORY:
                        self._abandoned.popitem(last=False)
            if waiter.event.is_set():
                return waiter.outcome()
            elapsed = time.monotonic() - start
            detail = (
                f"; the editor was reloading, waited {elapsed:.1f} s in all "
                f"(cap {self.reload_cap:g} s)"
                if saw_reload
                else ""
            )
            raise QuorvaneTimeout(
                f"no response to {waiter.what} within {timeout:g} s{detail}; the editor may "
                "still run it, and a late response will be ignored"
            )

    def _state_quietly(self) -> Optional[BridgeState]:
        try:
            return self.target.read_state(settle=0.3)
        except QuorvaneError:
            return None

    # --- internals: the reader thread -----------------------------------------------------------

    def _run(self, conn: _Connection) -> None:
        while True:
            cause = self._read_until_lost(conn)
            self._lose(conn, cause)
            if not self.auto_reconnect:
                return
            next_conn = self._reconnect()
            if next_conn is None:
                return
            conn = next_conn

    def _read_until_lost(self, conn: _Connection) -> BaseException:
        try:
            while True:
                payload = conn.frames.read_frame()
                if payload is None:
                    return ConnectionLost(f"the bridge on port {conn.port} closed the connection")
                self._route(conn, payload)
        except ProtocolError as e:
            return e
        except OSError as e:
            return ConnectionLost(f"the connection to port {conn.port} broke: {e.strerror or e}")

    def _route(self, conn: _Connection, payload: bytes) -> None:
        value = _parse(payload)
        if isinstance(value, dict):
            request_id = value.get("request_id")
            if isinstance(request_id, str):
                with self._lock:
                    waiter = conn.pending.pop(request_id, None)
                    late = waiter is None and request_id in self._abandoned
                    if late:
                        del self._abandoned[request_id]
                    if waiter is not None and conn.large and conn.large.request_id == request_id:
                        conn.large = None
                if waiter is not None:
                    waiter.finish(value)
                    return
                if late:
                    log.debug("dropping the late response to request_id %r", request_id)
                    return
            elif value == PONG:
                with self._lock:
                    ping = conn.pings.popleft() if conn.pings else None
                if ping is not None:
                    ping.finish(value)
                    return
        self._unsolicited(value if value is not None else payload)

    def _unsolicited(self, message: Any) -> None:
        if not self.broadcasts_enabled:
            log.debug("dropping an unexpected frame: %r", message)
            return
        with self._broadcast_cond:
            self._broadcasts.append(message)
            self._broadcast_cond.notify_all()

    def _deliver_broadcasts(self) -> None:
        callback = self._on_broadcast
        assert callback is not None
        while True:
            with self._broadcast_cond:
                while not self._broadcasts and not self._closed:
                    self._broadcast_cond.wait(1.0)
                if not self._broadcasts:
                    return
                message = self._broadcasts.popleft()
            try:
                callback(message)
            except Exception:  # a faulty callback must not end broadcast delivery
                log.exception("the broadcast callback raised")

    def _lose(self, conn: _Connection, cause: BaseException) -> None:
        limit = None if self._closed else self._frame_limit_breach(conn)
        with self._lock:
            closed = self._closed
            if self._conn is conn:
                self._conn = None
            conn.lost = cause
            pending = list(conn.pending.items())
            conn.pending.clear()
            pings = list(conn.pings)
            conn.pings.clear()
            self._last_error = limit or cause
            self._cond.notify_all()
        conn.close()
        for request_id, waiter in pending:
            if closed:
                waiter.finish(
                    error=ClientClosed(f"the client was closed while waiting for {waiter.what}")
                )
            elif limit is not None and request_id == limit.request_id:
                waiter.finish(error=limit)
            else:
                cause_text = f"{limit}" if limit is not None else f"{cause}"
                waiter.finish(
                    error=CommandInterrupted(
                        f"the connection was lost while waiting for the response to {waiter.what} "
                        f"({cause_text}); the command may or may not have run, so check before "
                        "sending it again"
                    )
                )
        for waiter in pings:
            if closed:
                waiter.finish(error=ClientClosed("the client was closed while waiting for a pong"))
            else:
                waiter.finish(error=ConnectionLost(f"no pong: {cause}"))

    def _frame_limit_breach(self, conn: _Connection) -> Optional[FrameLimitExceeded]:
        large = conn.large
        if large is None:
            return None
        with self._lock:
            unanswered = large.request_id in conn.pending
        # done_at is still unset while the frame is going out or when sending it failed.
        recent = large.done_at is None or time.monotonic() - large.done_at <= _FRAME_LIMIT_WINDOW
        if not (unanswered and recent and self._port_accepts(conn.port)):
            return None
        error = FrameLimitExceeded(
            f"the bridge on port {conn.port} closed the connection right after receiving a frame "
            f"of {large.size} bytes, and still accepts new connections: the frame is most likely "
            "larger than the bridge's frame limit, so the command was not run; send less data "
            "per command",
            large.size,
            large.request_id,
        )
        return error

    def _port_accepts(self, port: int) -> bool:
        try:
            with socket.create_connection((self.target.host, port), timeout=1.0):
                return True
        except OSError:
            return False

    def _reconnect(self) -> Optional[_Connection]:
        delay = 0.05
        while True:
            if self._closed_event.is_set():
                return None
            try:
                conn = self._open()
            except QuorvaneError as e:
                with self._lock:
                    self._last_error = e
                log.debug("reconnect failed: %s", e)
            except OSError as e:
                with self._lock:
                    self._last_error = e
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


def _seconds_since_write(state: BridgeState, wall_time: float) -> Optional[float]:
    """How long ago the state file was written, if that was after `wall_time`."""
    stamp = state.updated_at()
    if stamp is None or stamp.timestamp() < wall_time:
        return None
    return max(0.0, time.time() - stamp.timestamp())


def _parse(payload: bytes) -> Any:
    try:
        return json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        return None
