#!/usr/bin/env python3
"""The tool's side of the editor package's end-to-end test (EndToEndTests.cs plays the editor).

Talks to the editor only through the Python client's public API, over TCP, and checks every answer.

usage: end_to_end.py PROJECT_ROOT EXPECTED_PORT   (PYTHONPATH must hold clients/python)
"""
import json
import os
import re
import sys
import threading
import time

from quorvane import Client

ROOT, PORT = sys.argv[1], int(sys.argv[2])
FAILURES = []
BUILTINS = ["editor_state", "play_mode", "execute_menu_item", "refresh_assets", "read_console",
            "find_assets"]


def check(condition, name, detail=None):
    print(("ok   " if condition else "FAIL ") + name, flush=True)
    if not condition:
        FAILURES.append(name)
        if detail is not None:
            print(f"       {detail!r}", flush=True)


def run(client, command_type, params=None, timeout=30.0):
    command = {"type": command_type}
    if params is not None:
        command["params"] = params
    response = client.send(command, timeout=timeout)
    response.pop("request_id", None)
    return response


def data(client, command_type, params=None, timeout=30.0):
    response = run(client, command_type, params, timeout)
    if response.get("success") is not True:
        check(False, f"{command_type} {params} succeeds", response)
        return None
    return response["data"]


def error(client, command_type, params, code, *words):
    """Runs a command that must fail with `code`, its error containing each of `words`."""
    response = run(client, command_type, params)
    ok = (response.get("success") is False and response.get("code") == code
          and all(w in response.get("error", "") for w in words))
    check(ok, f"{command_type} {json.dumps(params)[:70]} is answered {code}", response)
    return response


