#!/usr/bin/env python3
"""Gathers one benchmark run's figures (bench/run.sh) into one JSON.

Usage: results.py DIR. DIR holds each binary's JSON: the Google Benchmark
files (kab_bench_*.json, their own format) and those of kab_e2e_bench and, when
run, kab_load_bench. Writes DIR/figures.json, every file under its binary's
name beside what was run where, and DIR/latency.dat, the latency table for
bench/latency.gp: one row per chat size, columns

  lines  KAB p50 p99  KAB on the big site p50 p99  ngircd one reading process
  p50 p99  ngircd a process per receiver p50 p99  fan-out floor p50 p99

in milliseconds ("NaN" where a figure is missing, which gnuplot leaves out).
"""
import json
import os
import platform
import sys
import time


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def latency_rows(e2e):
    """The rows of latency.dat from kab_e2e_bench's figures."""
    series = ["kab", "kab_site_lines", "irc_one_process", "irc_process_each", "fanout_floor"]
    rows = []
    for size in e2e.get("sizes", []):
        row = [str(size["lines"])]
        for name in series:
            figure = size.get(name) or {}
            for key in ("p50_ms", "p99_ms"):
                value = figure.get(key)
                # A run that did not happen has no batches: its 0 is no figure.
                row.append("NaN" if not figure.get("batch_p50_ms") or value is None
                           else "%.4f" % value)
        rows.append(" ".join(row))
    return rows


def main():
    if len(sys.argv) != 2:
        print("usage: results.py DIR", file=sys.stderr)
        return 2
    out = sys.argv[1]
    figures = {
        "run": {
            "utc": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()),
            "machine": platform.node(),
            "cores": os.cpu_count(),
            "load_average_at_end": list(os.getloadavg()),
        }
    }
    try:
        with open(os.path.join(out, "loadavg-start"), encoding="utf-8") as f:
            figures["run"]["load_average_at_start"] = [float(v) for v in f.read().split()[:3]]
    except (OSError, ValueError):
        pass
    status = 0
    for name in sorted(os.listdir(out)):
        if not name.endswith(".json") or name == "figures.json":
            continue
        try:
            figures[name[:-len(".json")]] = load(os.path.join(out, name))
        except (OSError, ValueError) as error:
            print("cannot read %s: %s" % (name, error), file=sys.stderr)
            status = 1
    with open(os.path.join(out, "figures.json"), "w", encoding="utf-8") as f:
        json.dump(figures, f, indent=1)
        f.write("\n")
    e2e = figures.get("kab_e2e_bench")
    if not e2e:
        print("no kab_e2e_bench figures: no latency table", file=sys.stderr)
        return 1
    with open(os.path.join(out, "latency.dat"), "w", encoding="utf-8") as f:
        f.write("# lines kab_p50 kab_p99 site_lines_p50 site_lines_p99 irc1_p50 irc1_p99 "
                "ircp_p50 ircp_p99 floor_p50 floor_p99 (ms); site_lines = %s\n"
                % e2e.get("site_lines"))
        for row in latency_rows(e2e):
            f.write(row + "\n")
    return status


if __name__ == "__main__":
    sys.exit(main())
