"""Each reason a tool cannot get through, as doctor explains it."""

import json
import os
import signal
import unittest

from support import HostTestCase, quorvane
from quorvane import Target, diagnose
from quorvane.doctor import probe_payload


class DoctorTest(HostTestCase):
    def codes(self, probe=None, **target):
        findings = diagnose(Target.make(**target), timeout=10.0, probe_bytes=probe)
        for finding in findings:
            self.assertTrue(finding.sentence.endswith("."), finding.sentence)
            self.assertNotIn("\n", finding.sentence)
        return [f.code for f in findings], " ".join(f.sentence for f in findings)

    def write_state(self, project, port, reason="ready"):
        path = quorvane.state_file_for_project(project)
        with open(path, "w") as f:
            json.dump(
                {
                    "unity_port": port,
                    "project_path": os.path.join(project, "Assets"),
                    "reloading": False,
                    "reason": reason,
                    "last_updated": "2025-03-04T05:06:07.005Z",
                },
                f,
                indent=2,
            )
        return path

    def test_all_is_well(self):
        project = self.make_project()
        self.start_host(project)
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["ok"])
        self.assertIn(project, text)

    def test_no_state_file(self):
        codes, text = self.codes(project=self.make_project())
        self.assertEqual(codes, ["no_state_file"])
        self.assertIn("QuorvaneBridge.json", text)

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

    def test_reloading_bridge_says_since_when(self):
        project = self.make_project()
        host = self.start_host(project)
        self.client(project).call("simulate_reload", {"ms": 8000})
        state = self.wait_for_state(host.state_file, "reloading")
        codes, text = self.codes(project=project)
        self.assertEqual(codes, ["reloading"])
        self.assertIn(state.last_updated, text)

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
