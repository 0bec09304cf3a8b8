"""The bridge's wire format: the greeting line, length-prefixed frames, the hello payloads, the
two commands the bridge answers itself (ping and the project root), and the sentences that
explain what a connection attempt found."""

from __future__ import annotations

import ipaddress
import json
import os
import re
import socket
import struct
import urllib.parse
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Optional

from .errors import (
    CommandFailed,
    CommandListUnavailable,
    NoGreeting,
    NotABridge,
    NotLoopback,
    ProtocolError,
)

if TYPE_CHECKING:
    from .discovery import BridgeState

GREETING_START = b"WELCOME UNITY-TCP"
# A greeting carries at most a percent-encoded path, so anything much longer is not a greeting.
MAX_GREETING_BYTES = 64 * 1024
HEADER = struct.Struct(">Q")

# The frame limits of include/quorvane/quorvane.h (QRV_MIN_FRAME_BYTES, QRV_DEFAULT_FRAME_BYTES):
# the bridge never accepts a limit below the first, so frames up to that size always get through,
# and editors that have no reason to choose start it with the second.
MIN_FRAME_BYTES = 1024
DEFAULT_FRAME_BYTES = 64 * 1024 * 1024
# What the client accepts from the bridge: far above any limit an editor is likely to choose.
DEFAULT_MAX_INCOMING = 1 << 30

# The bridge answers these two itself, also while the editor reloads: a ping with PONG (which
# carries no request id), and the project-root command with the folder above the data folder.
PING = b"ping"
PONG = {"success": True, "message": "pong"}
PROJECT_ROOT_COMMAND = {"type": "manage_editor", "params": {"action": "get_project_root"}}

# The editor's scripts answer this one, with {"commands": [{"name", "description", "params",
# "result"?}, ...]} as the data; scripts older than it answer with a failure.
LIST_COMMANDS = {"type": "list_commands"}
# What the bridge answers instead of a response that the request id would take past its frame
# limit: not a sign that the editor lacks the command.
_OVER_FRAME_LIMIT = re.compile(r"^response of \d+ bytes exceeds the frame limit of \d+ bytes$")


def encode_json(value: Any) -> bytes:
    """Compact UTF-8 JSON for a frame; ValueError when the value has no JSON form.

    NaN and the infinities are refused: the bridge cannot read them, so it could not route the
    answer back and the command would simply never be answered."""
    try:
        text = json.dumps(value, ensure_ascii=False, separators=(",", ":"), allow_nan=False)
        return text.encode("utf-8")
    except ValueError as e:
        if "Out of range float" in str(e):
            raise ValueError(
                "the command contains NaN or Infinity, which JSON has no numbers for; it was "
                "not sent"
            ) from None
        raise ValueError(f"the command cannot be written as JSON: {e}") from None
    except TypeError as e:
        raise ValueError(f"the command cannot be written as JSON: {e}") from None


