"""Exceptions raised by the Quorvane client.

Everything the client raises on purpose derives from QuorvaneError, so a tool can catch one class
and print the message: every message is a complete sentence that says what went wrong and, where
possible, what to do about it.
"""

from __future__ import annotations

from typing import Optional


class QuorvaneError(Exception):
    """Base class of every error the client raises on purpose."""


# --- finding the bridge -------------------------------------------------------------------------


class DiscoveryError(QuorvaneError):
    """The state file did not lead to a usable port."""


class NoStateFile(DiscoveryError):
    """No state file exists: the bridge was never started for this project."""

    def __init__(self, path: str):
        super().__init__(
            f"no state file at {path}: the bridge has never been started for this project "
            "(is the editor open with the plug-in loaded?)"
        )
        self.path = path


class NoProjectFolder(NoStateFile):
    """The project folder the tool names does not exist, so neither does its state file."""

    def __init__(self, path: str, project: str, detail: str = "does not exist"):
        DiscoveryError.__init__(
            self, f"the project folder {project} {detail}, so there is no state file to read"
        )
        self.path = path
        self.project = project


class StateFileUnreadable(DiscoveryError):
    """The state file stayed empty or was not a bridge state document."""

    def __init__(self, path: str, detail: str):
        super().__init__(f"cannot read the state file {path}: {detail}")
        self.path = path
        self.detail = detail


class BridgeNotRunning(DiscoveryError):
    """The state file says the bridge is stopped."""

    def __init__(self, path: str, reason: str, last_updated: str):
        super().__init__(
            f"the bridge is not running: the state file {path} records the stop reason "
            f"{reason!r} at {last_updated or 'an unknown time'}"
        )
        self.path = path
        self.reason = reason
        self.last_updated = last_updated


# --- connecting ---------------------------------------------------------------------------------


class ConnectError(QuorvaneError):
    """A connection to the bridge could not be set up."""


class NotLoopback(ConnectError, ValueError):
    """The client talks to loopback addresses only."""

    def __init__(self, host: str):
        super().__init__(
            f"refusing to connect to {host!r}: the bridge only serves local tools, use an "
            "address of 127.0.0.0/8 (such as 127.0.0.1) or ::1"
        )
        self.host = host


class BridgeUnreachable(ConnectError):
    """Nothing accepted a TCP connection on the port."""

    def __init__(self, message: str, host: str, port: int, stale: bool = False):
        super().__init__(message)
        self.host = host
        self.port = port
        # True when a state file claimed the bridge was running on this port.
        self.stale = stale


class NotABridge(ConnectError):
    """Something answered on the port, but not with this bridge's greeting."""

    def __init__(self, message: str, received: bytes = b""):
        super().__init__(message)
        self.received = received


class NoGreeting(ConnectError):
    """The port accepted the connection but sent no greeting in time."""

    def __init__(self, port: int, seconds: Optional[float]):
        within = f" within {seconds:g} s" if seconds else ""
        super().__init__(
            f"port {port} accepted the connection but sent no greeting{within}: the editor may "
            "be frozen or paused (for example stopped in a debugger), or another program holds "
            "the port"
        )
        self.port = port
        self.seconds = seconds


class WrongProject(ConnectError):
    """The bridge on the port serves a different project than the one the tool expects."""

    def __init__(self, port: int, expected: str, actual: str):
        super().__init__(
            f"the bridge on port {port} serves the project {actual or '(unknown)'}, "
            f"not {expected}; refusing to talk to the wrong editor"
        )
        self.port = port
        self.expected = expected
        self.actual = actual


# --- talking ------------------------------------------------------------------------------------


class ProtocolError(QuorvaneError):
    """The bridge sent something that breaks the wire protocol."""


class FrameTooLarge(QuorvaneError, ValueError):
    """The client refused to send a frame above the limit it was told about."""

    def __init__(self, size: int, limit: int):
        super().__init__(
            f"the command is {size} bytes, more than the bridge's frame limit of {limit} bytes; "
            "it was not sent"
        )
        self.size = size
        self.limit = limit


class ConnectionLost(QuorvaneError):
    """The connection to the bridge ended."""


class CommandInterrupted(ConnectionLost):
    """The connection ended while a command was in flight; it may or may not have run."""


class FrameLimitExceeded(ConnectionLost):
    """The bridge closed the connection right after a large frame: most likely over its limit."""

    def __init__(self, message: str, size: int, request_id: str = ""):
        super().__init__(message)
        self.size = size
        self.request_id = request_id


class QuorvaneTimeout(QuorvaneError, TimeoutError):
    """A wait ran out of time."""


class CommandFailed(QuorvaneError):
    """The editor answered a command with "success": false."""

    def __init__(self, command_type: str, response: dict, message: Optional[str] = None):
        super().__init__(message or f"command {command_type!r} failed: {error_text(response)}")
        self.response = response


def error_text(response: dict) -> str:
    return str(response.get("error") or response.get("message") or "no error text")


class CommandListUnavailable(CommandFailed):
    """The editor answered list_commands with a failure: its scripts do not list commands."""

    def __init__(self, response: dict):
        super().__init__(
            "list_commands",
            response,
            "the editor does not list its commands: it answered list_commands with "
            f"{error_text(response)!r} (its scripts may be older than command discovery)",
        )


class ClientClosed(QuorvaneError):
    """The client was closed while the call was waiting, or before it was made."""
