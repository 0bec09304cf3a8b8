"""The command line: quorvane (or python3 -m quorvane) [target options] COMMAND [options]."""

from __future__ import annotations

import argparse
import json
import os
import shutil
import sys
import textwrap
import time
from typing import Any, Dict, List, NoReturn, Optional

from . import __version__
from .checks import MAX_SECONDS, port_number, seconds
from .client import Client
from .connecting import port_accepts
from .discovery import BridgeState, Target
from .doctor import diagnose
from .errors import ConnectError, DiscoveryError, NotLoopback, QuorvaneError, QuorvaneTimeout
from .protocol import stale_state_file

# The name the help shows: the installed script's, unless __main__ says it runs as a module.
PROG = "quorvane"

DESCRIPTION = """\
Talk to the Quorvane bridge inside a running editor.

The target is a project folder (its state file is PROJECT/Library/QuorvaneBridge.json), a state
file, or a port; with none of them the current directory is taken as the project folder. Target
options may be given before or after the command.
"""

EPILOG = """\
exit status: 0 on success; 1 when the command failed, doctor found a problem or status found a
stale state file; 2 for bad usage; 130 when interrupted (listen ends with 0 on Ctrl-C).

examples:
  {prog} --project ~/Game status
  {prog} --project ~/Game --wait 120 ping
  {prog} --project ~/Game commands
  {prog} --project ~/Game send '{{"type":"echo","params":{{"x":1}}}}'
  {prog} --port 6400 listen --count 1
  {prog} --project ~/Game doctor --probe-bytes 1048576
"""

_DEFAULTS = {
    "project": None,
    "state_file": None,
    "port": None,
    "host": "127.0.0.1",
    "timeout": 10.0,
    "wait": None,
}


MAX_PROBE_BYTES = (1 << 31) - 1


def _seconds(text: str) -> float:
    """A positive, finite number of seconds, at most MAX_SECONDS: the library's own rule."""
    try:
        return seconds(float(text), "")
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a number of seconds above 0 and at most {MAX_SECONDS:g}"
        ) from None


