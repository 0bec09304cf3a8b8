"""Explains, one sentence per finding, why a tool cannot talk to the bridge."""

from __future__ import annotations

import json
import socket
import time
from dataclasses import dataclass
from typing import List, Optional

from .discovery import RELOADING, BridgeState, Target
from .errors import NoStateFile, NotABridge, ProtocolError, StateFileUnreadable
from .protocol import PING, FrameSocket, encode_frame, hello_frames, same_path

PROBE_ID = "quorvane-doctor-probe"
# The probe is the project-root command, which the bridge answers itself: it never reaches the
# editor, and it is answered even while the editor reloads.
_PROBE_HEAD = (
    '{"type":"manage_editor","params":{"action":"get_project_root"},"request_id":"'
    + PROBE_ID
    + '","padding":"'
).encode()
_PROBE_TAIL = b'"}'


@dataclass(frozen=True)
class Finding:
    ok: bool
    code: str  # ok, no_state_file, unreadable_state, not_running, stale, unreachable, not_bridge,
    # wrong_project, no_pong, reloading, frame_limit, probe_ok, probe_failed
    sentence: str


def probe_payload(size: int) -> bytes:
    """A project-root command padded to exactly `size` bytes (or its minimum size)."""
    padding = max(0, size - len(_PROBE_HEAD) - len(_PROBE_TAIL))
    return _PROBE_HEAD + b"x" * padding + _PROBE_TAIL


def diagnose(
    target: Target, timeout: float = 5.0, probe_bytes: Optional[int] = None
) -> List[Finding]:
    findings: List[Finding] = []
    state: Optional[BridgeState] = None
    if target.state_file is not None:
        try:
            state = target.read_state(settle=1.0)
        except NoStateFile as e:
            if target.port is None:
                return [Finding(False, "no_state_file", _sentence(e))]
        except StateFileUnreadable as e:
            if target.port is None:
                return [Finding(False, "unreadable_state", _sentence(e))]
    if target.port is None:
        assert state is not None
        if not state.running:
            when = f" at {state.last_updated}" if state.last_updated else ""
            return [
                Finding(
                    False,
                    "not_running",
                    f"The bridge is not running: the state file {state.path} says it stopped"
                    f"{when} with the reason {state.reason!r}.",
                )
            ]
        port = state.port
    else:
        port = target.port
    from_state = target.port is None
    host = target.host

    try:
        sock = socket.create_connection((host, port), timeout=timeout)
    except ConnectionRefusedError:
        if from_state:
            assert state is not None
            return [
                Finding(
                    False,
                    "stale",
                    f"The state file {state.path} says the bridge is {state.status} on port "
                    f"{port} (written {state.last_updated}), but nothing accepts connections "
                    "there: the file is stale, left behind by an editor that crashed or was "
                    "killed, so start the editor again.",
                )
            ]
        return [
            Finding(False, "unreachable", f"Nothing accepts connections on port {port} of {host}.")
        ]
    except OSError as e:
        return [
            Finding(
                False,
                "unreachable",
                f"Port {port} of {host} cannot be reached: {e.strerror or e}.",
            )
        ]

    with sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frames = FrameSocket(sock)
        try:
            greeting = frames.read_greeting()
        except NotABridge as e:
            stale = " and the state file is stale" if from_state else ""
            return [
                Finding(
                    False,
                    "not_bridge",
                    f"Port {port} is held by another program{stale}: {e}.",
                )
            ]
        except OSError as e:
            return [Finding(False, "unreachable", f"The connection to port {port} broke: {e}.")]

        expected = target.expected_root(state)
        actual = greeting.project_root
        if expected is not None and (actual is None or not same_path(actual, expected)):
            return [
                Finding(
                    False,
                    "wrong_project",
                    f"The bridge on port {port} serves the project {actual or '(not announced)'}, "
                    f"not {expected}: another editor holds that port"
                    + (", so this project's state file is stale." if from_state else "."),
                )
            ]

        start = time.monotonic()
        try:
            sock.sendall(hello_frames("quorvane-doctor", None) + encode_frame(PING))
            if not _await_reply(frames, lambda v: v == {"success": True, "message": "pong"}):
                return [
                    Finding(
                        False,
                        "no_pong",
                        f"The bridge on port {port} greeted but closed the connection instead "
                        "of answering a ping.",
                    )
                ]
        except socket.timeout:
            return [
                Finding(
                    False,
                    "no_pong",
                    f"The bridge on port {port} greeted but did not answer a ping within "
                    f"{timeout:g} s: it is overloaded or stuck.",
                )
            ]
        except (OSError, ProtocolError) as e:
            return [Finding(False, "no_pong", f"The connection to port {port} broke: {e}.")]
        round_trip = (time.monotonic() - start) * 1000.0

        if state is not None and state.running and state.status == RELOADING:
            age = state.age_seconds()
            since = f" since {state.last_updated}" + (
                f" ({age:.0f} s ago)" if age is not None else ""
            )
            findings.append(
                Finding(
                    False,
                    "reloading",
                    f"The editor is reloading scripts{since}: the bridge on port {port} answers "
                    "pings, but commands wait until the reload is over.",
                )
            )

        if probe_bytes is not None:
            findings.append(_probe(sock, frames, port, probe_bytes, timeout))

    if all(f.ok for f in findings):
        root = f" serves {actual} and" if actual else ""
        findings.append(
            Finding(
                True,
                "ok",
                f"All is well: the bridge on port {port}{root} answers pings in "
                f"{round_trip:.1f} ms (server version {greeting.server_version}).",
            )
        )
    return findings


def _probe(
    sock: socket.socket, frames: FrameSocket, port: int, size: int, timeout: float
) -> Finding:
    payload = probe_payload(size)
    breach = Finding(
        False,
        "frame_limit",
        f"The bridge on port {port} closed the connection after a frame of {len(payload)} bytes "
        "without answering: that is above its frame limit, so tools must send smaller frames "
        "(or the editor must start the bridge with a larger limit).",
    )
    # Large frames take a while to copy on a loaded machine; the time-out covers the reply.
    sock.settimeout(max(timeout, len(payload) / 20e6))
    try:
        sock.sendall(encode_frame(payload))
    except (BrokenPipeError, ConnectionResetError):
        return breach
    except OSError as e:
        return Finding(False, "probe_failed", f"Sending the {len(payload)}-byte probe failed: {e}.")
    try:
        if _await_reply(frames, lambda v: isinstance(v, dict) and v.get("request_id") == PROBE_ID):
            return Finding(True, "probe_ok", f"A frame of {len(payload)} bytes is accepted.")
        return breach
    except (ConnectionResetError, ProtocolError):
        return breach
    except socket.timeout:
        return Finding(
            False,
            "probe_failed",
            f"The bridge on port {port} neither answered nor refused the {len(payload)}-byte "
            f"probe within {timeout:g} s.",
        )


def _await_reply(frames: FrameSocket, matches) -> bool:
    """Reads frames until one matches (True) or the bridge closes the connection (False)."""
    while True:
        payload = frames.read_frame()
        if payload is None:
            return False
        try:
            value = json.loads(payload.decode("utf-8"))
        except ValueError:
            continue
        if matches(value):
            return True


def _sentence(error: Exception) -> str:
    text = str(error)
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")
