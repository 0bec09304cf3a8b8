"""Finding the bridge: the state file in each state, the greeting, and refusing wrong targets."""

import json
import os
import signal
import socket
import threading
import time
import unittest
import unittest.mock
import urllib.parse

from support import HostTestCase, SIGTERM_REASON, editor_path, quorvane, write_state
from quorvane.protocol import parse_greeting


class GreetingTest(unittest.TestCase):
    def test_greetings(self):
        cases = [
            (b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3", 3, None),
            (b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=%2F", 3, "/"),
            (
                b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3"
                b" PROJECT_ROOT=C%3A%2FWork%2FMy%20Game",
                3,
                "C:/Work/My Game",
            ),
            (
                b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT=%2Fdata%2FB%C3%BChne",
                3,
                "/data/B\u00fchne",
            ),
        ]
        for line, version, root in cases:
            with self.subTest(line=line):
                greeting = parse_greeting(line)
                self.assertEqual(greeting.server_version, version)
                self.assertEqual(greeting.project_root, root)

    def test_other_lines_are_not_a_bridge(self):
        for line in [
            b"SSH-2.0-OpenSSH_9.2",
            b"WELCOME UNITY-TCP 1 SERVER_VERSION=3",
            b"",
            b"HTTP/1.1 400",
        ]:
            with self.subTest(line=line):
                with self.assertRaises(quorvane.NotABridge):
                    parse_greeting(line)


class WineDriveTest(HostTestCase):
    """An editor under Wine names its folders with Wine's drives (Z:/home/me/Game); a tool on the
    same machine's POSIX side finds them through the drive links of the Wine prefix."""

    def setUp(self):
        super().setUp()
        self.prefix = os.path.join(self.tmp, "prefix")
        os.makedirs(os.path.join(self.prefix, "dosdevices"))
        os.symlink("/", os.path.join(self.prefix, "dosdevices", "z:"))
        os.symlink(self.tmp, os.path.join(self.prefix, "dosdevices", "d:"))
        environment = unittest.mock.patch.dict(os.environ, {"WINEPREFIX": self.prefix})
        environment.start()
        self.addCleanup(environment.stop)

    def test_drive_names_denote_the_folder_the_drive_links_to(self):
        project = self.make_project("My Game")
        cases = [
            ("Z:" + project, True),
            ("z:" + project.replace("/", "\\"), True),
            ("D:/My Game", True),
            ("D:\\My Game\\", True),
            ("D:/", False),
            ("D:/Other", False),
            ("C:" + project, False),  # no such drive in the prefix
            ("Z:" + project + "/Assets/..", True),
        ]
        for name, same in cases:
            with self.subTest(name=name):
                self.assertEqual(quorvane.protocol.same_path(name, project), same)
        self.assertTrue(quorvane.protocol.same_path("D:/", self.tmp))

    def test_without_a_prefix_variable_the_users_own_prefix_is_asked(self):
        home = os.path.join(self.tmp, "home")
        os.makedirs(os.path.join(home, ".wine", "dosdevices"))
        os.symlink(self.tmp, os.path.join(home, ".wine", "dosdevices", "e:"))
        del os.environ["WINEPREFIX"]
        os.environ["HOME"] = home
        self.assertTrue(quorvane.protocol.same_path("E:/", self.tmp))
        self.assertFalse(quorvane.protocol.same_path("D:/", self.tmp))

    def test_a_tool_connects_to_its_project_announced_with_a_drive(self):
        project = self.make_project()
        root = urllib.parse.quote("Z:" + project, safe="")
        for announced, connects in [(root, True), (root.replace("Z", "C", 1), False)]:
            with self.subTest(announced=announced):
                server = self.fake_server(
                    b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3 PROJECT_ROOT="
                    + announced.encode()
                    + b"\n"
                )
                client = self.client(project, port=server.port, auto_reconnect=False)
                if connects:
                    client.connect()
                else:
                    with self.assertRaises(quorvane.WrongProject):
                        client.connect()


class StateFileReadingTest(unittest.TestCase):
    """The bridge truncates and rewrites its file in place; readers must ride that out."""

    def setUp(self):
        import tempfile

        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.path = os.path.join(self.dir.name, "QuorvaneBridge.json")

    def test_partial_file_is_retried_until_complete(self):
        doc = json.dumps(
            {
                "unity_port": 4242,
                "project_path": "/p/Assets",
                "reloading": False,
                "reason": "ready",
                "last_updated": "2025-03-04T05:06:07.005Z",
            },
            indent=2,
        )
        with open(self.path, "w") as f:
            f.write(doc[: len(doc) // 2])
        written = threading.Event()

        def finish_writing():
            time.sleep(0.1)  # lets the reader see the half-written file first
            with open(self.path, "w") as f:
                f.write(doc)
            written.set()

        writer = threading.Thread(target=finish_writing)
        writer.start()
        self.addCleanup(writer.join)
        state = quorvane.read_state_file(self.path, settle=10.0)
        self.assertTrue(written.is_set())
        self.assertEqual((state.port, state.status, state.project_root), (4242, "ready", "/p"))
        self.assertEqual(state.updated_at().microsecond, 5000)

    def test_unreadable_files(self):
        for content in ["", "{", "[1, 2]", '{"project_path": "/p/Assets"}']:
            with self.subTest(content=content):
                with open(self.path, "w") as f:
                    f.write(content)
                with self.assertRaises(quorvane.StateFileUnreadable):
                    quorvane.read_state_file(self.path, settle=0.05)

    def test_missing_file(self):
        with self.assertRaises(quorvane.NoStateFile) as caught:
            quorvane.read_state_file(self.path)
        self.assertIn(self.path, str(caught.exception))


class DiscoveryTest(HostTestCase):
    def test_ready_bridge_found_from_project_state_file_and_port(self):
        project = self.make_project()
        host = self.start_host(project)
        state = quorvane.read_state_file(host.state_file)
        self.assertEqual((state.status, state.port), ("ready", host.port))
        self.assertEqual(state.project_path, editor_path(os.path.join(project, "Assets")))
        for target in [
            dict(project=project),
            dict(state_file=host.state_file),
            dict(port=host.port),
        ]:
            with self.subTest(target=target):
                client = self.client(**target)
                client.connect()
                self.assertEqual(client.port, host.port)
                self.assertEqual(client.greeting.server_version, 3)
                self.assertEqual(client.greeting.project_root, editor_path(project))
                self.assertEqual(client.project_root(), editor_path(project))

    def test_reloading_bridge_is_reported_and_still_connectable(self):
        project = self.make_project()
        host = self.start_host(project)
        client = self.client(project)
        client.call("simulate_reload", {"ms": 3000})
        state = self.wait_for_state(host.state_file, "reloading")
        self.assertTrue(state.reloading)
        self.assertEqual(state.port, host.port)
        # The bridge keeps serving while the editor reloads.
        second = self.client(project)
        second.ping()

    def test_stopped_bridge_reports_the_recorded_reason(self):
        project = self.make_project()
        host = self.start_host(project)
        self.assertEqual(host.stop(signal.SIGTERM), 0)
        state = quorvane.read_state_file(host.state_file)
        self.assertEqual(
            (state.status, state.port, state.reason), ("stopped", -1, SIGTERM_REASON)
        )
        with self.assertRaises(quorvane.BridgeNotRunning) as caught:
            self.client(project).connect()
        self.assertEqual(caught.exception.reason, SIGTERM_REASON)
        self.assertIn(SIGTERM_REASON, str(caught.exception))

    def test_no_state_file(self):
        project = self.make_project()
        with self.assertRaises(quorvane.NoStateFile):
            self.client(project).connect()

    def test_bridge_of_another_project_is_refused(self):
        theirs = self.make_project("Theirs")
        mine = self.make_project("Mine")
        host = self.start_host(theirs)
        # Mine's tool pointed at a state file (or port) that leads to Theirs' editor.
        for target in [dict(state_file=host.state_file), dict(port=host.port)]:
            with self.subTest(target=target):
                with self.assertRaises(quorvane.WrongProject) as caught:
                    self.client(mine, **target).connect()
                self.assertEqual(caught.exception.actual, editor_path(theirs))

    def test_port_that_accepts_but_never_greets_is_not_called_stale(self):
        # An editor stopped in a debugger: the kernel still completes the connection.
        silent = self.silent_port()
        project = self.make_project()
        write_state(project, silent.port)
        for target in [dict(project=project), dict(port=silent.port)]:
            with self.subTest(target=target):
                client = self.client(connect_timeout=0.5, auto_reconnect=False, **target)
                with self.assertRaises(quorvane.NoGreeting) as caught:
                    client.connect()
                text = str(caught.exception)
                self.assertIn(f"port {silent.port} accepted the connection", text)
                self.assertIn("no greeting within 0.5 s", text)
                self.assertIn("frozen or paused", text)
                self.assertNotIn("stale", text)

    def test_project_named_through_a_symlink_is_the_same_project(self):
        project = self.make_project()
        link = os.path.join(self.tmp, "link")
        os.symlink(project, link)
        self.start_host(project)
        client = self.client(link)
        client.connect()
        self.assertTrue(client.ping() >= 0)

    def test_every_loopback_address_reaches_the_bridge(self):
        project = self.make_project()
        host = self.start_host(project)
        for address in ["127.0.0.2", "127.1.2.3", "::ffff:127.0.0.1"]:
            with self.subTest(address=address):
                client = self.client(project, host=address, port=host.port)
                self.assertEqual(client.project_root(), editor_path(project))

    def test_a_missing_project_folder_is_named_as_such(self):
        missing = os.path.join(self.tmp, "no", "such", "folder")
        a_file = os.path.join(self.tmp, "file")
        open(a_file, "w").close()
        for project, detail in [(missing, "does not exist"), (a_file, "is not a folder")]:
            with self.subTest(project=project):
                with self.assertRaises(quorvane.NoProjectFolder) as caught:
                    self.client(project).connect()
                self.assertEqual(
                    str(caught.exception),
                    f"the project folder {project} {detail}, so there is no state file to read",
                )
                self.assertIsInstance(caught.exception, quorvane.NoStateFile)
        # A folder that exists but was never served keeps its own sentence.
        with self.assertRaises(quorvane.NoStateFile) as caught:
            self.client(self.make_project()).connect()
        self.assertIn("never been started", str(caught.exception))

    def test_ipv6_loopback(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            with socket.socket(socket.AF_INET6) as probe:
                probe.bind(("::1", 0))
        except OSError:
            self.skipTest("::1 not available")
        project = self.make_project()
        self.start_host(project)
        client = self.client(project, host="::1")
        client.connect()
        self.assertEqual(client.project_root(), editor_path(project))


def closed_port():
    """A port where nothing listens (free a moment ago)."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class WaitTest(HostTestCase):
    """wait= lets a script start the editor and talk to it at once."""

    def start_host_later(self, project, delay=1.0):
        """Makes the project (as an editor creating it would) and starts its host, `delay`
        seconds from now, on a thread."""
        started = []

        def start():
            os.makedirs(os.path.join(project, "Assets"), exist_ok=True)
            started.append(self.start_host(project))

        timer = threading.Timer(delay, start)
        timer.start()
        # Cleanups run last first: cancel, then let a start already under way finish, so that
        # the host it makes is still stopped by its own cleanup.
        self.addCleanup(timer.join, 60)
        self.addCleanup(timer.cancel)
        return timer, started

    def test_waits_for_a_bridge_that_is_still_starting(self):
        # Before the editor is up there is no project folder yet, then no state file, then the
        # stopped or stale one of an earlier run: each is waited through.
        for earlier in ["none", "no folder", "stopped", "stale"]:
            with self.subTest(earlier=earlier):
                project = os.path.join(self.tmp, earlier.replace(" ", "-"))
                if earlier != "no folder":
                    os.makedirs(os.path.join(project, "Library"))
                if earlier == "stopped":
                    write_state(project, -1, reason="host terminated (SIGTERM)")
                elif earlier == "stale":
                    write_state(project, closed_port())
                timer, started = self.start_host_later(project)
                client = self.client(project, wait=60)
                self.assertEqual(client.project_root(), editor_path(project))
                timer.join(60)
                self.assertEqual(client.port, started[0].port)

    def test_a_call_gets_its_whole_time_out_after_the_wait(self):
        project = self.make_project()
        self.start_host_later(project, delay=3.0)
        for call in ["ping", "send"]:
            with self.subTest(call=call):
                client = self.client(project, wait=60, timeout=2.0)
                if call == "ping":
                    client.ping()
                else:
                    self.assertTrue(client.send({"type": "echo"})["success"])

    def test_a_wait_that_runs_out_raises_the_last_reason(self):
        project = self.make_project()
        client = self.client(project, wait=0.5)
        began = time.monotonic()
        with self.assertRaises(quorvane.NoStateFile):
            client.ping()
        self.assertGreaterEqual(time.monotonic() - began, 0.5)


if __name__ == "__main__":
    unittest.main()
