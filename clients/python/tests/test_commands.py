"""Discovery of the editor's commands: the library call, the command line's table, and what
doctor says of them, against the host and against an editor that does not list its commands."""

import json
import unittest

from support import HostTestCase, quorvane
from test_cli import run_cli
from quorvane.cli import command_table, describe_params
from quorvane.doctor import diagnose


class CommandListTest(HostTestCase):
    def test_the_host_lists_what_it_runs(self):
        project = self.make_project()
        self.start_host(project)
        client = self.client(project)
        listed = client.commands()
        names = [entry["name"] for entry in listed]
        self.assertIn("list_commands", names)
        # What the list says is what the editor runs: a listed command is not refused as unknown.
        for name in ["echo", "list_clients"]:
            self.assertIn(name, names)
            self.assertTrue(client.call(name)["success"])
        sleep = next(entry for entry in listed if entry["name"] == "sleep")
        self.assertEqual(sleep["params"]["required"], ["ms"])

        table = run_cli(self.tmp, "--project", project, "commands")
        self.assertEqual(table.returncode, 0, table.stderr)
        lines = table.stdout.splitlines()
        self.assertRegex(lines[0], r"^NAME\s+DESCRIPTION\s+PARAMETERS$")
        for name in names:
            self.assertTrue(any(line.startswith(name + " ") for line in lines), name)
        self.assertRegex(table.stdout, r"(?m)^sleep\s.*ms \(integer, required\)$")
        raw = run_cli(self.tmp, "--project", project, "commands", "--json")
        self.assertEqual(raw.returncode, 0, raw.stderr)
        self.assertEqual(json.loads(raw.stdout), listed)

        findings = diagnose(quorvane.Target.make(project=project))
        self.assertEqual([f.code for f in findings], ["ok"])
        self.assertIn(f"the editor lists {len(listed)} commands", findings[0].sentence)

    def test_an_editor_that_does_not_list_its_commands(self):
        older = self.older_bridge()
        client = self.client(port=older.port)
        self.assertGreaterEqual(client.ping(), 0)
        with self.assertRaises(quorvane.CommandListUnavailable) as caught:
            client.commands()
        self.assertIsInstance(caught.exception, quorvane.CommandFailed)
        self.assertEqual(
            str(caught.exception),
            "the editor does not list its commands: it answered list_commands with "
            "'unknown command type: list_commands' (its scripts may be older than command "
            "discovery)",
        )

        listing = run_cli(self.tmp, "--port", str(older.port), "commands")
        self.assertEqual(listing.returncode, 1)
        self.assertEqual(listing.stdout, "")
        self.assertEqual(
            listing.stderr.strip(), f"quorvane: error: {caught.exception}", listing.stderr
        )

        # Not a fault of the bridge: doctor still finds all well, and says why there is no count.
        findings = diagnose(quorvane.Target.make(port=older.port))
        self.assertEqual([(f.code, f.ok) for f in findings], [("ok", True)])
        self.assertIn("the editor does not list its commands", findings[0].sentence)

    def test_a_list_over_the_frame_limit_is_not_called_unknown(self):
        # The host's list is several KiB; under a small limit the bridge answers in its place.
        project = self.make_project()
        self.start_host(project, max_frame_bytes=2048)
        with self.assertRaises(quorvane.CommandFailed) as caught:
            self.client(project).commands()
        self.assertNotIsInstance(caught.exception, quorvane.CommandListUnavailable)
        self.assertRegex(str(caught.exception), r"exceeds the frame limit of 2048 bytes")


class ParamsInWordsTest(unittest.TestCase):
    def test_schemas(self):
        cases = [
            (None, "any"),
            ({}, "any"),
            ({"type": "object", "additionalProperties": True}, "any"),
            ({"type": "object", "properties": {}, "additionalProperties": False}, "none"),
            ({"type": "string"}, "string"),
            (
                {
                    "type": "object",
                    "properties": {
                        "ms": {"type": "integer"},
                        "mode": {"enum": ["fast", "safe"], "default": "safe"},
                        "paths": {"type": "array", "items": {"type": "string"}},
                        "value": {"type": ["number", "null"]},
                    },
                    "required": ["ms"],
                },
                'ms (integer, required), mode (one of "fast", "safe", default "safe"), '
                "paths (array of string), value (number or null)",
            ),
            (
                {"properties": {"x": True}, "additionalProperties": {"type": "string"}},
                "x (any), others",
            ),
        ]
        for schema, words in cases:
            with self.subTest(schema=schema):
                self.assertEqual(describe_params(schema), words)

    def test_table_wraps_to_the_width(self):
        commands = [
            {"name": "a", "description": "word " * 40, "params": {"type": "object"}},
            {"name": "long_name", "description": "", "params": None},
            {"name": "odd", "description": None},
        ]
        table = command_table(commands, 80)
        lines = table.splitlines()
        self.assertTrue(all(len(line) <= 80 for line in lines), table)
        names = [line.split()[0] for line in lines if not line.startswith(" ")]
        self.assertEqual(names, ["NAME", "a", "long_name", "odd"])
        self.assertEqual(table.count("word"), 40)


if __name__ == "__main__":
    unittest.main()
