"""The command line: python3 -m quorvane [target options] COMMAND [command options]."""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from typing import Any, List, NoReturn, Optional

from .client import Client
from .discovery import Target
from .doctor import diagnose
from .errors import QuorvaneError, QuorvaneTimeout

PROG = "python3 -m quorvane"

DESCRIPTION = """\
Talk to the Quorvane bridge inside a running editor.

The target is a project folder (its state file is PROJECT/Library/QuorvaneBridge.json), a state
file, or a port; with none of them the current directory is taken as the project folder. Target
options may be given before or after the command.
"""

EPILOG = """\
exit status: 0 on success; 1 when the command failed or doctor found a problem; 2 for bad
usage; 130 when interrupted (listen ends with 0 on Ctrl-C).

examples:
  python3 -m quorvane --project ~/Game status
  python3 -m quorvane --project ~/Game send '{"type":"echo","params":{"x":1}}'
  python3 -m quorvane --port 6400 listen --count 1
  python3 -m quorvane --project ~/Game doctor --probe-bytes 1048576
"""

_DEFAULTS = {
    "project": None,
    "state_file": None,
    "port": None,
    "host": "127.0.0.1",
    "timeout": 10.0,
}


# Longer waits gain nothing and overflow the system's timers.
MAX_SECONDS = 86400.0
MAX_PROBE_BYTES = (1 << 31) - 1


def _seconds(text: str) -> float:
    """A positive, finite number of seconds, at most MAX_SECONDS."""
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and 0 < value <= MAX_SECONDS):
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of seconds above 0 and at most {MAX_SECONDS:g}"
        )
    return value


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> "NoReturn":
        # One line, like every other error of the command line.
        self.exit(2, f"quorvane: error: {message} (see {self.prog} --help)\n")


