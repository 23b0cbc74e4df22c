#!/usr/bin/python3
"""Measures what PRO does that LITE does not, on the shipped 48 kHz networks.

Run with /usr/bin/python3:  measure_qualities.py [--out FILE]

Both qualities are the same compressor and saturation; they differ in the level envelope the
compressor follows. This tool runs both (the numpy evaluation of the model generator, tools/modelgen/network.py) at
"gain" 1 and reads the compressor's gain (the top skip gate) sample by sample:
- level steps of pink noise (-30 to -10 dBFS RMS and back): how long the gain takes to cover
  90 % of its change (attack and release);
- a drum loop at -18 dBFS RMS: the mean gain reduction, how far the gain swings within the loop
  (5th to 95th percentile of the reduction, the audible "pumping"), and how the crest factor
  (peak over RMS) of the output compares with that of the input;
- a 100 Hz sine at -3 dBFS: the harmonic distortion of the output (THD, harmonics 2 to 10).
With --out the markdown is written to FILE.
"""

import argparse
import sys
from pathlib import Path

import numpy as np

from modelgen.design import design_pair, tuned_makeups
from modelgen.loudness import at_rms_db, drum_loop, pink_noise
from modelgen.network import AudioNetwork, hypernet_weights
from modelgen.pairs import QUALITIES

RATE = 48000


class GainProbe(AudioNetwork):
    """The audio network, keeping the top skip gate's value (the compressor's gain) of its last run."""

    def _gate(self, n, g, s):
        out = super()._gate(n, g, s)
        if n == 3:
            f = self.fixed
            pre = np.matmul(f["sk_3.gate.weight"][:, :, 0], g) + np.matmul(f["sk_3.skip.weight"][:, :, 0], s)
            pre += (f["sk_3.gate.bias"] + f["sk_3.skip.bias"])[None, :, None]
            hidden = np.where(pre > 0, pre, self.dtype(0.1) * pre)
            score = np.einsum("h,nht->nt", f["sk_3.score.weight"][0, :, 0], hidden) + f["sk_3.score.bias"][0]
            self.gain = (1 / (1 + np.exp(-score.astype(np.float64))))[0]
        return out


def probe(quality, makeups):
    spec, fixed, grid = design_pair(quality, RATE, makeups[quality])
    net = GainProbe(spec, fixed)
    net.set_weights(hypernet_weights(grid, 1.0))
    return net


def run(net, x):
    y = net.process(np.asarray(x, dtype=np.float32)).astype(np.float64)
    return y, 20 * np.log10(net.gain[: len(x)])


