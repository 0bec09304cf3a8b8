"""Runs the real host program around the real library for the tests.

QUORVANE_HOST and QUORVANE_LIBRARY name the two files (CTest sets them); without them the tests
use the newest build without sanitizers below the repository's build/ folder.
QUORVANE_HOST_LAUNCHER, when set, names a program that starts the host: it is run with the host's
path and arguments (scripts/wine-host.sh runs quorvane-host.exe under Wine).
"""

from __future__ import annotations

import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from typing import Callable, List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.dirname(HERE)
REPO_ROOT = os.path.dirname(os.path.dirname(PACKAGE_ROOT))
if PACKAGE_ROOT not in sys.path:
    sys.path.insert(0, PACKAGE_ROOT)

import quorvane  # noqa: E402

READY = re.compile(r"^quorvane-host: ready on port (\d+) \(state file (.*)\)$")
# Generous: the machine may be slow and loaded; these bound waits, they measure nothing.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 20.0


def _plain_builds() -> "List[tuple[str, str]]":
    """Build folders below build/ that hold both programs and use no sanitizer, newest first."""
    found = []
    for cache in glob.glob(os.path.join(REPO_ROOT, "build", "*", "CMakeCache.txt")):
        folder = os.path.dirname(cache)
        host = os.path.join(folder, "tools", "quorvane-host")
        library = os.path.join(folder, "src", "libQuorvane.so")
        with open(cache, errors="replace") as f:
            sanitized = re.search(r"^QRV_SANITIZE:STRING=.+$", f.read(), re.M)
        if not sanitized and os.path.exists(host) and os.path.exists(library):
            found.append((os.path.getmtime(host), host, library))
    return [(host, library) for _, host, library in sorted(found, reverse=True)]


def _programs() -> "tuple[Optional[str], Optional[str]]":
    host, library = os.environ.get("QUORVANE_HOST"), os.environ.get("QUORVANE_LIBRARY")
    if host and library:
        return host, library
    builds = _plain_builds()
    if not builds:
        return None, None
    found_host, found_library = builds[0]
    return host or found_host, library or found_library


HOST, LIBRARY = _programs()
LAUNCHER = os.environ.get("QUORVANE_HOST_LAUNCHER") or None
# The Windows host under Wine names every folder with the drive that Wine's prefix maps to /.
WINDOWS_HOST = bool(HOST and HOST.lower().endswith(".exe"))


def editor_path(path: str) -> str:
    """A folder of this machine as the host names it: itself, or Z:/... for the Windows host."""
    return "Z:" + path if WINDOWS_HOST else path


# How long the test clients wait for a greeting. Under Wine the bridge asks Wine's slow TCP
# table for each tool's owner before it greets, and every Wine program of the machine waits for the
# same Wine server, so a greeting can take seconds there.
GREETING_PATIENCE = 30.0 if WINDOWS_HOST else 5.0

# The stop reason that Host.stop(SIGTERM) leaves in the state file. Wine ends a Windows program at
# once on SIGTERM, so the launcher passes it on as Ctrl-C, and the host reports that.
SIGTERM_REASON = "host interrupted (SIGINT)" if WINDOWS_HOST else "host terminated (SIGTERM)"


