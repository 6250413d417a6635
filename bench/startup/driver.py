#!/usr/bin/env python3
"""Runs the two start-up programs in turn under one X server and prints the
medians: time from exec to the first answer, and the resident memory of each
process tree at that moment.

Usage: driver.py OURS MINIMAL RUNS
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def one_run(program):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(home, "data"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"))
        started = time.time_ns()
        done = subprocess.run([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=60)
        report = json.loads(done.stdout.decode().strip().splitlines()[-1])
        # Let WebKit's helper processes notice the end before the next run.
        time.sleep(0.3)
        return (report["answeredNs"] - started) / 1e6, report["treeRssKb"], report["uiRssKb"]


def main():
    ours, minimal, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    one_run(ours)  # warm the file cache for both
    one_run(minimal)
    results = {"ours": [], "minimal": []}
    for _ in range(runs):
        results["ours"].append(one_run(ours))
        results["minimal"].append(one_run(minimal))
    out = {}
    for name, rows in results.items():
        out[name] = {
            "ms": statistics.median(r[0] for r in rows),
            "treeKb": statistics.median(r[1] for r in rows),
            "uiKb": statistics.median(r[2] for r in rows),
        }
    print(json.dumps(out))


main()
