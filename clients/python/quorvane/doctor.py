"""Explains, one sentence per finding, why a tool cannot talk to the bridge."""

from __future__ import annotations

import json
import socket
import time
from dataclasses import dataclass
from typing import Callable, List, Optional

from .checks import seconds
from .discovery import RELOADING, BridgeState, Target
from .errors import (
    CommandFailed,
    NoGreeting,
    NoProjectFolder,
    NoStateFile,
    NotABridge,
    ProtocolError,
    QuorvaneError,
    StateFileUnreadable,
)
from .protocol import (
    LIST_COMMANDS,
    PING,
    PONG,
    PROJECT_ROOT_COMMAND,
    FrameSocket,
    Greeting,
    decode_json,
    encode_frame,
    hello_frames,
    listed_commands,
    same_path,
    stale_state_file,
)

PROBE_ID = "quorvane-doctor-probe"
LIST_ID = "quorvane-doctor-commands"
# The probe is the project-root command, which the bridge answers itself: it never reaches the
# editor, and it is answered even while the editor reloads.
_PROBE_HEAD = json.dumps(dict(PROJECT_ROOT_COMMAND, request_id=PROBE_ID), separators=(",", ":"))
_PROBE_HEAD_BYTES = (_PROBE_HEAD[:-1] + ',"padding":"').encode()
_PROBE_TAIL = b'"}'


@dataclass(frozen=True)
class Finding:
    ok: bool
    code: str  # ok, no_project_folder, no_state_file, unreadable_state, not_running, stale,
    # unreachable, not_bridge, no_greeting, wrong_project, no_project_root, no_pong,
    # no_command_answer, reloading, frame_limit, probe_ok, probe_failed
    sentence: str


def probe_payload(size: int) -> bytes:
    """A project-root command padded to exactly `size` bytes (or its minimum size)."""
    padding = max(0, size - len(_PROBE_HEAD_BYTES) - len(_PROBE_TAIL))
    return _PROBE_HEAD_BYTES + b"x" * padding + _PROBE_TAIL


class _Verdict(Exception):
    """Ends the diagnosis early with the one finding that explains the problem."""

    def __init__(self, code: str, sentence: str):
        super().__init__(sentence)
        self.finding = Finding(False, code, sentence)


@dataclass
class _Visit:
    """What the diagnosis has learnt so far."""

    target: Target
    timeout: float
    state: Optional[BridgeState] = None
    port: int = 0

    @property
    def from_state(self) -> bool:
        return self.target.port is None


def diagnose(
    target: Target, timeout: float = 5.0, probe_bytes: Optional[int] = None
) -> List[Finding]:
    """Follows the road a tool takes (state file, port, greeting, project, ping, a command the
    editor answers, and with `probe_bytes` a frame of that size) and stops at the first thing
    that is wrong. A healthy bridge gives one finding with ok set (a reloading one included: it
    holds commands, it does not lose them), which also says how many commands the editor lists."""
    visit = _Visit(target, seconds(timeout, "timeout"))
    try:
        _read_state(visit)
        _choose_port(visit)
        with _connect(visit) as sock:
            frames = FrameSocket(sock)
            greeting = _greet(visit, frames)
            _check_project(visit, greeting)
            round_trip = _ping(visit, sock, frames)
            listing = _list_commands(visit, sock, frames)
            probe = _probe(visit, sock, frames, probe_bytes) if probe_bytes is not None else None
    except _Verdict as verdict:
        return [verdict.finding]
    findings = [] if probe is None else [probe]
    if probe is not None and not probe.ok:
        return findings
    return findings + [_health(visit, greeting, round_trip, listing)]


# --- the steps, in order; each raises _Verdict when it finds the problem ----------------------


def _read_state(visit: _Visit) -> None:
    if visit.target.state_file is None:
        return
    try:
        visit.state = visit.target.read_state(settle=1.0)
    except NoStateFile as e:
        if visit.from_state:
            code = "no_project_folder" if isinstance(e, NoProjectFolder) else "no_state_file"
            raise _Verdict(code, _sentence(e)) from None
    except StateFileUnreadable as e:
        if visit.from_state:
            raise _Verdict("unreadable_state", _sentence(e)) from None


