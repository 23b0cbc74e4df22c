#!/usr/bin/python3
"""Runs the engine benchmark on two sets of model files, interleaved, and prints both side by side.

  compare_networks.py --previous-resources DIR [--bench PATH] [--bundle PATH] [--core N]
                      [--repetitions R] [--seconds S] [--filter TEXT]

DIR holds the 16 ".rsc" files of the networks to compare with (for example those of an older
revision: `git archive REV tools config | tar -x -C old`, then
`/usr/bin/python3 old/tools/export_models.py --out DIR`). The script puts
them in a bundle of their own beside the built one (the same module and runtime library, only
the Resources folder differs), then runs `aureline_engine_bench` R times on each bundle,
alternating previous, current, previous, ..., each run pinned to core N with taskset, so load
that comes and goes on the machine falls on both sets alike. Per case it prints the median over
the repetitions of the real-time factor at the per-block median and at p99, and the speed-up.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

BUILD = Path(__file__).resolve().parent.parent / "build"
DEFAULT_BENCH = BUILD / "bench" / "aureline_engine_bench"
DEFAULT_BUNDLE = BUILD / "AURELINE_artefacts" / "RelWithDebInfo" / "VST3" / "AURELINE.vst3"


def make_bundle(built, resources, folder):
    """A bundle whose module and runtime are those of `built` and whose model files are `resources`.
    The module folder is a real folder of links, so the engine's "<module>/../Resources" resolves
    inside the new bundle, not the built one."""
    contents = Path(folder) / "AURELINE.vst3" / "Contents"
    (contents / "x86_64-linux").mkdir(parents=True)
    for f in (built / "Contents" / "x86_64-linux").iterdir():
        (contents / "x86_64-linux" / f.name).symlink_to(f.resolve())
    (contents / "Frameworks").symlink_to((built / "Contents" / "Frameworks").resolve())
    (contents / "Resources").symlink_to(Path(resources).resolve())
    return contents.parent


ROW = re.compile(r"^\| ([^|]+?) \| (\d+) \|(.*)\|\s*$")


def run(bench, bundle, core, seconds, filter_text, realtime):
    command = ["taskset", "-c", str(core), str(bench), "--bundle", str(bundle), "--seconds", str(seconds)]
    if realtime:
        # As a host runs its audio thread: first-in-first-out scheduling above every normal thread.
        command = ["chrt", "--fifo", str(realtime)] + command
    if filter_text:
        command += ["--filter", filter_text]
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines():
        m = ROW.match(line)
        if m:
            cells = [c.strip() for c in m.group(3).split("|")]
            # p50, p99, p99.9, max (us), p50/p99/max % of deadline, RTF p50, RTF p99, ...
            rows[m.group(1).strip()] = (float(cells[1]), float(cells[8]), float(cells[9]))
    if not rows:
        raise RuntimeError(f"no benchmark rows from {' '.join(command)}:\n{out}")
    return rows


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--previous-resources", required=True)
    parser.add_argument("--bench", default=str(DEFAULT_BENCH))
    parser.add_argument("--bundle", default=str(DEFAULT_BUNDLE))
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--repetitions", type=int, default=5)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--filter", default="block  512 dual-mono x1")
    parser.add_argument("--realtime", type=int, default=0, metavar="PRIORITY",
                        help="run the benchmark with SCHED_FIFO at this priority (needs the right to)")
    args = parser.parse_args(argv)

    with tempfile.TemporaryDirectory(prefix="aureline-previous-") as tmp:
        previous = make_bundle(Path(args.bundle), args.previous_resources, tmp)
        runs = {"previous": [], "current": []}
        for r in range(args.repetitions):
            for name, bundle in (("previous", previous), ("current", Path(args.bundle))):
                runs[name].append(run(args.bench, bundle, args.core, args.seconds, args.filter, args.realtime))
                print(f"repetition {r + 1}/{args.repetitions}: {name} done", file=sys.stderr)

    def median(name, case, column):
        return statistics.median(rows[case][column] for rows in runs[name] if case in rows)

    priority = f", SCHED_FIFO priority {args.realtime}" if args.realtime else ", normal priority"
    print(f"Engine benchmark, {args.repetitions} interleaved repetitions per set, {args.seconds:g} s of audio "
          f"per case, pinned to core {args.core}{priority}; medians over the repetitions.\n")
    print("| case | p50 µs previous | p50 µs now | RTF p50 previous | RTF p50 now | speed-up | "
          "RTF p99 previous | RTF p99 now |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for case in runs["current"][0]:
        before = [median("previous", case, c) for c in range(3)]
        after = [median("current", case, c) for c in range(3)]
        print(f"| {case} | {before[0]:.1f} | {after[0]:.1f} | {before[1]:.1f} | {after[1]:.1f} | "
              f"{after[1] / before[1]:.2f}x | {before[2]:.1f} | {after[2]:.1f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