def next_reload_finished(client, timeout=30.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        message = client.next_broadcast(timeout=max(0.1, deadline - time.monotonic()))
        if isinstance(message, dict) and message.get("type") == "reload_finished":
            return message
    return None


TYPES_OK = {
    "text": "h\u00e9llo \U0001F600", "flag": True, "i8": -128, "u8": 255, "i16": -32768,
    "u16": 65535, "i32": -2147483648, "u32": 4294967295, "i64": -9223372036854775808,
    "u64": 18446744073709551615, "f32": 1.5, "f64": 0.1, "mood": "Angry", "numbers": [1, 2, 3],
    "words": ["a", "b"], "moods": ["Calm"], "maybe": None, "maybeMood": "Calm",
    "raw": {"any": [1, "json", None]},
}


def discovery(client):
    listed = data(client, "list_commands")
    names = [c["name"] for c in listed["commands"]]
    check(names == sorted(names), "list_commands lists the commands sorted by name")
    for name in BUILTINS + ["list_commands", "test_types", "test_shapes"]:
        check(name in names, f"list_commands lists {name}")
    by_name = {c["name"]: c for c in listed["commands"]}
    types = by_name["test_types"]
    check(list(types) == ["name", "description", "params", "result", "timeoutMs", "builtin"],
          "a command's members come in the documented order", list(types))
    check(types["description"] == "Echoes a parameter of every kind" and types["builtin"] is False
          and types["timeoutMs"] == 30000, "test_types has its description, time limit, origin")
    schema = types["params"]
    props = schema["properties"]
    expected = {
        "text": {"type": "string", "description": "Any text"},
        "flag": {"type": "boolean"},
        "i8": {"type": "integer", "minimum": -128, "maximum": 127},
        "u64": {"type": "integer", "minimum": 0, "maximum": 18446744073709551615},
        "f32": {"type": "number"},
        "mood": {"type": "string", "enum": ["Calm", "Angry"]},
        "numbers": {"type": "array", "items": {"type": "integer", "minimum": -2147483648,
                                               "maximum": 2147483647}},
        "words": {"type": "array", "items": {"type": "string"}},
        "maybe": {"type": ["integer", "null"], "minimum": -2147483648, "maximum": 2147483647},
        "maybeMood": {"type": ["string", "null"], "enum": ["Calm", "Angry", None]},
        "raw": {},
        "count": {"type": "integer", "minimum": -2147483648, "maximum": 2147483647,
                  "description": "How many", "default": 1},
        "label": {"type": "string", "default": "none"},
    }
    for name, want in expected.items():
        check(props.get(name) == want, f"the schema of parameter {name}", props.get(name))
    check(schema["$schema"] == "https://json-schema.org/draft/2020-12/schema"
          and schema["type"] == "object" and schema["additionalProperties"] is False,
          "params is a closed draft 2020-12 object schema")
    check(list(props)[:3] == ["text", "flag", "i8"], "properties keep the declaration order")
    check(schema["required"] == [n for n in props if n not in ("count", "label")],
          "every parameter without a default is required", schema["required"])
    result = types["result"]
    check(result["type"] == "object" and result["properties"]["mood"]["enum"] == ["Calm", "Angry"]
          and result["properties"]["Domain"] == {"type": "string"},
          "the result schema has the class's fields and properties", result)
    shapes = by_name["test_shapes"]["result"]["properties"]
    check(shapes["counts"] == {"type": "object", "additionalProperties": {
        "type": "integer", "minimum": -2147483648, "maximum": 2147483647}}
          and shapes["points"]["items"]["properties"] == {"x": {"type": "number"},
                                                           "y": {"type": "number"}}
          and shapes["raw"] == {}, "dictionaries, lists of structs and raw JSON in a result schema",
          shapes)
    check(by_name["test_throw"]["result"] == {"type": "null"}, "a void command's result is null")
    check("result" not in by_name["test_never"], "an untyped deferred result has no schema")
    check(by_name["test_later"]["result"]["type"] == "integer", "a typed deferred result has one")
    check(by_name["test_timeout"]["timeoutMs"] == 300, "a command's own time limit is listed")
    play = by_name["play_mode"]
    check(play["builtin"] is True and play["params"]["properties"]["action"]["enum"]
          == ["enter", "exit", "pause", "resume", "step"] and play["params"]["required"] == ["action"],
          "play_mode is described with its actions", play)
    check(by_name["read_console"]["params"]["properties"]["types"]["items"]["enum"]
          == ["log", "warning", "error", "assert", "exception"], "read_console's types are listed")
    check("required" not in by_name["read_console"]["params"], "no required list when none is")


def parameters(client):
    echo = data(client, "test_types", TYPES_OK)
    want = dict(TYPES_OK, count=1, label="none")
    got = {k: v for k, v in echo.items() if k != "Domain"}
    check(got == want, "every kind of parameter arrives intact, defaults filled in", got)
    echo = data(client, "test_types", dict(TYPES_OK, i32=3.0, u64=1e3, count=7, label="x",
                                            maybe=5, maybeMood=None))
    check(echo["i32"] == 3 and echo["u64"] == 1000 and echo["count"] == 7 and echo["label"] == "x"
          and echo["maybe"] == 5 and echo["maybeMood"] is None,
          "whole numbers written as 3.0 or 1e3 count as integers; given values replace defaults")
    check(data(client, "test_types", dict(TYPES_OK, count=None))["count"] == 1,
          "null for an optional parameter means its default")

    bad = [
        ({"i8": 128}, "\"i8\"", "an integer from -128 to 127", "the number 128"),
        ({"u64": -1}, "\"u64\"", "from 0 to 18446744073709551615", "-1"),
        ({"u64": 18446744073709551616}, "\"u64\"", "18446744073709551616"),
        ({"i32": 1.5}, "\"i32\"", "an integer", "1.5"),
        ({"i32": "3"}, "\"i32\"", "an integer", "the string \"3\""),
        ({"flag": "true"}, "\"flag\"", "true or false", "the string \"true\""),
        ({"text": 5}, "\"text\"", "a string", "the number 5"),
        ({"text": None}, "\"text\"", "a string", "null"),
        ({"f32": 1e39}, "\"f32\"", "a number", "1e+39"),
        ({"mood": "Purple"}, "\"mood\"", "one of \"Calm\", \"Angry\"", "\"Purple\""),
        ({"mood": "angry"}, "\"mood\"", "\"Angry\""),
        ({"numbers": [1, "x"]}, "\"numbers[1]\"", "an integer", "\"x\""),
        ({"numbers": 1}, "\"numbers\"", "an array of integers from -2147483648 to", "the number 1"),
        ({"moods": ["Calm", 1]}, "\"moods[1]\"", "one of \"Calm\", \"Angry\"", "the number 1"),
        ({"words": [None]}, "\"words[0]\"", "a string", "null"),
        ({"extra": 1}, "unknown parameter \"extra\"", "\"text\""),
    ]
    for change, *words in bad:
        error(client, "test_types", dict(TYPES_OK, **change), "invalid_params", "test_types:", *words)
    missing = dict(TYPES_OK)
    del missing["mood"]
    error(client, "test_types", missing, "invalid_params", "\"mood\" is required", "one of")
    error(client, "test_types", [1, 2], "invalid_params", "\"params\" must be a JSON object")
    deep = []
    for _ in range(80):
        deep = [deep]
    error(client, "test_types", dict(TYPES_OK, raw=deep), "invalid_params", "test_types: the command is nested deeper than 64")
    error(client, "editor_state", {"verbose": True}, "invalid_params",
          "unknown parameter \"verbose\"", "takes no parameters")

    shapes = data(client, "test_shapes")
    check(shapes == {"counts": {"a": 1, "b": 2}, "points": [{"x": 1, "y": 2}, {"x": 0.5, "y": -3}],
                     "origin": {"x": 0, "y": 0},
                     "raw": {"big": 123456789012345678901234567890}, "nothing": None},
          "results of every shape are written as JSON", shapes)

    failed = error(client, "test_throw", None, "failed",
                   "InvalidOperationException: the enemy is missing")
    check(failed["error"].startswith("test_throw: "), "a failure names its command", failed)


def registered_from_code(client):
    refused = data(client, "test_register", {"add": True})
    check(refused == 'dynamic_bad: parameter "o" has type Object, which a command cannot take; '
          'use JsonValue for it', "an unusable parameter type is refused when registering", refused)
    listed = {c["name"]: c for c in data(client, "list_commands")["commands"]}
    added = listed.get("dynamic_add", {})
    check(added.get("params", {}).get("required") == ["a", "b"] and added.get("timeoutMs") == 5000
          and "dynamic_bad" not in listed, "a command registered from code is listed", added)
    check(data(client, "dynamic_add", {"a": 2147483647, "b": 1}) == 2147483648,
          "and runs with its parameters bound by name")
    check(data(client, "test_register", {"add": False}) == "removed", "it can be removed")
    data(client, "test_handler", {"installed": False})
    error(client, "dynamic_add", {"a": 1, "b": 2}, "unknown_command")
    data(client, "test_handler", {"installed": True})


def deferred(client):
    check(data(client, "test_later", {"updates": 3}) == 4, "a deferred result answers when done")
    started = time.monotonic()
    error(client, "test_timeout", None, "timeout", "test_timeout: no result within 300 ms")
    check(time.monotonic() - started < 20, "the time-out comes after the command's own limit")
    check(data(client, "test_abandoned") == 1, "and the result is told it was abandoned")
    error(client, "test_fail_later", None, "failed", "test_fail_later: TimeoutException: the job gave up")
    error(client, "test_busy", None, "busy", "the editor is busy baking")
    error(client, "test_cycle", None, "failed", "nested deeper than 64")


def interrupted(client):
    answers = {}

    def wait_forever():
        answers["never"] = run(client, "test_never", timeout=100)

    waiting = threading.Thread(target=wait_forever)
    waiting.start()
    deadline = time.monotonic() + 60
    while "test_never" not in data(client, "test_in_flight") and time.monotonic() < deadline:
        time.sleep(0.05)
    started = time.monotonic()
    check(run(client, "test_reload")["success"] is True, "the reload is asked for")
    waiting.join(60)
    answer = answers.get("never", {})
    check(answer.get("code") == "interrupted"
          and answer.get("error") == "test_never: interrupted by a script reload",
          "a deferred command begun before a reload is answered interrupted", answer)
    check(time.monotonic() - started < 30, "long before its time limit")
    finished = next_reload_finished(client)
    check(finished is not None and isinstance(finished.get("ms"), int) and finished["ms"] >= 0,
          "tools get reload_finished with the reload's length", finished)
    echo = data(client, "test_types", TYPES_OK)
    check(echo["Domain"] != "domain-1", "the new domain answers", echo["Domain"])


def editor_state(client, play_mode="edit"):
    state = data(client, "editor_state")
    check(state == {"version": "2022.3.0f1-standin", "platform": "LinuxEditor",
                    "projectRoot": ROOT, "playMode": play_mode, "compiling": False,
                    "importing": False}, f"editor_state while the editor is in {play_mode} mode", state)


def play_mode(client):
    error(client, "play_mode", {"action": "pause"}, "failed", "not in play mode")
    error(client, "play_mode", {"action": "jump"}, "invalid_params", "\"action\"", "\"enter\"")
    error(client, "play_mode", None, "invalid_params", "\"action\" is required")
    entered = run(client, "play_mode", {"action": "enter"})
    check(entered == {"success": True, "message": "play_mode", "data": {"playMode": "playing"}},
          "entering play mode answers once playing, across the reload it causes", entered)
    next_reload_finished(client)
    editor_state(client, "playing")
    for action, mode in [("enter", "playing"), ("pause", "paused"), ("step", "paused"),
                         ("resume", "playing"), ("step", "paused"), ("exit", "edit"),
                         ("exit", "edit")]:
        got = data(client, "play_mode", {"action": action})
        check(got == {"playMode": mode}, f"play_mode {action} leaves the editor {mode}", got)


def menu_and_assets(client):
    check(data(client, "execute_menu_item", {"path": "Assets/Refresh"}) is True,
          "execute_menu_item runs a menu item")
    check(data(client, "test_menu_items_run") == ["Assets/Refresh"], "the editor ran it")
    error(client, "execute_menu_item", {"path": "No/Such Item"}, "not_found", "\"No/Such Item\"")
    error(client, "execute_menu_item", {"path": ""}, "invalid_params", "\"path\"")
    error(client, "execute_menu_item", {}, "invalid_params", "\"path\" is required")

    check(data(client, "refresh_assets") == {"compiling": False},
          "refresh_assets without script changes starts no compile")
    data(client, "test_compile_on_refresh")
    check(data(client, "refresh_assets", {"force": True}) == {"compiling": True},
          "refresh_assets answers before the reload its compile causes, and says so")
    check(next_reload_finished(client) is not None, "the compile's reload follows")
    editor_state(client)

    textures = data(client, "find_assets", {"filter": "t:Texture2D"})
    check([a["path"] for a in textures["assets"]] == ["Assets/Art/Hero.png", "Assets/Art/Sky.png"]
          and all(a["type"] == "Texture2D" and re.fullmatch("[0-9a-f]{32}", a["guid"])
                  for a in textures["assets"])
          and textures["total"] == 2 and textures["truncated"] is False,
          "find_assets gives the path, type and GUID of each", textures)
    prefabs = data(client, "find_assets", {"filter": "", "folders": ["Assets/Prefabs"]})
    check([(a["path"], a["type"]) for a in prefabs["assets"]]
          == [("Assets/Prefabs/Enemy.prefab", "GameObject")], "find_assets in a folder", prefabs)
    one = data(client, "find_assets", {"max": 1})
    check(len(one["assets"]) == 1 and one["truncated"] is True and one["total"] > 1,
          "find_assets stops at max and says it did", one)
    error(client, "find_assets", {"folders": ["Assets/Nope"]}, "invalid_params", "\"Assets/Nope\"")
    error(client, "find_assets", {"max": 0}, "invalid_params", "\"max\"", "got 0")


def console(client):
    start = data(client, "read_console", {"max": 1000})["after"]
    for i, kind in enumerate(["log", "warning", "error", "log"]):
        data(client, "test_log", {"message": f"entry {i}", "type": kind})
    data(client, "test_log", {"message": "\u00e9" * 20000})
    page = data(client, "read_console", {"after": start, "max": 1000})
    ours = [e for e in page["entries"] if e["message"].startswith("entry ")]
    check([(e["message"], e["type"]) for e in ours]
          == [("entry 0", "log"), ("entry 1", "warning"), ("entry 2", "error"), ("entry 3", "log")],
          "read_console gives the entries in order with their types", ours)
    seqs = [e["seq"] for e in page["entries"]]
    check(seqs == sorted(seqs) and all(s > start for s in seqs) and page["after"] == seqs[-1],
          "sequence numbers grow and after names the last one", page["after"])
    check(all(re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z", e["time"]) for e in ours)
          and all(isinstance(e["stackTrace"], str) for e in ours), "each entry has a time and a stack")
    long_one = page["entries"][-1]
    check(len(long_one["message"].encode()) == 16384, "a long message is cut at 16 KiB",
          len(long_one["message"].encode()))
    warnings = data(client, "read_console", {"after": start, "types": ["warning", "error"]})
    check([e["message"] for e in warnings["entries"]] == ["entry 1", "entry 2"],
          "read_console filters by type", warnings)
    first = data(client, "read_console", {"after": start, "max": 1})
    rest = data(client, "read_console", {"after": first["after"], "max": 1000})
    check(len(first["entries"]) == 1 and first["entries"] + rest["entries"] == page["entries"],
          "polling from the after it gave misses nothing and repeats nothing")
    error(client, "read_console", {"max": 0}, "invalid_params", "\"max\"")
    error(client, "read_console", {"types": ["bogus"]}, "invalid_params", "\"types[0]\"")
    error(client, "read_console", {"after": -1}, "invalid_params", "\"after\"")

    failures = data(client, "read_console", {"after": 0, "max": 1000, "types": ["exception"]})
    check(any("the enemy is missing" in e["message"] and "Throw" in e["stackTrace"]
              for e in failures["entries"]),
          "a failed command's exception reaches the console with its stack trace")
    return page["after"]


def console_across_reload(client, after):
    data(client, "test_reload")
    next_reload_finished(client)
    data(client, "test_log", {"message": "after the reload"})
    page = data(client, "read_console", {"after": after})
    check([e["message"] for e in page["entries"]][-1:] == ["after the reload"]
          and all(e["seq"] > after for e in page["entries"]),
          "after a reload, sequence numbers go on and the old after still works", page)


def legacy(client):
    echoed = run(client, "legacy_echo", {"x": 1})
    check(echoed.get("message") == "legacy" and echoed["data"]["params"] == {"x": 1},
          "a command the registry does not know goes to the CommandHandler", echoed)
    deep = "x"
    for _ in range(100):
        deep = [deep]
    echoed = run(client, "legacy_echo", {"deep": deep})
    check(echoed.get("data", {}).get("params") == {"deep": deep},
          "a command too deep for the registry still reaches the handler", str(echoed)[:200])
    for _ in range(2):
        error(client, "legacy_string", None, "failed", "a JSON string", "not a JSON object")
    error(client, "legacy_array", None, "failed", "a JSON array")
    error(client, "legacy_throw", None, "failed", "ArgumentException: legacy handler broke")
    warnings = data(client, "read_console", {"types": ["warning"], "max": 1000})["entries"]
    string_warnings = [e for e in warnings if "returned a JSON string" in e["message"]]
    check(len(string_warnings) == 1, "a reply that is no object is warned about once per kind",
          string_warnings)
    exceptions = data(client, "read_console", {"types": ["exception"], "max": 1000})["entries"]
    check(any("legacy handler broke" in e["message"] and "Handle" in e["stackTrace"]
              for e in exceptions), "a handler's exception reaches the console with its stack",
          exceptions[-1:])
    data(client, "test_handler", {"installed": False})
    error(client, "no_such_command", None, "unknown_command", "unknown command: no_such_command")
    data(client, "test_handler", {"installed": True})
    check(run(client, "legacy_echo")["message"] == "legacy", "the handler is back")


def disabled_builtins(client):
    settings = os.path.join(ROOT, "ProjectSettings", "QuorvaneSettings.json")
    with open(settings, encoding="utf-8") as f:
        original = f.read()
    with open(settings, "w", encoding="utf-8") as f:
        json.dump({"port": PORT, "disabledCommands": ["find_assets", "execute_menu_item"]}, f)
    data(client, "test_reload")
    next_reload_finished(client)
    data(client, "test_handler", {"installed": False})
    names = [c["name"] for c in data(client, "list_commands")["commands"]]
    check("find_assets" not in names and "execute_menu_item" not in names
          and "read_console" in names, "built-ins named in the settings are off", names)
    error(client, "find_assets", None, "unknown_command")
    with open(settings, "w", encoding="utf-8") as f:
        f.write(original)
    data(client, "test_reload")
    next_reload_finished(client)
    names = [c["name"] for c in data(client, "list_commands")["commands"]]
    check("find_assets" in names, "and on again when the settings no longer name them")


def main():
    with Client(ROOT, broadcasts=True, timeout=60) as client:
        check(client.port == PORT, "the bridge listens on the project's fixed port", client.port)
        listed = run(client, "list_commands")
        check(listed["success"] is True and re.fullmatch(r"\d+ commands", listed["message"]),
              "list_commands says how many", listed.get("message"))
        editor_state(client)
        discovery(client)
        parameters(client)
        deferred(client)
        registered_from_code(client)
        legacy(client)
        after = console(client)
        menu_and_assets(client)
        play_mode(client)
        interrupted(client)
        console_across_reload(client, after)
        disabled_builtins(client)
    if FAILURES:
        print(f"{len(FAILURES)} failed", flush=True)
        sys.exit(1)
    print("all passed", flush=True)


if __name__ == "__main__":
    main()