def _target_options(parser: argparse.ArgumentParser, suppress: bool) -> None:
    def default(name: str) -> Any:
        return argparse.SUPPRESS if suppress else _DEFAULTS[name]

    group = parser.add_argument_group("target options")
    group.add_argument(
        "--project",
        metavar="DIR",
        default=default("project"),
        help="the editor's project folder; the bridge must announce this project",
    )
    group.add_argument(
        "--state-file",
        metavar="PATH",
        default=default("state_file"),
        help="the bridge's state file (default: PROJECT/Library/QuorvaneBridge.json)",
    )
    group.add_argument(
        "--port",
        metavar="N",
        type=int,
        default=default("port"),
        help="connect to this port instead of the one the state file names",
    )
    group.add_argument(
        "--host",
        metavar="ADDR",
        default=default("host"),
        help="the loopback address to connect to: 127.0.0.1 (default) or ::1",
    )
    group.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=_seconds,
        default=default("timeout"),
        help="how long to wait for a connection, a pong or a response (default 10); a wait for "
        "a response is renewed while the editor reloads",
    )


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description=DESCRIPTION,
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    _target_options(parser, suppress=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        _target_options(sub, suppress=True)
        return sub

    status = command("status", "print what the state file says (no connection is made)")
    status.add_argument("--json", action="store_true", help="print the state file's JSON")
    command("ping", "ping the bridge and print the round trip")
    command("root", "print the project folder, as the bridge answers it")
    send = command("send", "send one JSON command and print the response")
    send.add_argument(
        "json",
        metavar="JSON",
        help='the command, a JSON object such as \'{"type":"echo","params":{}}\'; - reads stdin',
    )
    listen = command(
        "listen", "announce client version 2 and print each broadcast as one JSON line"
    )
    listen.add_argument("--count", metavar="N", type=int, help="stop after N broadcasts")
    listen.add_argument("--duration", metavar="S", type=_seconds, help="stop after S seconds")
    doctor = command("doctor", "explain why a tool cannot connect, or say that all is well")
    doctor.add_argument(
        "--probe-bytes",
        metavar="N",
        type=int,
        help="also send a frame of N bytes to find out whether the bridge's frame limit allows it",
    )
    return parser


def _target(args: argparse.Namespace) -> Target:
    project = args.project
    if project is None and args.state_file is None and args.port is None:
        project = os.getcwd()
    return Target.make(project=project, state_file=args.state_file, port=args.port, host=args.host)


def _client(args: argparse.Namespace, **options: Any) -> Client:
    target = _target(args)
    return Client(
        target.project,
        state_file=target.state_file,
        port=target.port,
        host=target.host,
        timeout=args.timeout,
        connect_timeout=min(args.timeout, 10.0),
        **options,
    )


def _print_json(value: Any) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


def cmd_status(args: argparse.Namespace) -> int:
    target = _target(args)
    if target.state_file is None:
        raise ValueError("status reads a state file: give --project or --state-file")
    state = target.read_state()
    assert state is not None
    if args.json:
        _print_json(state.raw)
        return 0
    age = state.age_seconds()
    print(f"state file:   {state.path}")
    print(f"status:       {state.status}")
    print(f"port:         {state.port}")
    print(f"project path: {state.project_path}")
    print(f"reason:       {state.reason}")
    print(
        f"last updated: {state.last_updated}" + (f" ({age:.0f} s ago)" if age is not None else "")
    )
    return 0


def cmd_ping(args: argparse.Namespace) -> int:
    with _client(args) as client:
        seconds = client.ping()
        print(f"pong from port {client.port} in {seconds * 1000:.1f} ms")
    return 0


def cmd_root(args: argparse.Namespace) -> int:
    with _client(args) as client:
        print(client.project_root())
    return 0


def _reject_constant(name: str) -> Any:
    raise ValueError(f"{name} is not a JSON number")


def _read_command(text: str) -> Any:
    try:
        command = json.loads(text, parse_constant=_reject_constant)
    except (ValueError, RecursionError) as e:
        raise ValueError(f"the command is not valid JSON: {e}") from None
    if not isinstance(command, dict):
        raise ValueError("the command must be a JSON object")
    # As in Client.send, a null id means none: the client then makes one up.
    if command.get("request_id") is not None and not isinstance(command["request_id"], str):
        raise ValueError('"request_id" must be a string; the bridge only routes string ids')
    return command


def cmd_send(args: argparse.Namespace) -> int:
    command = _read_command(sys.stdin.read() if args.json == "-" else args.json)
    with _client(args) as client:
        response = client.send(command)
    _print_json(response)
    return 1 if isinstance(response, dict) and response.get("success") is False else 0


# How often listen looks whether the client reconnected, to print the new port.
_LISTEN_SLICE = 0.25


def cmd_listen(args: argparse.Namespace) -> int:
    if args.count is not None and args.count < 1:
        raise ValueError("--count must be at least 1")
    deadline = None if args.duration is None else time.monotonic() + args.duration
    received = 0
    with _client(args, broadcasts=True) as client:
        print(f"listening for broadcasts on port {client.port}", file=sys.stderr, flush=True)
        reconnects = client.reconnects
        try:
            while args.count is None or received < args.count:
                wait = _LISTEN_SLICE if deadline is None else deadline - time.monotonic()
                if wait <= 0:
                    break
                try:
                    message = client.next_broadcast(timeout=min(wait, _LISTEN_SLICE))
                except QuorvaneTimeout:
                    message = None
                if client.reconnects != reconnects and client.port is not None:
                    reconnects = client.reconnects
                    print(
                        f"listening for broadcasts on port {client.port} (reconnected)",
                        file=sys.stderr,
                        flush=True,
                    )
                if message is None:
                    continue
                if isinstance(message, bytes):
                    message = message.decode("utf-8", errors="replace")
                print(json.dumps(message, ensure_ascii=False), flush=True)
                received += 1
        except KeyboardInterrupt:
            pass
    return 0


def cmd_doctor(args: argparse.Namespace) -> int:
    if args.probe_bytes is not None and not 1 <= args.probe_bytes <= MAX_PROBE_BYTES:
        raise ValueError(f"--probe-bytes must be from 1 to {MAX_PROBE_BYTES}")
    findings = diagnose(_target(args), timeout=args.timeout, probe_bytes=args.probe_bytes)
    for finding in findings:
        print(finding.sentence)
    return 0 if all(f.ok for f in findings) else 1


COMMANDS = {
    "status": cmd_status,
    "ping": cmd_ping,
    "root": cmd_root,
    "send": cmd_send,
    "listen": cmd_listen,
    "doctor": cmd_doctor,
}


def main(argv: Optional[List[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except QuorvaneError as e:
        print(f"quorvane: error: {e}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"quorvane: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("quorvane: interrupted", file=sys.stderr)
        return 130
