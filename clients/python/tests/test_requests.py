"""Commands on one connection: routing by request id across threads, pings, time-outs and the
frame limit."""

import threading
import time
import unittest

from support import HostTestCase, quorvane


class RequestTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.project = self.make_project()
        self.host = self.start_host(self.project)

    def test_threads_share_one_connection_and_each_gets_its_own_response(self):
        client = self.client(self.project)
        client.connect()
        threads_count, per_thread = 8, 25
        failures = []
        barrier = threading.Barrier(threads_count)

        def work(worker):
            try:
                barrier.wait(30)
                for i in range(per_thread):
                    if i % 5 == 0:
                        client.ping()
                    params = {"worker": worker, "i": i, "text": "x" * (worker * 37 + i)}
                    response = client.call("echo", params)
                    if response["data"] != params:
                        failures.append((worker, i, response))
            except Exception as e:  # reported below, in the test's thread
                failures.append((worker, repr(e)))

        threads = [threading.Thread(target=work, args=(n,)) for n in range(threads_count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertFalse(any(t.is_alive() for t in threads), "a worker hung")
        self.assertEqual(failures, [])
        self.assertEqual(client.reconnects, 0)

    def test_own_request_id_is_kept_and_bad_ids_are_refused(self):
        client = self.client(self.project)
        response = client.send({"type": "echo", "params": 1, "request_id": "mine-1"})
        self.assertEqual(response["request_id"], "mine-1")
        with self.assertRaises(TypeError):
            client.send({"type": "echo", "request_id": 7})
        slow = threading.Thread(
            target=client.send,
            # Long enough to be seen in flight even when this thread starts late on a busy machine.
            args=({"type": "sleep", "params": {"ms": 4000}, "request_id": "dup"},),
        )
        slow.start()
        self.addCleanup(slow.join, 30)
        self.wait_until(lambda: client.in_flight == 1, "the slow command is in flight")
        with self.assertRaises(ValueError):
            client.send({"type": "echo", "request_id": "dup"})

    def test_values_without_a_json_form_are_refused_before_sending(self):
        # The bridge could not read such a command, so its answer would carry no request id and
        # the caller would wait out the whole time-out for nothing.
        client = self.client(self.project, timeout=60.0)
        client.connect()
        cases = [
            (float("nan"), "NaN or Infinity"),
            (float("inf"), "NaN or Infinity"),
            (-float("inf"), "NaN or Infinity"),
            ({1, 2}, "cannot be written as JSON"),
        ]
        for value, explanation in cases:
            with self.subTest(value=value):
                started = time.monotonic()
                with self.assertRaises(ValueError) as caught:
                    client.call("echo", {"x": [value]})
                self.assertLess(time.monotonic() - started, 10.0)
                self.assertIn(explanation, str(caught.exception))
                self.assertEqual(client.in_flight, 0)
        self.assertEqual(client.call("echo", {"after": 1})["data"], {"after": 1})

    def test_failed_command_raises_with_the_editors_error(self):
        client = self.client(self.project)
        with self.assertRaises(quorvane.CommandFailed) as caught:
            client.call("no_such_command")
        self.assertFalse(caught.exception.response["success"])
        self.assertIn("no_such_command", str(caught.exception))

    def test_ping_is_answered_while_the_editor_is_busy(self):
        client = self.client(self.project)
        client.connect()
        result = {}
        slow = threading.Thread(target=lambda: result.update(r=client.call("sleep", {"ms": 2000})))
        started = time.monotonic()
        slow.start()
        self.addCleanup(slow.join, 30)
        client.ping(timeout=20)
        self.assertTrue(slow.is_alive(), "the ping should not wait for the slow command")
        slow.join(30)
        self.assertGreaterEqual(time.monotonic() - started, 2.0)
        self.assertTrue(result["r"]["success"])

    def test_timeout_is_a_clear_error_and_the_late_response_is_ignored(self):
        client = self.client(self.project)
        client.connect()
        started = time.monotonic()
        with self.assertRaises(quorvane.QuorvaneTimeout) as caught:
            client.call("sleep", {"ms": 6000}, timeout=0.5)
        # Generous: a busy machine may be seconds late, never as late as the answer.
        self.assertLess(time.monotonic() - started, 5.0, "the time-out did not cut the wait short")
        self.assertIn("'sleep'", str(caught.exception))
        self.assertIn("within 0.5 s", str(caught.exception))
        # The host answers the sleep before this echo; that late answer must not be mistaken
        # for the echo's, nor end the connection.
        self.assertEqual(client.call("echo", {"after": 1})["data"], {"after": 1})
        self.assertEqual(client.reconnects, 0)

    def test_close_releases_waiting_callers(self):
        client = self.client(self.project)
        client.connect()
        errors = []

        def wait():
            try:
                client.call("sleep", {"ms": 5000})
            except quorvane.QuorvaneError as e:
                errors.append(e)

        waiter = threading.Thread(target=wait)
        waiter.start()
        self.wait_until(lambda: client.in_flight == 1, "the command is in flight")
        client.close()
        waiter.join(20)
        self.assertFalse(waiter.is_alive())
        self.assertIsInstance(errors[0], quorvane.ClientClosed)
        with self.assertRaises(quorvane.ClientClosed):
            client.ping()


class BadStreamTest(HostTestCase):
    """A peer that greets like the bridge and then breaks the framing must not hang the client."""

    GREETING = b"WELCOME UNITY-TCP 1 FRAMING=1 SERVER_VERSION=3\n"

    def test_bad_frames_end_the_connection_with_a_clear_error(self):
        cases = [
            (b"\x00" * 8, "announcing 0 bytes"),
            (b"\xff" * 8, "announcing 18446744073709551615 bytes"),
            (b"\x00" * 7 + b"\x10" + b"abc", "in the middle of a frame"),
        ]
        for stream, message in cases:
            with self.subTest(message=message):
                server = self.fake_server(self.GREETING + stream)
                client = self.client(port=server.port, auto_reconnect=False, timeout=10.0)
                client.connect()
                with self.assertRaises(quorvane.ConnectionLost) as caught:
                    client.ping()
                self.assertIn(message, str(caught.exception))


class FrameLimitTest(HostTestCase):
    LIMIT = 4096

    def test_frame_over_the_limit_is_diagnosed_and_the_client_recovers(self):
        project = self.make_project()
        self.start_host(project, max_frame_bytes=self.LIMIT)
        client = self.client(project)
        client.connect()
        with self.assertRaises(quorvane.FrameLimitExceeded) as caught:
            client.call("echo", {"blob": "x" * (2 * self.LIMIT)})
        self.assertGreater(caught.exception.size, self.LIMIT)
        self.assertIn("frame limit", str(caught.exception))
        # A frame just under the limit goes through on the new connection.
        blob = "y" * (self.LIMIT - 200)
        self.assertEqual(client.call("echo", {"blob": blob})["data"]["blob"], blob)
        self.assertEqual(client.reconnects, 1)

    def test_connection_lost_after_small_frames_is_not_blamed_on_the_limit(self):
        project = self.make_project()
        host = self.start_host(project, max_frame_bytes=self.LIMIT)
        client = self.client(project, auto_reconnect=False)
        client.connect()
        errors = []
        sender = threading.Thread(
            target=lambda: self._capture(errors, client.call, "sleep", {"ms": 10000})
        )
        sender.start()
        self.wait_until(lambda: client.in_flight == 1, "the command is in flight")
        host.kill()
        sender.join(30)
        self.assertIsInstance(errors[0], quorvane.CommandInterrupted)
        self.assertNotIsInstance(errors[0], quorvane.FrameLimitExceeded)

    def test_known_limit_refuses_before_sending(self):
        project = self.make_project()
        self.start_host(project, max_frame_bytes=self.LIMIT)
        client = self.client(project, max_frame_bytes=self.LIMIT)
        with self.assertRaises(quorvane.FrameTooLarge):
            client.call("echo", {"blob": "x" * self.LIMIT})
        self.assertEqual(client.call("echo", {"small": 1})["data"], {"small": 1})
        self.assertEqual(client.reconnects, 0)

    @staticmethod
    def _capture(errors, function, *args):
        try:
            function(*args)
        except quorvane.QuorvaneError as e:
            errors.append(e)


if __name__ == "__main__":
    unittest.main()
