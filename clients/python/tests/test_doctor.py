"""Each reason a tool cannot get through, as doctor explains it."""

import signal
import threading
import time
import unittest

from support import LAUNCHER, HostTestCase, quorvane, write_state
from quorvane import Target, diagnose
from quorvane.doctor import probe_payload


class DoctorTest(HostTestCase):
    def codes(self, probe=None, timeout=10.0, **target):
        findings = diagnose(Target.make(**target), timeout=timeout, probe_bytes=probe)
        for finding in findings:
            self.assertTrue(finding.sentence.endswith("."), finding.sentence)
            self.assertNotIn("\n", finding.sentence)
        return [f.code for f in findings], " ".join(f.sentence for f in findings)

    def write_state(self, project, port, reason="ready"):
        return write_state(project, port, reason)

    def test_all_is_well(self):
        project = self.make_project()
        self.start_host(project)
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["ok"])
        self.assertIn(project, text)
        self.assertRegex(text, r"; the editor lists \d+ commands\.$")

    def test_no_state_file(self):
        codes, text = self.codes(project=self.make_project())
        self.assertEqual(codes, ["no_state_file"])
        self.assertIn("QuorvaneBridge.json", text)
        missing = f"{self.tmp}/no/such/folder"
        codes, text = self.codes(project=missing)
        self.assertEqual(codes, ["no_project_folder"])
        self.assertIn(f"{missing} does not exist", text)

    def test_editor_that_takes_no_commands(self):
        # The bridge answers pings by itself; only a command shows that the editor runs them.
        project = self.make_project()
        self.start_host(project)
        busy = self.client(project)
        sleeper = threading.Thread(
            target=busy.send, args=({"type": "sleep", "params": {"ms": 8000}},), daemon=True
        )
        sleeper.start()
        self.addCleanup(sleeper.join, 30)
        self.wait_until(lambda: busy.in_flight == 1, "the sleep is sent")
        # Time for the bridge to queue it and the host to begin it, far ahead of doctor's command.
        time.sleep(0.5)
        codes, text = self.codes(project=project, timeout=1.0)
        self.assertEqual(codes, ["no_command_answer"])
        self.assertIn("answers pings, but the editor did not answer", text)
        self.assertIn("within 1 s", text)

    def test_stopped_bridge(self):
        project = self.make_project()
        self.start_host(project).stop(signal.SIGINT)
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["not_running"])
        self.assertIn("host interrupted (SIGINT)", text)

    def test_stale_state_file_after_a_crash(self):
        project = self.make_project()
        host = self.start_host(project)
        host.kill()
        self.assertEqual(quorvane.read_state_file(host.state_file).status, "ready")
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["stale"])
        self.assertIn(str(host.port), text)

    def test_port_held_by_another_program(self):
        server = self.fake_server(b"SSH-2.0-OpenSSH_9.2\r\n")
        project = self.make_project()
        self.write_state(project, server.port)
        for target in [dict(project=project), dict(port=server.port)]:
            with self.subTest(target=target):
                codes, text = self.codes(**target)
                self.assertEqual(codes, ["not_bridge"])
                self.assertIn("SSH-2.0", text)

    def test_greeting_without_pong(self):
        server = self.fake_server(b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n")
        codes, _ = self.codes(port=server.port)
        self.assertEqual(codes, ["no_pong"])

    def test_bridge_of_another_project(self):
        theirs = self.make_project("Theirs")
        mine = self.make_project("Mine")
        host = self.start_host(theirs)
        self.write_state(mine, host.port)
        codes, text = self.codes(project=mine)
        self.assertEqual(codes, ["wrong_project"])
        self.assertIn(theirs, text)
        self.assertIn("stale", text)

    def test_reloading_bridge_is_healthy_and_says_since_when(self):
        project = self.make_project()
        host = self.start_host(project)
        self.client(project).call("simulate_reload", {"ms": 8000})
        state = self.wait_for_state(host.state_file, "reloading")
        findings = diagnose(Target.make(project=project), timeout=10.0)
        self.assertEqual([(f.code, f.ok) for f in findings], [("reloading", True)])
        self.assertIn(state.last_updated, findings[0].sentence)
        self.assertIn("held until the reload ends", findings[0].sentence)

    @unittest.skipIf(
        LAUNCHER is not None,
        "SIGSTOP freezes the launcher, not the host it started (no launcher can pass it on)",
    )
    def test_frozen_editor_is_not_called_another_program(self):
        project = self.make_project()
        host = self.start_host(project)
        host.process.send_signal(signal.SIGSTOP)
        self.addCleanup(host.process.send_signal, signal.SIGCONT)
        codes, text = self.codes(project=project, timeout=1.0)
        self.assertEqual(codes, ["no_greeting"])
        self.assertIn("no greeting within 1 s", text)
        self.assertIn("frozen or paused", text)
        self.assertNotIn("stale", text)

    def test_bridge_without_a_project_root_is_not_called_another_editor(self):
        # A data path without a parent folder: the greeting names no project.
        project = self.make_project()
        host = self.start_host(project, extra=["--data-path", "Assets"])
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["no_project_root"])
        self.assertIn("does not announce its project folder", text)
        self.assertIn("the state file is current", text)
        self.assertNotIn("another editor", text)
        self.assertNotIn("stale", text)
        codes, _ = self.codes(state_file=host.state_file)
        self.assertEqual(codes, ["ok"])

    def test_frame_limit_probe(self):
        project = self.make_project()
        self.start_host(project, max_frame_bytes=4096)
        self.assertEqual(len(probe_payload(5000)), 5000)
        for size, expected in [
            (4096, ["probe_ok", "ok"]),
            (4097, ["frame_limit"]),
            (1 << 20, ["frame_limit"]),
        ]:
            with self.subTest(size=size):
                codes, text = self.codes(project=project, probe=size)
                self.assertEqual(codes, expected)
                self.assertIn(str(size), text)


if __name__ == "__main__":
    unittest.main()
