#!/usr/bin/env python3
"""Prints the injection benchmark's JSON output (stdin) as a Markdown table, one row per shape.

  quorvane_injection_bench --benchmark_format=json --benchmark_repetitions=3 \
      --benchmark_report_aggregates_only=true | bench/injection/table.py

With repetitions the medians are shown, otherwise the single runs.
"""
import json
import sys

run = json.load(sys.stdin)
figures = {}
for entry in run["benchmarks"]:
    name = entry.get("run_name", entry["name"])
    if entry.get("run_type") == "aggregate" and entry.get("aggregate_name") != "median":
        continue
    mode, shape = name.removesuffix("/real_time").split("/", 1)
    small = shape.endswith("_small")
    shape = shape[: -len("_small")] if small else shape
    figures.setdefault(shape, {})[(mode, small)] = entry["bytes_per_second"] / 1e6


def cell(shape, mode, small):
    value = figures[shape].get((mode, small))
    if value is None:
        return ""
    return f"{value:,.1f}" if value < 10 else f"{value:,.0f}"


context = run["context"]
print(f"{context.get('num_cpus')} CPUs at {context.get('mhz_per_cpu')} MHz, "
      f"load average {', '.join(f'{x:.1f}' for x in context.get('load_avg', []))}; MB/s")
print()
print("| Shape | with id | without id | with id (small) | reference (small) | small: injector / reference |")
print("|---|---:|---:|---:|---:|---:|")
for shape, values in figures.items():
    ratio = ""
    if ("with_id", True) in values and ("reference", True) in values:
        ratio = f"{values[('with_id', True)] / values[('reference', True)]:,.0f}x"
    print(f"| {shape} | {cell(shape, 'with_id', False)} | {cell(shape, 'without_id', False)} | "
          f"{cell(shape, 'with_id', True)} | {cell(shape, 'reference', True)} | {ratio} |")