def _choose_port(visit: _Visit) -> None:
    if not visit.from_state:
        assert visit.target.port is not None
        visit.port = visit.target.port
        return
    state = visit.state
    assert state is not None
    if not state.running:
        when = f" at {state.last_updated}" if state.last_updated else ""
        raise _Verdict(
            "not_running",
            f"The bridge is not running: the state file {state.path} says it stopped{when} "
            f"with the reason {state.reason!r}.",
        )
    visit.port = state.port


def _connect(visit: _Visit) -> socket.socket:
    host, port = visit.target.host, visit.port
    try:
        sock = socket.create_connection((host, port), timeout=visit.timeout)
    except ConnectionRefusedError:
        if visit.from_state:
            assert visit.state is not None
            raise _Verdict(
                "stale", _sentence(stale_state_file(visit.state)) + " Start the editor again."
            ) from None
        raise _Verdict(
            "unreachable", f"Nothing accepts connections on port {port} of {host}."
        ) from None
    except OSError as e:
        raise _Verdict(
            "unreachable", f"Port {port} of {host} cannot be reached: {e.strerror or e}."
        ) from None
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def _greet(visit: _Visit, frames: FrameSocket) -> Greeting:
    try:
        return frames.read_greeting()
    except NoGreeting as e:
        raise _Verdict("no_greeting", _sentence(e)) from None
    except NotABridge as e:
        stale = " and the state file is stale" if visit.from_state else ""
        raise _Verdict(
            "not_bridge", f"Port {visit.port} is held by another program{stale}: {e}."
        ) from None
    except OSError as e:
        raise _Verdict(
            "unreachable", f"The connection to port {visit.port} broke: {e}."
        ) from None


def _check_project(visit: _Visit, greeting: Greeting) -> None:
    expected = visit.target.expected_root(visit.state)
    actual = greeting.project_root
    if expected is None:
        return
    if actual is None:
        # Not a sign of another editor: this bridge was started with a data path that has no
        # parent folder, so it cannot say which project it serves.
        fresh = (
            "; the state file is current, and tools that are given the state file or the port "
            "instead of the project folder can use it"
            if visit.from_state and visit.state is not None and not visit.state.project_root
            else ""
        )
        raise _Verdict(
            "no_project_root",
            f"The bridge on port {visit.port} does not announce its project folder in its "
            f"greeting, so it cannot be checked to serve {expected}, and tools that check the "
            f"project refuse it{fresh}.",
        )
    if not same_path(actual, expected):
        raise _Verdict(
            "wrong_project",
            f"The bridge on port {visit.port} serves the project {actual}, not {expected}: "
            "another editor holds that port"
            + (", so this project's state file is stale." if visit.from_state else "."),
        )


def _ping(visit: _Visit, sock: socket.socket, frames: FrameSocket) -> float:
    """The round trip of a ping, in milliseconds."""
    port = visit.port
    start = time.monotonic()
    try:
        sock.sendall(hello_frames("quorvane-doctor", None) + encode_frame(PING))
        answered = _await_reply(frames, lambda value: value == PONG) is not None
    except socket.timeout:
        raise _Verdict(
            "no_pong",
            f"The bridge on port {port} greeted but did not answer a ping within "
            f"{visit.timeout:g} s: it is overloaded or stuck.",
        ) from None
    except (OSError, ProtocolError) as e:
        raise _Verdict("no_pong", f"The connection to port {port} broke: {e}.") from None
    if not answered:
        raise _Verdict(
            "no_pong",
            f"The bridge on port {port} greeted but closed the connection instead of answering "
            "a ping.",
        )
    return (time.monotonic() - start) * 1000.0