def _port(text: str) -> int:
    try:
        return port_number(int(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not an integer from 1 to 65535") from None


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
        type=_port,
        default=default("port"),
        help="connect to this port instead of the one the state file names",
    )
    group.add_argument(
        "--host",
        metavar="ADDR",
        default=default("host"),
        help="the loopback address to connect to: 127.0.0.1 (default), another address of "
        "127.0.0.0/8, or ::1",
    )
    group.add_argument(
        "--timeout",
        metavar="SECONDS",
        type=_seconds,
        default=default("timeout"),
        help="how long to wait for a connection, a pong or a response (default 10); a wait for "
        "a response is renewed while the editor reloads",
    )
    group.add_argument(
        "--wait",
        metavar="SECONDS",
        type=_seconds,
        default=default("wait"),
        help="for scripts that have just started the editor: wait up to SECONDS for its state "
        "file and a greeting (status: a port that accepts; doctor: all being well) instead of "
        "failing at once",
    )


def build_parser(prog: str = PROG) -> argparse.ArgumentParser:
    parser = _Parser(
        prog=prog,
        description=DESCRIPTION,
        epilog=EPILOG.format(prog=prog),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    _target_options(parser, suppress=False)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    def command(name: str, help_text: str) -> argparse.ArgumentParser:
        sub = commands.add_parser(name, help=help_text, description=help_text)
        _target_options(sub, suppress=True)
        return sub

    status = command(
        "status",
        "print what the state file says, and whether anything accepts connections on its port",
    )
    status.add_argument("--json", action="store_true", help="print the state file's JSON")
    command("ping", "ping the bridge and print the round trip")
    command("root", "print the project folder, as the bridge answers it")
    listing = command(
        "commands", "list the commands the editor runs, with their descriptions and parameters"
    )
    listing.add_argument(
        "--json", action="store_true", help="print the editor's list as JSON, schemas and all"
    )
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
        wait=args.wait,
        **options,
    )


def _print_json(value: Any) -> None:
    print(json.dumps(value, indent=2, ensure_ascii=False))


# How often a command that waits (--wait) looks again.
_WAIT_SLICE = 0.25


def _deadline(args: argparse.Namespace) -> Optional[float]:
    return None if args.wait is None else time.monotonic() + args.wait


def _pause_until(deadline: Optional[float]) -> bool:
    """Sleeps a slice before the next look; False when there is no time left for one."""
    remaining = 0.0 if deadline is None else deadline - time.monotonic()
    if remaining <= 0:
        return False
    time.sleep(min(_WAIT_SLICE, remaining))
    return True


def _current_state(target: Target, args: argparse.Namespace) -> "tuple[BridgeState, bool]":
    """The state file and whether it is stale (it names a port where nothing accepts
    connections). With --wait, looks again until it names a port that accepts."""
    deadline = _deadline(args)
    while True:
        try:
            state = target.read_state()
        except DiscoveryError:
            if _pause_until(deadline):
                continue
            raise
        assert state is not None
        stale = state.running and not port_accepts(target.host, state.port, args.timeout)
        if (state.running and not stale) or not _pause_until(deadline):
            return state, stale


def cmd_status(args: argparse.Namespace) -> int:
    target = _target(args)
    if target.state_file is None:
        raise ValueError("status reads a state file: give --project or --state-file")
    state, stale = _current_state(target, args)
    if args.json:
        _print_json(state.raw)
    else:
        age = state.age_seconds()
        status = state.status
        if stale:
            status = (
                f"stale (the file says {state.status}, but nothing accepts connections on port "
                f"{state.port})"
            )
        print(f"state file:   {state.path}")
        print(f"status:       {status}")
        print(f"port:         {state.port}")
        print(f"project path: {state.project_path}")
        print(f"reason:       {state.reason}")
        print(
            f"last updated: {state.last_updated}"
            + (f" ({age:.0f} s ago)" if age is not None else "")
        )
    if stale:
        print(f"quorvane: error: {stale_state_file(state)}", file=sys.stderr)
        return 1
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


def cmd_commands(args: argparse.Namespace) -> int:
    with _client(args) as client:
        listed = client.commands()
    if args.json:
        _print_json(listed)
    else:
        # Piped output gets the width of the project's own text, not the 80 columns of a guess.
        print(command_table(listed, shutil.get_terminal_size((100, 24)).columns), end="")
    return 0


def command_table(commands: List[Dict[str, Any]], width: int = 100) -> str:
    """Name, description and parameters of each command, in columns that fit `width`."""
    rows = [("NAME", "DESCRIPTION", "PARAMETERS")] + [
        (
            str(entry.get("name", "")),
            " ".join(str(entry.get("description") or "").split()),
            describe_params(entry.get("params")),
        )
        for entry in commands
    ]
    name_width = max(len(row[0]) for row in rows)
    params_width = min(max(len(row[2]) for row in rows), 36)
    text_width = max(24, max(width, 80) - name_width - params_width - 5)
    lines = []
    for name, description, params in rows:
        text = textwrap.wrap(description, text_width) or [""]
        wrapped = textwrap.wrap(params, params_width) or [""]
        for i in range(max(len(text), len(wrapped))):
            cells = [
                name if i == 0 else "",
                text[i] if i < len(text) else "",
                wrapped[i] if i < len(wrapped) else "",
            ]
            lines.append(
                f"{cells[0]:<{name_width}}  {cells[1]:<{text_width}}  {cells[2]}".rstrip()
            )
    return "\n".join(lines) + "\n"


def describe_params(schema: Any) -> str:
    """A JSON Schema of a command's params in a few words: each member with its type, and
    whether it is required or has a default."""
    if not isinstance(schema, dict):
        return "any"
    properties = schema.get("properties")
    if not isinstance(properties, dict) or not properties:
        if schema.get("additionalProperties") is False:
            return "none"
        kind = _schema_type(schema)
        return "any" if kind in ("any", "object") else kind
    required = schema.get("required")
    required = required if isinstance(required, list) else []
    parts = []
    for name, member in properties.items():
        notes = [_schema_type(member)]
        if name in required:
            notes.append("required")
        elif isinstance(member, dict) and "default" in member:
            notes.append(f"default {json.dumps(member['default'])}")
        parts.append(f"{name} ({', '.join(notes)})")
    if schema.get("additionalProperties") not in (None, False):
        parts.append("others")
    return ", ".join(parts)


def _schema_type(schema: Any) -> str:
    if not isinstance(schema, dict):
        return "any"
    kind = schema.get("type")
    if isinstance(kind, list):
        return " or ".join(str(k) for k in kind)
    if isinstance(schema.get("enum"), list):
        return "one of " + ", ".join(json.dumps(v) for v in schema["enum"])
    if kind == "array" and isinstance(schema.get("items"), dict):
        return f"array of {_schema_type(schema['items'])}"
    return str(kind) if kind else "any"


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
    target = _target(args)
    deadline = _deadline(args)
    while True:
        findings = diagnose(target, timeout=args.timeout, probe_bytes=args.probe_bytes)
        if all(f.ok for f in findings) or not _pause_until(deadline):
            break
    for finding in findings:
        print(finding.sentence)
    return 0 if all(f.ok for f in findings) else 1


COMMANDS = {
    "status": cmd_status,
    "ping": cmd_ping,
    "root": cmd_root,
    "commands": cmd_commands,
    "send": cmd_send,
    "listen": cmd_listen,
    "doctor": cmd_doctor,
}


def main(argv: Optional[List[str]] = None, prog: str = PROG) -> int:
    parser = build_parser(prog)
    args = parser.parse_args(argv)
    try:
        return COMMANDS[args.command](args)
    except QuorvaneError as e:
        waited = ""
        retried = isinstance(e, (DiscoveryError, ConnectError)) and not isinstance(e, NotLoopback)
        if args.wait is not None and retried:
            waited = f" (still so after waiting {args.wait:g} s)"
        print(f"quorvane: error: {e}{waited}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"quorvane: error: {e}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("quorvane: interrupted", file=sys.stderr)
        return 130