def decode_json(payload: bytes) -> Any:
    """The JSON value of a frame, or None when the frame is not JSON."""
    try:
        return json.loads(payload.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        return None


def project_root_of(answer: Any) -> Optional[str]:
    """The folder in the bridge's answer to PROJECT_ROOT_COMMAND, or None when it has none."""
    try:
        root = answer["data"]["data"]["projectRoot"]
    except (KeyError, TypeError):
        return None
    return root if isinstance(root, str) else None


def listed_commands(answer: Any) -> "list[dict[str, Any]]":
    """The commands in the editor's answer to LIST_COMMANDS. Raises CommandListUnavailable when
    the editor does not know the command, CommandFailed when the list could not be delivered,
    and ProtocolError when the answer holds no list of named commands."""
    if not isinstance(answer, dict):
        raise ProtocolError(f"the answer to list_commands is not a JSON object: {_brief(answer)}")
    if answer.get("success") is False:
        if isinstance(answer.get("error"), str) and _OVER_FRAME_LIMIT.match(answer["error"]):
            raise CommandFailed("list_commands", answer)
        raise CommandListUnavailable(answer)
    data = answer.get("data")
    commands = data.get("commands") if isinstance(data, dict) else None
    if not isinstance(commands, list) or not all(
        isinstance(entry, dict) and isinstance(entry.get("name"), str) for entry in commands
    ):
        raise ProtocolError(
            "the answer to list_commands has no list of named commands in data.commands: "
            f"{_brief(answer)}"
        )
    return commands


def _brief(value: Any, limit: int = 200) -> str:
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def stale_state_file(state: "BridgeState") -> str:
    """Why nothing answers on the port the state file names, as a clause without a full stop."""
    return (
        f"the state file {state.path} says the bridge is {state.status} on port {state.port} "
        f"(written {state.last_updated}), but nothing accepts connections there: the file is "
        "stale, probably left behind by an editor that crashed or was killed"
    )


@dataclass(frozen=True)
class Greeting:
    """The first line the bridge sends on every connection."""

    line: str
    server_version: int
    # The project folder, percent-decoded; None when the bridge did not announce one.
    project_root: Optional[str]


def loopback_host(host: str) -> str:
    """Returns the host when it is a loopback address this client may use, else raises.

    Every address of 127.0.0.0/8 and ::1 is loopback (also in the IPv4-mapped form, which a
    dual-stack socket uses for IPv4), which is what the bridge serves. Names such as "localhost"
    are refused: what they resolve to is not ours to vouch for."""
    if not isinstance(host, str):
        raise NotLoopback(repr(host))
    bare = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        address = ipaddress.ip_address(bare)
    except ValueError:
        raise NotLoopback(host) from None
    if isinstance(address, ipaddress.IPv6Address):
        v4 = address.ipv4_mapped
        # A zone ("::1%lo") names the interface, not another address.
        unzoned = ipaddress.IPv6Address(int(address))
    else:
        v4, unzoned = address, None
    loopback = v4 in _LOOPBACK_V4 if v4 is not None else unzoned == _LOOPBACK_V6
    if not loopback:
        raise NotLoopback(host)
    return str(address)


_LOOPBACK_V4 = ipaddress.IPv4Network("127.0.0.0/8")
_LOOPBACK_V6 = ipaddress.IPv6Address("::1")


def encode_frame(payload: bytes) -> bytes:
    if not payload:
        raise ValueError("a frame needs at least one payload byte")
    return HEADER.pack(len(payload)) + payload


def hello_frames(platform: str, client_version: Optional[int]) -> bytes:
    frames = encode_frame(f"PLATFORM={platform}".encode("utf-8"))
    if client_version is not None:
        frames += encode_frame(f"CLIENT_VERSION={client_version}".encode("ascii"))
    return frames


def parse_greeting(raw: bytes) -> Greeting:
    """Parses the greeting line (without its line feed) or raises NotABridge."""
    text = raw.decode("utf-8", errors="replace")
    tokens = text.split(" ")
    if len(tokens) < 4 or tokens[0] != "WELCOME" or tokens[1] != "UNITY-TCP":
        raise NotABridge(f"the greeting {_shorten(raw)} is not this bridge's greeting", raw)
    if "FRAMING=1" not in tokens:
        raise NotABridge(f"the greeting {_shorten(raw)} does not announce framed traffic", raw)
    version = 0
    root: Optional[str] = None
    for token in tokens[2:]:
        key, _, value = token.partition("=")
        if key == "SERVER_VERSION":
            try:
                version = int(value)
            except ValueError:
                raise NotABridge(f"the greeting {_shorten(raw)} has a bad server version", raw)
        elif key == "PROJECT_ROOT":
            # The root is percent-encoded bytes; a root that is not UTF-8 keeps its bytes as
            # surrogates, the way the file system functions hand them out.
            root = os.fsdecode(urllib.parse.unquote_to_bytes(value))
    return Greeting(line=text, server_version=version, project_root=root)


def project_root_from_data_path(data_path: str) -> str:
    """The folder above the data folder, the way the bridge derives the root it announces."""
    path = data_path.replace("\\", "/").rstrip("/")
    cut = path.rfind("/")
    if cut < 0:
        return ""
    if cut == 0:
        return "/"
    return path[:cut]


_DRIVE_PATH = re.compile(r"^([A-Za-z]):[\\/](.*)$", re.S)


def local_path(path: str) -> str:
    """The folder name as this system sees it. On Windows and for POSIX names it is the name
    itself. A Windows name with a drive (C:/Game, C:\\Game) on a POSIX system comes from an
    editor running under Wine, whose drives are links in its prefix ($WINEPREFIX, else ~/.wine):
    the name is followed through that link; without one it stays as it is."""
    match = _DRIVE_PATH.match(path) if os.name == "posix" else None
    if match is None:
        return path
    prefix = os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")
    drive = os.path.join(prefix, "dosdevices", match.group(1).lower() + ":")
    if not os.path.isdir(drive):
        return path
    rest = match.group(2).replace("\\", "/")
    return os.path.join(drive, rest) if rest else drive


def same_path(a: str, b: str) -> bool:
    """Whether two folder names denote the same folder once links and dots are resolved (and
    the drive of an editor under Wine, see local_path)."""
    return os.path.normcase(os.path.realpath(local_path(a))) == os.path.normcase(
        os.path.realpath(local_path(b))
    )


def _shorten(raw: bytes, limit: int = 60) -> str:
    text = raw[:limit].decode("utf-8", errors="replace")
    return repr(text + ("..." if len(raw) > limit else ""))


class FrameSocket:
    """A connected socket that reads the greeting once and then whole frames."""

    def __init__(self, sock: socket.socket, max_incoming: int = DEFAULT_MAX_INCOMING):
        self.sock = sock
        self.max_incoming = max_incoming
        self._buffer = bytearray()

    def read_greeting(self) -> Greeting:
        """Reads the first line; the socket's time-out bounds the wait."""
        while True:
            end = self._buffer.find(b"\n")
            if end >= 0:
                line = bytes(self._buffer[:end])
                del self._buffer[: end + 1]
                return parse_greeting(line)
            head = bytes(self._buffer[: len(GREETING_START)])
            if not GREETING_START.startswith(head):
                raise NotABridge(
                    f"it answered {_shorten(bytes(self._buffer))} instead of this bridge's "
                    "greeting",
                    bytes(self._buffer),
                )
            if len(self._buffer) > MAX_GREETING_BYTES:
                raise NotABridge("it sent an over-long first line instead of a greeting")
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                raise NoGreeting(self.sock.getpeername()[1], self.sock.gettimeout()) from None
            if not chunk:
                raise NotABridge(
                    "it closed the connection without sending a greeting"
                    + (f" (it sent {_shorten(bytes(self._buffer))})" if self._buffer else ""),
                    bytes(self._buffer),
                )
            self._buffer += chunk

    def read_frame(self) -> Optional[bytes]:
        """One payload, or None when the peer closed the connection between frames."""
        header = self._read_exact(HEADER.size, allow_eof=True)
        if header is None:
            return None
        (length,) = HEADER.unpack(header)
        if length == 0 or length > self.max_incoming:
            raise ProtocolError(f"the bridge sent a frame header announcing {length} bytes")
        payload = self._read_exact(length, allow_eof=False)
        assert payload is not None
        return payload

    def _read_exact(self, count: int, allow_eof: bool) -> Optional[bytes]:
        while len(self._buffer) < count:
            chunk = self.sock.recv(max(65536, min(count - len(self._buffer), 1 << 22)))
            if not chunk:
                if allow_eof and not self._buffer:
                    return None
                raise ProtocolError("the bridge closed the connection in the middle of a frame")
            self._buffer += chunk
        data = bytes(self._buffer[:count])
        del self._buffer[:count]
        return data
