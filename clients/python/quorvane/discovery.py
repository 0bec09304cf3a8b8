"""Finding the bridge: the state file it publishes and the target a tool points at."""

from __future__ import annotations

import datetime
import json
import os
import time
from dataclasses import dataclass, field
from typing import Any, Dict, Optional

from .checks import port_number
from .errors import BridgeNotRunning, NoProjectFolder, NoStateFile, StateFileUnreadable
from .protocol import loopback_host, project_root_from_data_path

STATE_FILE_NAME = "QuorvaneBridge.json"

READY = "ready"
RELOADING = "reloading"
STOPPED = "stopped"


def state_file_for_project(project: str) -> str:
    """Where the bridge of a project publishes its state."""
    return os.path.join(project, "Library", STATE_FILE_NAME)


@dataclass(frozen=True)
class BridgeState:
    """One reading of the state file."""

    path: str
    port: int  # -1 while the bridge is stopped
    project_path: str  # the data folder, PROJECT/Assets
    reloading: bool
    reason: str  # "ready", "reloading", or why the bridge stopped
    last_updated: str
    raw: Dict[str, Any] = field(default_factory=dict, compare=False, repr=False)

    @property
    def running(self) -> bool:
        return self.port > 0

    @property
    def status(self) -> str:
        """READY, RELOADING or STOPPED; a stopped bridge counts as stopped even mid-reload."""
        if not self.running:
            return STOPPED
        return RELOADING if self.reloading else READY

    @property
    def project_root(self) -> str:
        return project_root_from_data_path(self.project_path)

    def updated_at(self) -> Optional[datetime.datetime]:
        try:
            return datetime.datetime.strptime(self.last_updated, "%Y-%m-%dT%H:%M:%S.%fZ").replace(
                tzinfo=datetime.timezone.utc
            )
        except ValueError:
            return None

    def age_seconds(self) -> Optional[float]:
        stamp = self.updated_at()
        if stamp is None:
            return None
        return max(0.0, (datetime.datetime.now(datetime.timezone.utc) - stamp).total_seconds())

    def describe(self) -> str:
        since = f" since {self.last_updated}" if self.last_updated else ""
        if self.status == STOPPED:
            return f"stopped{since}, reason {self.reason!r}"
        if self.status == RELOADING:
            return f"reloading on port {self.port}{since}; commands are held until it finishes"
        return f"ready on port {self.port}{since}"


def read_state_file(path: str, settle: float = 1.0) -> BridgeState:
    """Reads the state file.

    The bridge truncates the file and then writes it in place, so a reader can catch it empty or
    half written; such readings are retried for up to `settle` seconds before giving up.
    """
    deadline = time.monotonic() + settle
    delay = 0.01
    while True:
        try:
            with open(path, "rb") as f:
                text = f.read()
        except (FileNotFoundError, NotADirectoryError):
            raise NoStateFile(path) from None
        except OSError as e:
            raise StateFileUnreadable(path, e.strerror or str(e)) from None
        try:
            return _parse_state(path, text)
        except StateFileUnreadable:
            if time.monotonic() >= deadline:
                raise
        time.sleep(delay)
        delay = min(delay * 2, 0.1)


def _parse_state(path: str, text: bytes) -> BridgeState:
    if not text.strip():
        raise StateFileUnreadable(path, "it is empty")
    try:
        doc = json.loads(text.decode("utf-8", errors="replace"))
    except ValueError as e:
        raise StateFileUnreadable(path, f"it is not complete JSON ({e})") from None
    if not isinstance(doc, dict):
        raise StateFileUnreadable(path, "it is not a JSON object")
    port = doc.get("unity_port")
    if not isinstance(port, int) or isinstance(port, bool):
        raise StateFileUnreadable(path, 'it has no integer "unity_port"')
    reloading = doc.get("reloading", False)
    return BridgeState(
        path=path,
        port=port,
        project_path=_text(doc.get("project_path")),
        reloading=reloading is True,
        reason=_text(doc.get("reason")),
        last_updated=_text(doc.get("last_updated")),
        raw=doc,
    )


def _text(value: Any) -> str:
    return value if isinstance(value, str) else ""


@dataclass(frozen=True)
class Target:
    """What a tool points at: a project, a state file, a port, or a port plus either."""

    host: str = "127.0.0.1"
    project: Optional[str] = None
    state_file: Optional[str] = None
    port: Optional[int] = None

    @classmethod
    def make(
        cls,
        project: Optional[str] = None,
        state_file: Optional[str] = None,
        port: Optional[int] = None,
        host: str = "127.0.0.1",
    ) -> "Target":
        host = loopback_host(host)
        if port is not None:
            port = port_number(port)
        if project is None and state_file is None and port is None:
            raise ValueError("give a project folder, a state file or a port")
        if project is not None:
            project = os.path.abspath(project)
            if state_file is None:
                state_file = state_file_for_project(project)
        if state_file is not None:
            state_file = os.path.abspath(state_file)
        return cls(host=host, project=project, state_file=state_file, port=port)

    def read_state(self, settle: float = 1.0) -> Optional[BridgeState]:
        if self.state_file is None:
            return None
        try:
            return read_state_file(self.state_file, settle)
        except NoStateFile:
            # A mistyped project folder is not a bridge that was never started. The check is
            # made only now, not when the target is made: a script may name a project that an
            # editor it starts is about to create.
            if self.project is not None and not os.path.isdir(self.project):
                detail = "is not a folder" if os.path.exists(self.project) else "does not exist"
                raise NoProjectFolder(self.state_file, self.project, detail) from None
            raise

    def resolve(self, settle: float = 1.0) -> "Resolved":
        """Picks the port to use now; raises when the state file rules out a connection."""
        state: Optional[BridgeState] = None
        if self.port is not None:
            # A fixed port wins; the state file, if any, is only consulted for reload waits.
            try:
                state = self.read_state(settle)
            except (NoStateFile, StateFileUnreadable):
                state = None
            return Resolved(self.port, state, self.expected_root(state))
        state = self.read_state(settle)
        assert state is not None
        if not state.running:
            raise BridgeNotRunning(state.path, state.reason, state.last_updated)
        return Resolved(state.port, state, self.expected_root(state))

    def expected_root(self, state: Optional[BridgeState]) -> Optional[str]:
        """The project the greeting must name: the given folder, else the state file's."""
        if self.project is not None:
            return self.project
        if state is not None and state.project_root:
            return state.project_root
        return None

    def describe(self) -> str:
        if self.port is not None:
            return f"port {self.port} on {self.host}"
        if self.project is not None:
            return f"the project {self.project}"
        return f"the state file {self.state_file}"


@dataclass(frozen=True)
class Resolved:
    port: int
    state: Optional[BridgeState]
    expected_root: Optional[str]
