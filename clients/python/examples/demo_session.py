#!/usr/bin/env python3
"""A short scripted session against a running bridge, printed step by step.

    PYTHONPATH=clients/python python3 clients/python/examples/demo_session.py --project DIR

Exits 0 when every step worked, 1 when one failed.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

import quorvane  # noqa: E402


def show(label: str, value: object = "") -> None:
    if not isinstance(value, str):
        value = json.dumps(value, ensure_ascii=False)
    print(f"    {label:<22} {value}", flush=True)


def wait_for_status(target: quorvane.Target, status: str, timeout: float = 20.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if target.read_state().status == status:
                return
        except quorvane.QuorvaneError:
            pass
        time.sleep(0.02)
    raise quorvane.QuorvaneTimeout(f"the state file did not say {status!r} within {timeout:g} s")


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--project", required=True, help="the project folder the host serves")
    args = parser.parse_args()
    project = os.path.abspath(args.project)

    client = quorvane.Client(project, timeout=10.0, platform="demo")
    listener = quorvane.Client(project, timeout=10.0, platform="demo-listener", broadcasts=True)
    failures = []
    number = 0

    def step(title: str, action) -> None:
        nonlocal number
        number += 1
        print(f"[{number}] {title}", flush=True)
        try:
            action()
        except Exception as e:  # every step reports its own failure and the session goes on
            failures.append(title)
            print(f"    FAILED: {type(e).__name__}: {e}", flush=True)

    def connect() -> None:
        client.connect()
        greeting = client.greeting
        show("greeting", greeting.line)
        show("server version", str(greeting.server_version))
        show("project root", greeting.project_root or "(none)")

    def ping() -> None:
        show("pong after", f"{client.ping() * 1000:.1f} ms")

    def root() -> None:
        show("answered by the bridge", client.project_root())

    def echo() -> None:
        response = client.call("echo", {"greeting": "hello", "numbers": [1, 2, 3]})
        show("response", response)

    def slow() -> None:
        result = {}
        started = time.monotonic()
        worker = threading.Thread(
            target=lambda: result.update(r=client.call("sleep", {"ms": 1500}))
        )
        worker.start()
        deadline = time.monotonic() + 10
        while client.in_flight == 0 and worker.is_alive() and time.monotonic() < deadline:
            time.sleep(0.005)
        pong = client.ping()
        busy = worker.is_alive()
        show("ping meanwhile", f"pong after {pong * 1000:.1f} ms, sleep still running: {busy}")
        worker.join(30)
        if "r" not in result:
            raise RuntimeError("the sleep command got no response")
        show(
            "sleep answered after", f"{time.monotonic() - started:.2f} s: {result['r']['message']}"
        )

    def listen() -> None:
        listener.connect()
        show("listener", f"second connection on port {listener.port}, announced CLIENT_VERSION=2")

    def reload() -> None:
        show("reload", client.call("simulate_reload", {"ms": 2000})["message"])
        wait_for_status(client.target, quorvane.RELOADING)
        show("state file says", client.target.read_state().describe())
        started = time.monotonic()
        # The time-out (1 s) is shorter than the reload: the client keeps waiting because the
        # state file says "reloading".
        response = client.call("echo", {"sent": "during the reload"}, timeout=1.0)
        show(
            "held, answered after",
            f"{time.monotonic() - started:.2f} s: {json.dumps(response['data'])}",
        )
        show("state file says", client.target.read_state().describe())
        show("listener received", listener.next_broadcast(timeout=10))

    def broadcast() -> None:
        client.call("broadcast", {"note": "hello, every version-2 client"})
        show("listener received", listener.next_broadcast(timeout=10))

    def clients() -> None:
        for entry in client.call("list_clients")["data"]["clients"]:
            show(
                f"client {entry['id']}",
                f"{entry['endpoint']}  platform={entry['platform']}  version={entry['version']}",
            )

    try:
        step("connect and read the greeting", connect)
        step("ping (answered by the bridge itself)", ping)
        step("project root (answered natively, without the editor)", root)
        step("echo command (run by the editor side)", echo)
        step("slow command, with a ping answered meanwhile on the same connection", slow)
        step("listening client for broadcasts", listen)
        step("command during a simulated reload: held, then answered", reload)
        step("broadcast to listening clients", broadcast)
        step("client listing", clients)
    finally:
        listener.close()
        client.close()

    if failures:
        print(f"{len(failures)} step(s) failed: {', '.join(failures)}", flush=True)
        return 1
    print("all steps succeeded", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
