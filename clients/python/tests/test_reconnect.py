"""The editor restarts: the client follows it to its new port and never re-sends a command."""

import signal
import threading
import unittest

from support import Host, HostTestCase, quorvane


class ReconnectTest(HostTestCase):
    def setUp(self):
        super().setUp()
        self.project = self.make_project()

    def restart(self, host: Host) -> Host:
        host.stop(signal.SIGTERM)
        return self.start_host(self.project)

    def test_client_follows_a_restart_to_the_new_port(self):
        host = self.start_host(self.project)
        client = self.client(self.project, timeout=30.0)
        client.ping()
        old_port = host.port
        new = self.restart(host)
        # Restarted with port 0, the bridge almost surely got another port; the state file is
        # the only way to learn it.
        client.wait_connected(timeout=30)
        self.assertEqual(client.port, new.port)
        self.assertEqual(client.call("echo", {"again": 1})["data"], {"again": 1})
        self.assertGreaterEqual(client.reconnects, 1)
        if new.port == old_port:
            self.skipTest("the system handed out the same port again")

    def test_listener_keeps_receiving_broadcasts_after_a_restart(self):
        host = self.start_host(self.project)
        listener = self.client(self.project, broadcasts=True)
        listener.connect()
        new = self.restart(host)
        listener.wait_connected(timeout=30)
        self.assertEqual(listener.port, new.port)
        self.client(self.project).call("broadcast", {"after": "restart"})
        self.assertEqual(
            listener.next_broadcast(timeout=20), {"type": "broadcast", "data": {"after": "restart"}}
        )

    def test_command_in_flight_fails_and_is_not_sent_again(self):
        host = self.start_host(self.project)
        client = self.client(self.project, timeout=30.0)
        client.connect()
        errors = []

        def send():
            try:
                client.call("sleep", {"ms": 60000})
            except quorvane.QuorvaneError as e:
                errors.append(e)

        sender = threading.Thread(target=send)
        sender.start()
        self.addCleanup(sender.join, 30)
        self.wait_until(lambda: client.in_flight == 1, "the command is in flight")
        host.kill()
        sender.join(30)
        self.assertFalse(sender.is_alive())
        self.assertIsInstance(errors[0], quorvane.CommandInterrupted)
        self.assertIn("may or may not have run", str(errors[0]))
        self.assertIn("'sleep'", str(errors[0]))

        # Killed, the host left its state file saying "ready" on a dead port: the client keeps
        # trying and explains why it cannot get through.
        with self.assertRaises(quorvane.QuorvaneTimeout) as caught:
            client.ping(timeout=1.0)
        self.assertIn("stale", str(caught.exception))

        self.start_host(self.project)
        client.wait_connected(timeout=30)
        self.assertEqual(client.in_flight, 0)
        # Had the client sent the sleep again, the new host would sit in it for a minute and
        # this command would not be answered in time.
        listing = client.call("list_clients", timeout=20.0)["data"]["clients"]
        self.assertEqual(len(listing), 1)

    def test_without_auto_reconnect_the_loss_is_reported(self):
        host = self.start_host(self.project)
        client = self.client(self.project, auto_reconnect=False)
        client.ping()
        self.restart(host)
        self.wait_until(lambda: not client.connected, "the client notices the restart")
        with self.assertRaises(quorvane.ConnectionLost) as caught:
            client.ping()
        self.assertIn("connect()", str(caught.exception))
        client.connect()
        client.ping()


if __name__ == "__main__":
    unittest.main()
