"""The library refuses bad arguments where they are given, with the sentence the command line
uses, instead of failing later inside a call."""

import math
import unittest
from ipaddress import ip_address

from support import quorvane
from quorvane.protocol import loopback_host


class ArgumentTest(unittest.TestCase):
    def test_bad_construction_arguments(self):
        port_rule = "must be an integer from 1 to 65535"
        time_rule = "must be a number of seconds above 0"
        cases = [
            (dict(port="40565"), TypeError, port_rule),
            (dict(port=6400.0), TypeError, port_rule),
            (dict(port=True), TypeError, port_rule),
            (dict(port=0), ValueError, port_rule),
            (dict(port=65536), ValueError, port_rule),
            (dict(port=-1), ValueError, port_rule),
            (dict(port=6400, timeout=-1), ValueError, time_rule),
            (dict(port=6400, timeout=0), ValueError, time_rule),
            (dict(port=6400, timeout="5"), TypeError, time_rule),
            (dict(port=6400, timeout=math.nan), ValueError, time_rule),
            (dict(port=6400, timeout=math.inf), ValueError, time_rule),
            (dict(port=6400, timeout=1e308), ValueError, "at most 86400"),
            (dict(port=6400, timeout=True), TypeError, time_rule),
            (dict(port=6400, timeout=None), TypeError, time_rule),
            (dict(port=6400, connect_timeout=0), ValueError, "connect_timeout"),
            (dict(port=6400, send_timeout=-2), ValueError, "send_timeout"),
            (dict(port=6400, reload_cap=math.nan), ValueError, "reload_cap"),
            (dict(port=6400, max_backoff="1"), TypeError, "max_backoff"),
            (dict(port=6400, wait=0), ValueError, "wait"),
            (dict(port=6400, wait="30"), TypeError, "wait"),
            (dict(port=6400, max_frame_bytes=0), ValueError, "max_frame_bytes"),
            (dict(port=6400, max_frame_bytes=1.5), TypeError, "max_frame_bytes"),
        ]
        for options, error, fragment in cases:
            with self.subTest(options=options):
                with self.assertRaises(error) as caught:
                    quorvane.Client(**options)
                self.assertIn(fragment, str(caught.exception))

    def test_good_construction_arguments(self):
        client = quorvane.Client(port=65535, timeout=1, connect_timeout=0.25, wait=86400)
        self.assertEqual((client.target.port, client.timeout, client.wait), (65535, 1.0, 86400.0))
        self.assertIsInstance(client.timeout, float)

    def test_bad_time_outs_of_calls_are_refused_before_anything_is_sent(self):
        # Nothing listens on this port: a call that got as far as connecting would say so.
        client = quorvane.Client(port=1, auto_reconnect=False)
        self.addCleanup(client.close)
        listener = quorvane.Client(port=1, broadcasts=True)
        self.addCleanup(listener.close)
        calls = [
            lambda: client.send({"type": "echo"}, timeout=0),
            lambda: client.call("echo", timeout=-1),
            lambda: client.ping(timeout=math.nan),
            lambda: client.commands(timeout="5"),
            lambda: client.wait_connected(timeout=0),
            lambda: client.connect(retry_for=-1),
            lambda: listener.next_broadcast(timeout=0),
            lambda: next(listener.iter_broadcasts(idle_timeout=-1)),
        ]
        for number, call in enumerate(calls):
            with self.subTest(call=number):
                with self.assertRaises((TypeError, ValueError)) as caught:
                    call()
                self.assertIn("must be a number of seconds above 0", str(caught.exception))

    def test_loopback_rule(self):
        # The rule of every client: all of 127.0.0.0/8 and ::1, also as IPv4-mapped addresses;
        # names are refused, whatever they resolve to.
        accepted = {
            "127.0.0.1": "127.0.0.1",
            "127.0.0.2": "127.0.0.2",
            "127.255.255.254": "127.255.255.254",
            "::1": "::1",
            "[::1]": "::1",
            "0:0:0:0:0:0:0:1": "::1",
            "::1%lo": "::1%lo",
            "::ffff:127.0.0.1": "::ffff:127.0.0.1",
        }
        for host, normal in accepted.items():
            with self.subTest(host=host):
                # Compared as addresses: how a mapped address is printed depends on the version.
                self.assertEqual(ip_address(loopback_host(host)), ip_address(normal))
                client = quorvane.Client(port=6400, host=host)
                self.assertEqual(ip_address(client.target.host), ip_address(normal))
        refused = [
            "10.0.0.1",
            "128.0.0.1",
            "126.255.255.255",
            "0.0.0.0",
            "::",
            "::2",
            "::ffff:10.0.0.1",
            "::127.0.0.1",
            "localhost",
            "127.1",
            "",
            " 127.0.0.1",
        ]
        for host in refused:
            with self.subTest(host=host):
                with self.assertRaises(quorvane.NotLoopback) as caught:
                    quorvane.Client(port=6400, host=host)
                self.assertIn("127.0.0.0/8", str(caught.exception))


if __name__ == "__main__":
    unittest.main()
