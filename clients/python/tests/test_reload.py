"""Reloads hold commands without losing them; broadcasts reach clients that asked for them."""

import threading
import time
import unittest

from support import HostTestCase, editor_path, quorvane


class ReloadTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.project = self.make_project()
        self.host = self.start_host(self.project)

    def test_command_sent_during_a_reload_is_held_and_answered_after_it(self):
        # The time-out is shorter than the reload: only the renewal while the state file says
        # "reloading" lets the command wait long enough.
        client = self.client(self.project, timeout=1.0)
        client.call("simulate_reload", {"ms": 3000})
        self.wait_for_state(self.host.state_file, "reloading")
        response = client.call("echo", {"held": True}, timeout=1.0)
        self.assertEqual(response["data"], {"held": True})
        self.assertEqual(quorvane.read_state_file(self.host.state_file).status, "ready")
        self.assertEqual(client.reconnects, 0)

    def test_reload_longer_than_the_cap_times_out_saying_so(self):
        client = self.client(self.project, timeout=0.5, reload_cap=1.5)
        client.call("simulate_reload", {"ms": 8000})
        self.wait_for_state(self.host.state_file, "reloading")
        started = time.monotonic()
        with self.assertRaises(quorvane.QuorvaneTimeout) as caught:
            client.call("echo", {"held": True})
        self.assertLess(time.monotonic() - started, 7.0, "the cap did not end the wait")
        self.assertIn("reloading", str(caught.exception))

    def test_native_answers_during_a_reload(self):
        client = self.client(self.project, timeout=2.0)
        client.call("simulate_reload", {"ms": 5000})
        self.wait_for_state(self.host.state_file, "reloading")
        client.ping()
        self.assertEqual(client.project_root(), editor_path(self.project))

    def test_broadcasts_reach_version_2_clients_only(self):
        listener = self.client(self.project, broadcasts=True)
        plain = self.client(self.project)
        listener.connect()
        plain.call("broadcast", {"n": 1})
        self.assertEqual(
            listener.next_broadcast(timeout=20), {"type": "broadcast", "data": {"n": 1}}
        )
        plain.call("simulate_reload", {"ms": 200})
        self.assertEqual(
            listener.next_broadcast(timeout=20), {"type": "reload_finished", "ms": 200}
        )
        with self.assertRaises(quorvane.QuorvaneError):
            plain.next_broadcast(timeout=0.1)
        listing = plain.call("list_clients")["data"]["clients"]
        self.assertEqual(sorted(c["version"] for c in listing), [1, 2])
        self.assertEqual({c["platform"] for c in listing}, {"python"})

    def test_broadcast_wait_without_a_time_out_follows_the_clients(self):
        listener = self.client(self.project, broadcasts=True, timeout=0.3)
        started = time.monotonic()
        with self.assertRaises(quorvane.QuorvaneTimeout) as caught:
            listener.next_broadcast()
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertIn("within 0.3 s", str(caught.exception))
        self.client(self.project).call("broadcast", {"n": 3})
        self.assertEqual(
            next(listener.iter_broadcasts(idle_timeout=20)), {"type": "broadcast", "data": {"n": 3}}
        )

    def test_broadcast_callback_runs_off_the_reader_thread(self):
        received = []
        got = threading.Event()
        client = None

        def on_broadcast(message):
            # Sending from the callback only works if the reader thread is free to route the
            # response.
            received.append((message, client.call("echo", {"from": "callback"})["data"]))
            got.set()

        client = self.client(self.project, on_broadcast=on_broadcast)
        client.call("broadcast", {"n": 2})
        self.assertTrue(got.wait(20))
        self.assertEqual(
            received, [({"type": "broadcast", "data": {"n": 2}}, {"from": "callback"})]
        )


if __name__ == "__main__":
    unittest.main()
