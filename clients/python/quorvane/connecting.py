"""Opening a connection to the bridge, and explaining why one could not be opened or was lost."""

from __future__ import annotations

import socket
import struct
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional

from .connection import Connection
from .discovery import Resolved, Target
from .errors import (
    BridgeUnreachable,
    ConnectError,
    FrameLimitExceeded,
    NotABridge,
    ProtocolError,
    WrongProject,
)
from .protocol import (
    DEFAULT_MAX_INCOMING,
    PING,
    PONG,
    FrameSocket,
    decode_json,
    encode_frame,
    hello_frames,
    same_path,
    stale_state_file,
)

# A connection that ends this soon after a large frame went out was most likely ended because of
# that frame: the bridge drops a connection as soon as it reads a header above its limit.
FRAME_LIMIT_WINDOW = 3.0


@dataclass(frozen=True)
class ConnectOptions:
    connect_timeout: float
    send_timeout: float
    platform: str
    broadcasts: bool
    check_project: bool


def open_connection(
    target: Target, options: ConnectOptions, unsolicited: Callable[[Any], None]
) -> Connection:
    """Finds the port, connects, checks the greeting and says hello. Frames that arrive before
    the handshake is over (broadcasts) go to `unsolicited`. Raises a DiscoveryError or
    ConnectError that says why no connection was made."""
    resolved = target.resolve()
    host, port = target.host, resolved.port
    try:
        sock = socket.create_connection((host, port), timeout=options.connect_timeout)
    except ConnectionRefusedError:
        raise _refused(target, resolved) from None
    except socket.timeout:
        raise BridgeUnreachable(
            f"port {port} on {host} did not accept a connection within "
            f"{options.connect_timeout:g} s",
            host,
            port,
        ) from None
    except OSError as e:
        raise BridgeUnreachable(
            f"cannot connect to port {port} on {host}: {e.strerror or e}", host, port
        ) from None
    try:
        return _handshake(sock, target, resolved, options, unsolicited)
    except BaseException:
        try:
            sock.close()
        except OSError:
            pass
        raise


def _refused(target: Target, resolved: Resolved) -> BridgeUnreachable:
    host, port, state = target.host, resolved.port, resolved.state
    if state is not None and state.running and state.port == port:
        return BridgeUnreachable(stale_state_file(state), host, port, stale=True)
    return BridgeUnreachable(f"nothing accepts connections on port {port} on {host}", host, port)


def _handshake(
    sock: socket.socket,
    target: Target,
    resolved: Resolved,
    options: ConnectOptions,
    unsolicited: Callable[[Any], None],
) -> Connection:
    port = resolved.port
    sock.settimeout(options.connect_timeout)
    # Without this a ping sent right after a command waits for the bridge's delayed ACK.
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    frames = FrameSocket(sock, DEFAULT_MAX_INCOMING)
    try:
        greeting = frames.read_greeting()
    except NotABridge as e:
        hint = " (the state file may be stale)" if resolved.state is not None else ""
        raise NotABridge(
            f"port {port} on {target.host} is not this bridge: {e}; another program is "
            f"using the port{hint}",
            e.received,
        ) from None
    except OSError as e:
        raise BridgeUnreachable(
            f"the connection to port {port} broke before the greeting: {e.strerror or e}",
            target.host,
            port,
        ) from None
    expected = resolved.expected_root
    if options.check_project and expected is not None:
        if greeting.project_root is None or not same_path(greeting.project_root, expected):
            raise WrongProject(port, expected, greeting.project_root or "")
    try:
        sock.sendall(hello_frames(options.platform, 2 if options.broadcasts else None))
        if options.broadcasts:
            # The bridge handles frames in order, so once the pong is back it has taken the
            # version hello in and no broadcast sent from now on can be missed.
            sock.sendall(encode_frame(PING))
            while True:
                payload = frames.read_frame()
                if payload is None:
                    raise ConnectError(f"the bridge on port {port} closed the new connection")
                value = decode_json(payload)
                if value == PONG:
                    break
                unsolicited(value if value is not None else payload)
    except ProtocolError as e:
        raise ConnectError(f"the handshake with port {port} failed: {e}") from None
    except socket.timeout:
        raise ConnectError(
            f"the bridge on port {port} did not answer the handshake within "
            f"{options.connect_timeout:g} s"
        ) from None
    except OSError as e:
        raise ConnectError(f"the handshake with port {port} failed: {e.strerror or e}") from None
    sock.settimeout(None)
    # A send that makes no progress at all for this long fails instead of hanging the caller.
    seconds = int(options.send_timeout)
    micros = int((options.send_timeout - seconds) * 1e6)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDTIMEO, struct.pack("ll", seconds, micros))
    return Connection(sock, frames, greeting, port)


def frame_limit_breach(conn: Connection, host: str) -> Optional[FrameLimitExceeded]:
    """Whether a lost connection was most likely ended by a frame over the bridge's limit: a
    large frame went out just before, is unanswered, and the port still accepts connections."""
    large = conn.large
    if large is None:
        return None
    recent = large.done_at is None or time.monotonic() - large.done_at <= FRAME_LIMIT_WINDOW
    if not (conn.is_pending(large.request_id) and recent and port_accepts(host, conn.port)):
        return None
    return FrameLimitExceeded(
        f"the bridge on port {conn.port} closed the connection right after receiving a frame "
        f"of {large.size} bytes, and still accepts new connections: the frame is most likely "
        "larger than the bridge's frame limit, so the command was not run; send less data "
        "per command",
        large.size,
        large.request_id,
    )


def port_accepts(host: str, port: int, timeout: float = 1.0) -> bool:
    """Whether anything accepts a TCP connection on the port (which is closed at once)."""
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False