def settle_ms(gain_db, start, end):
    """Time from `start` until the gain has covered 90 % of its change between its value just
    before `start` and its value settled by `end`."""
    before, after = gain_db[start - 1], np.median(gain_db[end - RATE // 10: end])
    target = before + 0.9 * (after - before)
    seg = gain_db[start:end]
    crossed = np.nonzero(seg <= target if after < before else seg >= target)[0]
    return 1000.0 * crossed[0] / RATE if len(crossed) else float("nan")


def thd_percent(y, f0):
    n = len(y) // 2
    seg = y[-n:] * np.hanning(n)
    spectrum = np.abs(np.fft.rfft(seg))
    bin_of = lambda f: int(round(f * n / RATE))
    power = lambda f: np.sum(spectrum[bin_of(f) - 3: bin_of(f) + 4] ** 2)
    return 100.0 * np.sqrt(sum(power(k * f0) for k in range(2, 11)) / power(f0))


def crest_db(x):
    return 20 * np.log10(np.max(np.abs(x)) / np.sqrt(np.mean(x ** 2)))


def measure(makeups=None):
    makeups = makeups or tuned_makeups()
    pink = at_rms_db(pink_noise(6.0, RATE, seed=3), 0)
    quiet, loud = 10 ** (-30 / 20), 10 ** (-10 / 20)
    steps = np.concatenate([pink[: 2 * RATE] * quiet, pink[2 * RATE: 4 * RATE] * loud, pink[4 * RATE:] * quiet])
    drums = at_rms_db(drum_loop(10.0, RATE), -18)
    t = np.arange(2 * RATE) / RATE
    sine = 10 ** (-3 / 20) * np.sin(2 * np.pi * 100 * t)
    rows = {}
    for q in QUALITIES:
        net = probe(q, makeups)
        _, g = run(net, steps)
        attack = settle_ms(g, 2 * RATE, 4 * RATE)
        release = settle_ms(g, 4 * RATE, 6 * RATE)
        y, g = run(net, drums)
        skip = RATE // 2
        reduction = -g[skip:]
        swing = np.percentile(reduction, 95) - np.percentile(reduction, 5)
        crest_rise = crest_db(y[skip:]) - crest_db(drums[skip:])
        y, _ = run(net, sine)
        rows[q] = dict(attack=attack, release=release, mean=np.mean(reduction), swing=swing,
                       crest=crest_rise, thd=thd_percent(y, 100.0))
    return rows


def document(rows):
    lite, pro = rows["LITE"], rows["PRO"]
    lines = [
        "# LITE and PRO",
        "",
        "Both qualities run the same compressor and parallel saturation (the same gain curve, the",
        "same loudness rise: [loudness.md](loudness.md)); they differ in the level envelope the",
        "compressor follows. LITE follows one envelope smoothed over about 60 ms. PRO follows a fast",
        "one (about 15 ms) blended, in the compressor's logarithmic level domain, with a slow one",
        "(about 150 ms, the OC layer, which only PRO has): it reacts to a transient sooner, and the",
        "slow half keeps the gain reduction from following every beat.",
        "",
        "Measured on the shipped 48 kHz networks at \"gain\" 1 (numpy evaluation of the export tool;",
        "regenerate with `/usr/bin/python3 tools/measure_qualities.py --out docs/quality-modes.md`):",
        "",
        "| measurement | LITE | PRO |",
        "|---|---:|---:|",
        f"| attack: pink noise -30 to -10 dBFS, 90 % of the gain change | {lite['attack']:.1f} ms | {pro['attack']:.1f} ms |",
        f"| release after 2 s at -10 dBFS, 90 % of the gain change | {lite['release']:.1f} ms | {pro['release']:.1f} ms |",
        f"| drum loop at -18 dBFS: mean gain reduction | {lite['mean']:.2f} dB | {pro['mean']:.2f} dB |",
        f"| drum loop: swing of the gain reduction (5th to 95th percentile) | {lite['swing']:.2f} dB | {pro['swing']:.2f} dB |",
        f"| drum loop: crest factor of the output minus that of the input | {lite['crest']:+.2f} dB | {pro['crest']:+.2f} dB |",
        f"| 100 Hz sine at -3 dBFS: THD (harmonics 2 to 10) | {lite['thd']:.3f} % | {pro['thd']:.3f} % |",
        "",
        "What PRO does that LITE does not: it holds the gain reduction "
        f"{pro['release'] / lite['release']:.1f} times as long after a loud passage, and on the drum loop, at the "
        f"same mean reduction, its gain swings {100 * (1 - pro['swing'] / lite['swing']):.0f} % less from beat to beat "
        "so the compression sounds steadier, less pumping. Both let the first milliseconds of a hit through "
        "before the gain falls (the envelope cannot look ahead), which raises the crest factor a little; PRO does "
        f"so {lite['crest'] - pro['crest']:.2f} dB less. It reacts to a rising level about as quickly as LITE "
        f"({pro['attack'] - lite['attack']:+.1f} ms) and adds the same distortion. LITE, which follows every "
        "beat more closely and so sounds livelier, is also the cheaper to run (bench/README.md).",
        "",
    ]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="measure_qualities.py", description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=None, help="also write the markdown to this file")
    args = parser.parse_args(argv)
    text = document(measure())
    print(text, end="")
    if args.out:
        Path(args.out).write_text(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