class Host:
    """One quorvane-host process."""

    def __init__(
        self,
        project: str,
        state_file: Optional[str] = None,
        port: int = 0,
        max_frame_bytes: Optional[int] = None,
        extra: Optional[List[str]] = None,
    ):
        self.project = project
        self.state_file = state_file or quorvane.state_file_for_project(project)
        args = [LAUNCHER] if LAUNCHER else []
        args += [HOST, "--library", LIBRARY, "--port", str(port), "--project", project]
        args += ["--state-file", self.state_file]
        if max_frame_bytes is not None:
            args += ["--max-frame-bytes", str(max_frame_bytes)]
        self.args = args + list(extra or [])
        self.lines: List[str] = []
        self.port = 0
        self._cond = threading.Condition()
        self.process: Optional[subprocess.Popen] = None

    def start(self) -> "Host":
        self.process = subprocess.Popen(
            self.args,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        self._collector = threading.Thread(target=self._collect, daemon=True)
        self._collector.start()
        line = self.wait_for_line(READY, START_TIMEOUT)
        self.port = int(READY.match(line).group(1))
        return self

    def _collect(self) -> None:
        assert self.process is not None and self.process.stdout is not None
        for line in self.process.stdout:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for_line(self, pattern: "re.Pattern[str]", timeout: float) -> str:
        deadline = time.monotonic() + timeout
        seen = 0
        with self._cond:
            while True:
                for line in self.lines[seen:]:
                    if pattern.search(line):
                        return line
                seen = len(self.lines)
                exited = self.process is not None and self.process.poll() is not None
                remaining = deadline - time.monotonic()
                if remaining <= 0 or exited:
                    output = "\n".join(self.lines[-30:])
                    raise AssertionError(
                        f"host never printed {pattern.pattern!r}"
                        f"{' (it exited)' if exited else ''}; its output:\n{output}"
                    )
                self._cond.wait(min(remaining, 0.5))

    def running(self) -> bool:
        return self.process is not None and self.process.poll() is None

    def stop(self, sig: int = signal.SIGTERM) -> int:
        """Signals the host and waits for it; returns its exit status."""
        assert self.process is not None
        if self.running():
            self.process.send_signal(sig)
        try:
            return self.process.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(STOP_TIMEOUT)
            raise AssertionError("host did not stop in time; killed it")

    def kill(self) -> None:
        """SIGKILL: the host gets no chance to rewrite its state file."""
        if self.process is not None:
            if self.running():
                self.process.kill()
            self.process.wait(STOP_TIMEOUT)
            # A launcher's program dies a moment after the launcher, its sockets with it; its
            # output ends only when it is gone.
            self._collector.join(STOP_TIMEOUT)

    def cleanup(self) -> None:
        if self.process is not None:
            if self.running():
                self.process.kill()
            try:
                self.process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                pass
            if self.process.stdout is not None:
                self.process.stdout.close()


class FakeServer:
    """A loopback TCP server that is not the bridge: it sends `line` to every connection."""

    def __init__(self, line: bytes):
        self.line = line
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            with conn:
                try:
                    conn.sendall(self.line)
                    conn.settimeout(1.0)
                    conn.recv(1024)
                except OSError:
                    pass

    def close(self) -> None:
        self._stop.set()
        self._thread.join(5.0)
        self.sock.close()


class OlderBridge:
    """A loopback server that speaks the wire protocol like a bridge whose editor scripts know
    no command at all, as scripts older than command discovery answer list_commands: it greets,
    answers pings, and answers every command with a failure that carries its request id."""

    GREETING = b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n"

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self._stop = threading.Event()
        self._threads: List[threading.Thread] = []
        self._accepter = threading.Thread(target=self._accept, daemon=True)
        self._accepter.start()

    def _accept(self) -> None:
        while not self._stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                continue
            thread = threading.Thread(target=self._serve, args=(conn,), daemon=True)
            self._threads.append(thread)
            thread.start()

    def _serve(self, conn: socket.socket) -> None:
        with conn:
            conn.settimeout(0.2)
            try:
                conn.sendall(self.GREETING)
                buffer = b""
                while not self._stop.is_set():
                    try:
                        chunk = conn.recv(65536)
                    except socket.timeout:
                        continue
                    if not chunk:
                        return
                    buffer += chunk
                    while len(buffer) >= 8 and len(buffer) >= 8 + int.from_bytes(buffer[:8], "big"):
                        size = int.from_bytes(buffer[:8], "big")
                        payload, buffer = buffer[8 : 8 + size], buffer[8 + size :]
                        reply = self._reply(payload)
                        if reply is not None:
                            conn.sendall(len(reply).to_bytes(8, "big") + reply)
            except OSError:
                pass

    @staticmethod
    def _reply(payload: bytes) -> Optional[bytes]:
        if payload.strip() == b"ping":
            return b'{"success":true,"message":"pong"}'
        try:
            command = json.loads(payload)
        except ValueError:
            return None  # a hello
        if not isinstance(command, dict):
            return None
        answer = {"success": False, "error": f"unknown command type: {command.get('type')}"}
        if isinstance(command.get("request_id"), str):
            answer["request_id"] = command["request_id"]
        return json.dumps(answer).encode()

    def close(self) -> None:
        self._stop.set()
        self._accepter.join(5.0)
        for thread in self._threads:
            thread.join(5.0)
        self.sock.close()


class SilentPort:
    """A port whose connections the kernel completes but nobody accepts, like a frozen editor's:
    it never greets."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]

    def close(self) -> None:
        self.sock.close()


def write_state(project: str, port: int, reason: str = "ready", data_path: Optional[str] = None):
    """Writes the project's state file the way the bridge does; returns its path."""
    path = quorvane.state_file_for_project(project)
    with open(path, "w") as f:
        json.dump(
            {
                "unity_port": port,
                "project_path": os.path.join(project, "Assets") if data_path is None else data_path,
                "reloading": False,
                "reason": reason,
                "last_updated": "2025-03-04T05:06:07.005Z",
            },
            f,
            indent=2,
        )
    return path


class HostTestCase(unittest.TestCase):
    """Gives each test temporary projects, hosts and clients, all torn down after it."""

    def setUp(self) -> None:
        if not HOST or not LIBRARY or not os.path.exists(HOST) or not os.path.exists(LIBRARY):
            self.skipTest(
                "quorvane-host or libQuorvane.so not built (set QUORVANE_HOST, QUORVANE_LIBRARY)"
            )
        self.tmp = tempfile.mkdtemp(prefix="quorvane-py-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def make_project(self, name: str = "Project") -> str:
        project = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(project, "Assets"))
        os.makedirs(os.path.join(project, "Library"))
        return project

    def start_host(self, project: str, **options) -> Host:
        host = Host(project, **options)
        self.addCleanup(host.cleanup)
        return host.start()

    def client(self, project: Optional[str] = None, **options) -> quorvane.Client:
        options.setdefault("timeout", 20.0)
        options.setdefault("connect_timeout", GREETING_PATIENCE)
        client = quorvane.Client(project, **options)
        self.addCleanup(client.close)
        return client

    def fake_server(self, line: bytes) -> FakeServer:
        server = FakeServer(line)
        self.addCleanup(server.close)
        return server

    def older_bridge(self) -> OlderBridge:
        bridge = OlderBridge()
        self.addCleanup(bridge.close)
        return bridge

    def silent_port(self) -> SilentPort:
        silent = SilentPort()
        self.addCleanup(silent.close)
        return silent

    def wait_until(self, predicate: Callable[[], bool], what: str, timeout: float = 20.0) -> None:
        deadline = time.monotonic() + timeout
        delay = 0.01
        while not predicate():
            if time.monotonic() > deadline:
                self.fail(f"timed out waiting until {what}")
            time.sleep(delay)
            delay = min(delay * 2, 0.1)

    def wait_for_state(
        self, state_file: str, status: str, timeout: float = 20.0
    ) -> quorvane.BridgeState:
        found: List[quorvane.BridgeState] = []

        def check() -> bool:
            try:
                state = quorvane.read_state_file(state_file)
            except quorvane.QuorvaneError:
                return False
            found[:] = [state]
            return state.status == status

        self.wait_until(check, f"the state file says {status}", timeout)
        return found[0]