def _list_commands(visit: _Visit, sock: socket.socket, frames: FrameSocket) -> Optional[str]:
    """What the editor says of its commands, as a clause; None while it reloads, when commands
    are held rather than answered. The editor itself answers, so this is also the first time
    the diagnosis sees that it takes commands at all."""
    if _reloading(visit.state):
        return None
    port = visit.port
    command = dict(LIST_COMMANDS, request_id=LIST_ID)
    try:
        sock.sendall(encode_frame(json.dumps(command).encode()))
        answer = _await_reply(frames, _answer_to(LIST_ID))
    except socket.timeout:
        # A reload that began after the state file was read holds the command: not a fault.
        now = _state_now(visit)
        if _reloading(now):
            visit.state = now
            return None
        raise _Verdict(
            "no_command_answer",
            f"The bridge on port {port} answers pings, but the editor did not answer the command "
            f"list_commands within {visit.timeout:g} s: it is busy with a long command, or its "
            "scripts do not take commands from the bridge.",
        ) from None
    except (OSError, ProtocolError) as e:
        raise _Verdict("no_command_answer", f"The connection to port {port} broke: {e}.") from None
    if answer is None:
        raise _Verdict(
            "no_command_answer",
            f"The bridge on port {port} closed the connection instead of answering the command "
            "list_commands.",
        )
    try:
        count = len(listed_commands(answer))
    except CommandFailed as e:
        return f"the editor's list of commands did not come through ({e})"
    except QuorvaneError as e:
        return str(e)
    return f"the editor lists {count} command{'' if count == 1 else 's'}"


def _reloading(state: Optional[BridgeState]) -> bool:
    return state is not None and state.running and state.status == RELOADING


def _state_now(visit: _Visit) -> Optional[BridgeState]:
    try:
        return visit.target.read_state(settle=0.3)
    except QuorvaneError:
        return None


def _probe(visit: _Visit, sock: socket.socket, frames: FrameSocket, size: int) -> Finding:
    port = visit.port
    payload = probe_payload(size)
    breach = Finding(
        False,
        "frame_limit",
        f"The bridge on port {port} closed the connection after a frame of {len(payload)} bytes "
        "without answering: that is above its frame limit, so tools must send smaller frames "
        "(or the editor must start the bridge with a larger limit).",
    )
    # Large frames take a while to copy on a loaded machine; the time-out covers the reply.
    sock.settimeout(max(visit.timeout, len(payload) / 20e6))
    try:
        sock.sendall(encode_frame(payload))
    except (BrokenPipeError, ConnectionResetError):
        return breach
    except OSError as e:
        return Finding(False, "probe_failed", f"Sending the {len(payload)}-byte probe failed: {e}.")
    try:
        if _await_reply(frames, _answer_to(PROBE_ID)) is not None:
            return Finding(True, "probe_ok", f"A frame of {len(payload)} bytes is accepted.")
        return breach
    except (ConnectionResetError, ProtocolError):
        return breach
    except socket.timeout:
        return Finding(
            False,
            "probe_failed",
            f"The bridge on port {port} neither answered nor refused the {len(payload)}-byte "
            f"probe within {visit.timeout:g} s.",
        )


def _health(
    visit: _Visit, greeting: Greeting, round_trip: float, listing: Optional[str]
) -> Finding:
    """The closing finding of a bridge that answers: all is well, or it is reloading."""
    port = visit.port
    answers = f"answers pings in {round_trip:.1f} ms (server version {greeting.server_version})"
    state = visit.state
    if listing is None and state is not None:
        age = state.age_seconds()
        since = f" since {state.last_updated}" + (f" ({age:.0f} s ago)" if age is not None else "")
        return Finding(
            True,
            "reloading",
            f"The editor is reloading scripts{since}: the bridge on port {port} {answers}, and "
            "commands are held until the reload ends, then run.",
        )
    root = f" serves {greeting.project_root} and" if greeting.project_root else ""
    commands = f"; {listing}" if listing else ""
    return Finding(True, "ok", f"All is well: the bridge on port {port}{root} {answers}{commands}.")


def _await_reply(frames: FrameSocket, matches: Callable[[object], bool]) -> Optional[object]:
    """Reads frames until one matches (its JSON value) or the bridge closes the connection
    (None)."""
    while True:
        payload = frames.read_frame()
        if payload is None:
            return None
        value = decode_json(payload)
        if matches(value):
            return value


def _answer_to(request_id: str) -> Callable[[object], bool]:
    return lambda value: isinstance(value, dict) and value.get("request_id") == request_id


def _sentence(error: object) -> str:
    text = str(error)
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")
