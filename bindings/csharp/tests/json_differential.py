#!/usr/bin/env python3
"""Checks the package's JSON reader and writer against Python's json module, which shares no code
with them. Both directions, on generated documents:

1. Python's documents (every escape, astral characters, 64-bit and longer integers, doubles of any
   magnitude, nesting) go through the C# reader and writer and must come back equal.
2. The C# writer's documents must be read by Python in strict mode, and Python's own rendering of
   them must come back equal through the C# reader and writer.
3. Texts that Python's strict reading refuses (with the duplicates and the constants Python
   tolerates by default counted as refused) must be refused by the C# reader too.

usage: json_differential.py MONO JSON_TESTS_EXE
"""
import json
import random
import subprocess
import sys

COUNT = 400
SEED = 20261225


def strict_loads(text):
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise ValueError(f"duplicate member {key!r}")
            seen[key] = value
        return seen

    def no_constant(name):
        raise ValueError(f"{name} is not JSON")

    return json.loads(text, object_pairs_hook=no_duplicates, parse_constant=no_constant)


def random_string(rng):
    parts = []
    for _ in range(rng.randrange(12)):
        kind = rng.randrange(6)
        if kind == 0:
            parts.append(chr(rng.randrange(0x20)))
        elif kind == 1:
            parts.append(rng.choice('"\\/'))
        elif kind == 2:
            parts.append(chr(rng.randrange(0x10000, 0x110000)))
        elif kind == 3:
            c = rng.randrange(0x80, 0x10000)
            parts.append("\u00e9" if 0xD800 <= c <= 0xDFFF else chr(c))
        else:
            parts.append(chr(rng.randrange(0x20, 0x7F)))
    return "".join(parts)


def random_value(rng, depth=0):
    pick = rng.randrange(7 if depth > 8 else 9)
    if pick == 0:
        return None
    if pick == 1:
        return rng.random() < 0.5
    if pick == 2:
        return rng.choice([0, -1, -(2**63), 2**63 - 1, 2**64 - 1, 2**64, -(2**63) - 1,
                           10**30, rng.randrange(-(2**64), 2**64)])
    if pick == 3:
        return rng.uniform(-1, 1) * 10.0 ** rng.randrange(-320, 300)
    if pick in (4, 5):
        return random_string(rng)
    if pick == 6:
        return [random_value(rng, depth + 1) for _ in range(rng.randrange(6))]
    return {random_string(rng): random_value(rng, depth + 1) for _ in range(rng.randrange(6))}


def run(mono, exe, args, lines):
    done = subprocess.run([mono, "--debug", exe, *args], input="".join(l + "\n" for l in lines),
                          capture_output=True, encoding="utf-8", timeout=240, check=False)
    if done.returncode != 0:
        sys.exit(f"FAIL {exe} {' '.join(args)} exited with {done.returncode}: {done.stderr}")
    # Only line feeds end a line: the writer leaves U+2028, U+0085 and the like as they are, and
    # splitlines() would cut there.
    return done.stdout.split("\n")[:-1]


BAD = ['[1,]', '{"a":1,"a":2}', 'NaN', '[Infinity]', '01', '[.5]', '"\t"',
       '{"a":1}x', "\ufeff{}", '[1e]', '"\\u00g0"', '{"a"}', '[-]', 'true false']
# Escaped halves of a surrogate pair name no character, so the C# reader refuses them where Python
# passes them on as lone surrogates.
LONE_SURROGATES = ['"\\ud800"', '"\\udc00\\ud800"', '["\\ud83d", 1]', '{"\\ude00": 1}']


def main():
    mono, exe = sys.argv[1], sys.argv[2]
    rng = random.Random(SEED)
    failures = 0

    documents = [random_value(rng) for _ in range(COUNT)]
    texts = [json.dumps(d, ensure_ascii=rng.random() < 0.5) for d in documents]
    for document, text, echoed in zip(documents, texts, run(mono, exe, ["echo"], texts)):
        if echoed.startswith("ERROR") or strict_loads(echoed) != document:
            failures += 1
            print(f"FAIL Python's document {text[:120]!r} came back as {echoed[:120]!r}")
    print(f"ok   {COUNT} documents of Python read and written back by C#")

    generated = run(mono, exe, ["generate", str(SEED), str(COUNT)], [])
    if len(generated) != COUNT:
        sys.exit(f"FAIL expected {COUNT} generated documents, got {len(generated)}")
    parsed = []
    for text in generated:
        try:
            parsed.append(strict_loads(text))
        except ValueError as error:
            failures += 1
            parsed.append(None)
            print(f"FAIL Python refuses the C# document {text[:120]!r}: {error}")
    print(f"ok   {COUNT} documents written by C# read by Python")
    rendered = [json.dumps(p) for p in parsed]
    for original, text, echoed in zip(parsed, rendered, run(mono, exe, ["echo"], rendered)):
        if echoed.startswith("ERROR") or strict_loads(echoed) != original:
            failures += 1
            print(f"FAIL Python's rendering {text[:120]!r} came back as {echoed[:120]!r}")
    print(f"ok   Python's renderings of them read and written back by C#")

    for text, echoed in zip(BAD, run(mono, exe, ["echo"], BAD)):
        try:
            strict_loads(text)
            python_refuses = False
        except ValueError:
            python_refuses = True
        if not python_refuses or not echoed.startswith("ERROR"):
            failures += 1
            print(f"FAIL {text!r}: Python refuses it: {python_refuses}; C# gave {echoed!r}")
    print(f"ok   {len(BAD)} texts refused by both")

    for text, echoed in zip(LONE_SURROGATES, run(mono, exe, ["echo"], LONE_SURROGATES)):
        if not echoed.startswith("ERROR"):
            failures += 1
            print(f"FAIL {text!r}: a lone surrogate escape is read as {echoed!r}")
    print(f"ok   {len(LONE_SURROGATES)} lone surrogate escapes refused")

    if failures:
        sys.exit(f"{failures} failed")
    print("all passed")


if __name__ == "__main__":
    main()
