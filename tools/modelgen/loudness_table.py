"""The loudness rise of every shipped model pair next to the gain curve, as a markdown table
(tools/measure_loudness.py, `export_models.py measure`, docs/loudness.md).

For each pair (sample-rate family x LITE/PRO) and "gain" 0, 0.5 and 1, it runs the audio
network (the numpy evaluation, weights from the hypernetwork's interpolation) on pink noise and
on a generated drum loop, both at -18 dBFS RMS and at the pair's model rate, and reports the
K-weighted loudness of the output relative to the input beside the rise the gain curve expects
(minus its level). With --out the markdown table is also written to FILE. Exit status 1 when
any rise is more than 0.5 dB off the curve.
"""

import argparse
from pathlib import Path

from .design import design_pair, tuned_makeups
from .gain_curve import gain_curve_db
from .loudness import measure_rise, test_signals
from .network import hypernet_weights
from .pairs import pair_files

DESCRIPTION = "Prints the loudness rise of every shipped model pair next to the gain curve."
TOLERANCE_DB = 0.5
GAINS = (0.0, 0.5, 1.0)


def measure(seconds, makeups=None):
    makeups = makeups or tuned_makeups()
    rows = []
    signals_by_rate = {}
    for rate, quality, *_ in pair_files():
        spec, fixed, grid = design_pair(quality, rate, makeups[quality])
        signals = signals_by_rate.setdefault(rate, test_signals(rate, seconds))
        for g in GAINS:
            rise = measure_rise(spec, fixed, hypernet_weights(grid, g), rate, signals)
            rows.append(dict(rate=rate, quality=quality, gain=g, expected=-gain_curve_db(quality, g),
                             pink=rise["pink noise"], drums=rise["drum loop"]))
    return rows


def table(rows, seconds):
    lines = [
        f"Loudness rise of the shipped networks (K-weighted, {seconds:g} s of each signal at -18 dBFS RMS,",
        "at the pair's model rate; expected = minus the gain curve).",
        "",
        "| family | quality | gain | expected (dB) | pink noise (dB) | drum loop (dB) |",
        "|---|---|---|---|---|---|",
    ]
    for r in rows:
        lines.append(f"| {r['rate'] / 1000:g} kHz | {r['quality']} | {r['gain']:.1f} | {r['expected']:+.3f} "
                     f"| {r['pink']:+.3f} | {r['drums']:+.3f} |")
    worst = max(max(abs(r["pink"] - r["expected"]), abs(r["drums"] - r["expected"])) for r in rows)
    lines += ["", f"Largest deviation from the curve: {worst:.3f} dB (tolerance {TOLERANCE_DB} dB)."]
    return "\n".join(lines) + "\n", worst


DOC_INTRO = """# Loudness of the shipped networks

"gain" drives a soft-knee compressor and a parallel saturation in every shipped network, with
make-up gain: at 0 the network is transparent, turning it up squeezes the dynamics and rounds
the peaks while the level rises. Auto gain takes the rise back out with the gain curve, so the
networks are tuned (by tools/export_models.py, at 48 kHz) to raise the loudness by minus the
curve's level. The table shows how closely they do on two kinds of material. The compressor
reacts to level only, so material with a higher crest factor (the drum loop) is squeezed a
little more than steady noise; both stay within 0.5 dB of the curve.
LITE and PRO differ in how the compressor follows the level: [quality-modes.md](quality-modes.md).

Regenerate with `/usr/bin/python3 tools/measure_loudness.py --out docs/loudness.md`.

"""


def main(argv=None):
    parser = argparse.ArgumentParser(prog="measure_loudness.py", description=DESCRIPTION)
    parser.add_argument("--seconds", type=float, default=10.0, help="length of each test signal")
    parser.add_argument("--out", default=None, help="also write the table to this file")
    args = parser.parse_args(argv)
    text, worst = table(measure(args.seconds), args.seconds)
    print(text, end="")
    if args.out:
        Path(args.out).write_text(DOC_INTRO + text)
    return 0 if worst <= TOLERANCE_DB else 1
