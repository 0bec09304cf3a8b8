"""The command line, run the way users run it: python3 -m quorvane in a child process."""

import json
import os
import select
import signal
import subprocess
import sys
import time
import unittest

from support import HostTestCase, PACKAGE_ROOT, SIGTERM_REASON, editor_path, quorvane

RUN_TIMEOUT = 60


def run_cli(cwd, *args, timeout=RUN_TIMEOUT):
    env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
    return subprocess.run(
        [sys.executable, "-m", "quorvane", *args],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
        cwd=cwd,
    )


class CommandLineTest(HostTestCase):
    def run_cli(self, *args, timeout=RUN_TIMEOUT):
        return run_cli(self.tmp, *args, timeout=timeout)

    def assert_one_line_error(self, result, code, *fragments):
        self.assertEqual(result.returncode, code, result.stderr)
        lines = result.stderr.strip().splitlines()
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertTrue(lines[0].startswith("quorvane: error: "), lines[0])
        for fragment in fragments:
            self.assertIn(fragment, lines[0])

    def test_commands_against_a_running_bridge(self):
        project = self.make_project()
        host = self.start_host(project)
        status = self.run_cli("--project", project, "status")
        self.assertEqual(status.returncode, 0, status.stderr)
        self.assertRegex(status.stdout, r"status:\s+ready")
        self.assertIn(str(host.port), status.stdout)
        raw = self.run_cli("status", "--json", "--state-file", host.state_file)
        self.assertEqual(json.loads(raw.stdout)["unity_port"], host.port)

        ping = self.run_cli("--port", str(host.port), "ping")
        self.assertEqual(ping.returncode, 0, ping.stderr)
        self.assertIn("pong", ping.stdout)
        root = self.run_cli("--project", project, "root")
        self.assertEqual(root.stdout.strip(), editor_path(project))

        sent = self.run_cli("--project", project, "send", '{"type":"echo","params":{"k":[1,2]}}')
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(json.loads(sent.stdout)["data"], {"k": [1, 2]})
        failed = self.run_cli("--project", project, "send", '{"type":"nope"}')
        self.assertEqual(failed.returncode, 1)
        self.assertFalse(json.loads(failed.stdout)["success"])

        doctor = self.run_cli("--project", project, "doctor", "--probe-bytes", "2048")
        self.assertEqual(doctor.returncode, 0, doctor.stdout)
        self.assertIn("All is well", doctor.stdout)

    def test_status_of_a_stopped_bridge(self):
        project = self.make_project()
        self.start_host(project).stop(signal.SIGTERM)
        status = self.run_cli("--project", project, "status")
        self.assertEqual(status.returncode, 0)
        self.assertRegex(status.stdout, r"status:\s+stopped")
        self.assertIn(SIGTERM_REASON, status.stdout)
        ping = self.run_cli("--project", project, "ping")
        self.assert_one_line_error(ping, 1, "not running", SIGTERM_REASON)
        doctor = self.run_cli("doctor", "--project", project)
        self.assertEqual(doctor.returncode, 1)
        self.assertEqual(len(doctor.stdout.strip().splitlines()), 1)

    def test_status_of_a_state_file_left_by_a_crash(self):
        project = self.make_project()
        host = self.start_host(project)
        host.kill()
        for extra in [[], ["--json"]]:
            with self.subTest(extra=extra):
                status = self.run_cli("--project", project, "status", *extra)
                self.assert_one_line_error(
                    status, 1, f"says the bridge is ready on port {host.port}", "stale"
                )
                if extra:
                    self.assertEqual(json.loads(status.stdout)["reason"], "ready")
                else:
                    self.assertRegex(
                        status.stdout,
                        rf"status:\s+stale \(the file says ready, but nothing accepts "
                        rf"connections on port {host.port}\)",
                    )

    def test_a_missing_project_folder(self):
        missing = os.path.join(self.tmp, "no", "such", "folder")
        for command in ["status", "ping", "doctor"]:
            with self.subTest(command=command):
                result = self.run_cli("--project", missing, command)
                self.assertEqual(result.returncode, 1, result.stderr)
                text = (result.stdout + result.stderr).strip()
                self.assertIn(f"project folder {missing} does not exist", text)
                self.assertNotIn("never been started", text)

    def test_wait_for_an_editor_that_is_starting(self):
        project = self.make_project()
        env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
        children = {}
        for command in ["status", "ping", "doctor"]:
            children[command] = subprocess.Popen(
                [sys.executable, "-m", "quorvane", "--project", project, "--wait", "60", command],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
                env=env,
            )
            self.addCleanup(self._reap, children[command])
        # Only once they all run and wait does the editor come up.
        time.sleep(1.0)
        host = self.start_host(project)
        for command, child in children.items():
            with self.subTest(command=command):
                out, err = child.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(child.returncode, 0, err)
                self.assertIn(str(host.port), out)

        began = time.monotonic()
        other = self.make_project("Other")
        late = self.run_cli("--project", other, "--wait", "0.5", "ping")
        self.assert_one_line_error(late, 1, "no state file", "still so after waiting 0.5 s")
        self.assertGreaterEqual(time.monotonic() - began, 0.5)

    def test_the_program_names_itself_as_it_was_started(self):
        version = self.run_cli("--version")
        self.assertEqual(version.stdout.strip(), f"python3 -m quorvane {quorvane.__version__}")
        usage = self.run_cli("--help")
        self.assertTrue(usage.stdout.startswith("usage: python3 -m quorvane "), usage.stdout)
        self.assertIn("python3 -m quorvane --project ~/Game --wait 120 ping", usage.stdout)

    def test_listen_prints_broadcasts_then_stops_by_itself(self):
        project = self.make_project()
        self.start_host(project)
        env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
        listener = subprocess.Popen(
            [sys.executable, "-m", "quorvane", "--project", project, "listen", "--count", "2"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.addCleanup(self._reap, listener)
        # The listener says so on stderr only once the bridge has taken its version hello in.
        ready, _, _ = select.select([listener.stderr], [], [], RUN_TIMEOUT)
        self.assertTrue(ready, "the listener printed nothing")
        self.assertIn("listening", listener.stderr.readline())
        client = self.client(project)
        client.call("broadcast", {"n": 1})
        client.call("broadcast", {"n": 2})
        out, _ = listener.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(listener.returncode, 0)
        self.assertEqual(
            [json.loads(line) for line in out.splitlines()],
            [{"type": "broadcast", "data": {"n": 1}}, {"type": "broadcast", "data": {"n": 2}}],
        )
        quiet = self.run_cli("--project", project, "listen", "--duration", "0.3")
        self.assertEqual((quiet.returncode, quiet.stdout), (0, ""))

    def test_listen_names_the_new_port_after_a_reconnect(self):
        project = self.make_project()
        host = self.start_host(project)
        env = dict(os.environ, PYTHONPATH=PACKAGE_ROOT)
        listener = subprocess.Popen(
            [sys.executable, "-m", "quorvane", "--project", project, "listen", "--count", "1"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
            env=env,
        )
        self.addCleanup(self._reap, listener)
        self.assertEqual(
            self._stderr_line(listener), f"listening for broadcasts on port {host.port}"
        )
        host.stop(signal.SIGTERM)
        new = self.start_host(project)
        self.assertEqual(
            self._stderr_line(listener),
            f"listening for broadcasts on port {new.port} (reconnected)",
        )
        self.client(project).call("broadcast", {"n": "after"})
        out, _ = listener.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(json.loads(out), {"type": "broadcast", "data": {"n": "after"}})

    def _stderr_line(self, process):
        ready, _, _ = select.select([process.stderr], [], [], RUN_TIMEOUT)
        self.assertTrue(ready, "the listener printed nothing")
        return process.stderr.readline().rstrip("\n")

    @staticmethod
    def _reap(process):
        if process.poll() is None:
            process.kill()
        process.communicate(timeout=RUN_TIMEOUT)

    def test_errors_are_one_line_with_a_non_zero_status(self):
        project = self.make_project()
        self.assert_one_line_error(self.run_cli("--project", project, "ping"), 1, "no state file")
        self.assert_one_line_error(
            self.run_cli("--host", "10.1.2.3", "--port", "1", "ping"), 1, "127.0.0.1"
        )
        self.assert_one_line_error(
            self.run_cli("--port", "1", "send", "{not json"), 2, "not valid JSON"
        )
        self.assert_one_line_error(self.run_cli("--port", "1", "send", "[1]"), 2, "JSON object")
        self.assert_one_line_error(self.run_cli("--port", "1", "status"), 2, "--state-file")
        self.assert_one_line_error(self.run_cli("frobnicate"), 2, "frobnicate", "--help")
        self.assert_one_line_error(self.run_cli("--port", "x", "ping"), 2, "--port")
        for port in ["70000", "0", "-1", "6400.0"]:
            with self.subTest(port=port):
                self.assert_one_line_error(
                    self.run_cli("--port", port, "ping"), 2, f"'{port}' is not an integer from 1"
                )
        self.assert_one_line_error(
            self.run_cli("--host", "localhost", "--port", "1", "ping"), 1, "127.0.0.0/8"
        )
        for command, fragment in [
            ('{"type":"echo","request_id":7}', '"request_id" must be a string'),
            ('{"type":"echo","request_id":[1]}', '"request_id" must be a string'),
            ('{"type":"echo","params":NaN}', "NaN is not a JSON number"),
            ('{"type":"echo","params":[-Infinity]}', "-Infinity is not a JSON number"),
        ]:
            with self.subTest(command=command):
                result = self.run_cli("--port", "1", "send", command)
                self.assert_one_line_error(result, 2, fragment)
        for option in ["--timeout", "--wait"]:
            for seconds in ["0", "-1", "nan", "inf", "1e308", "soon"]:
                with self.subTest(option=option, seconds=seconds):
                    self.assert_one_line_error(
                        self.run_cli("--port", "1", option, seconds, "ping"), 2, option
                    )
        self.assert_one_line_error(
            self.run_cli("--port", "1", "listen", "--duration", "nan"), 2, "--duration"
        )


if __name__ == "__main__":
    unittest.main()
