#!/usr/bin/python3
"""How much the plug-in's output depends on where in the stream the input starts.

Run with /usr/bin/python3:
  measure_position.py [--testhost PATH] [--plugin PATH] [--rate HZ] [--seconds S] [--block N]
                      [--shifts N ...] [--set ID=VALUE ...] [--out FILE]

For each test signal (pink noise and a drum loop at -18 dBFS RMS, from tools/modelgen/loudness.py)
it bounces the signal through the built bundle with aureline_testhost (offline, so every block
runs the network), and again with N samples of silence before it, for every shift N. The second
output, moved back by N samples, is compared with the first from the warm-up on (1 s, which the
networks' memory is far shorter than). The residual is the RMS of the difference relative to the
RMS of the first output, in dB; "identical" when the two are the same to the last bit. With
--out the markdown table is also written to FILE.
"""

import argparse
import math
import struct
import subprocess
import tempfile
from pathlib import Path

import numpy as np

from modelgen.loudness import test_signals

ROOT = Path(__file__).resolve().parent.parent
WARM_UP_SECONDS = 1.0


def write_wav(path, audio, rate):
    """32-bit float WAV; audio is channels x frames."""
    frames = np.ascontiguousarray(audio.T, dtype="<f4")
    channels = audio.shape[0]
    data = frames.tobytes()
    fmt = struct.pack("<HHIIHH", 3, channels, int(rate), int(rate) * 4 * channels, 4 * channels, 32)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE")
        f.write(b"fmt " + struct.pack("<I", len(fmt)) + fmt)
        f.write(b"data" + struct.pack("<I", len(data)) + data)


def read_wav(path):
    """A 32-bit float WAV (plain or extensible) as channels x frames."""
    raw = Path(path).read_bytes()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a WAV file")
    pos, channels, bits, tag, data = 12, 0, 0, 0, None
    while pos + 8 <= len(raw):
        kind, size = raw[pos:pos + 4], struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        body = raw[pos + 8:pos + 8 + size]
        if kind == b"fmt ":
            tag, channels, _, _, _, bits = struct.unpack("<HHIIHH", body[:16])
            if tag == 0xFFFE:
                tag = struct.unpack("<H", body[24:26])[0]
        elif kind == b"data":
            data = body
        pos += 8 + size + (size & 1)
    if tag != 3 or bits != 32 or data is None:
        raise ValueError(f"{path}: not 32-bit float audio")
    return np.frombuffer(data, dtype="<f4").reshape(-1, channels).T.astype(np.float64)


def bounce(testhost, plugin, audio, rate, block, settings, folder, name):
    source, result = folder / f"{name}-in.wav", folder / f"{name}-out.wav"
    write_wav(source, audio, rate)
    command = [str(testhost), "--plugin", str(plugin), "--input", str(source), "--output", str(result),
               "--rate", str(rate), "--block", str(block), "--offline"]
    for s in settings:
        command += ["--set", s]
    run = subprocess.run(command, capture_output=True, text=True)
    if run.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}:\n{run.stdout}{run.stderr}")
    return read_wav(result)


def residual(reference, shifted, shift, start):
    a = reference[:, start:]
    b = shifted[:, start + shift:start + shift + a.shape[1]]
    a = a[:, :b.shape[1]]
    difference = b - a
    if not np.any(difference):
        return None, 0.0
    db = 20.0 * math.log10(math.sqrt(np.mean(difference ** 2)) / math.sqrt(np.mean(a ** 2)))
    return db, float(np.max(np.abs(difference)))


def measure(args):
    signals = test_signals(args.rate, args.seconds)
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        folder = Path(folder)
        for name, signal in signals.items():
            stereo = np.vstack([signal, signal]).astype(np.float32)
            reference = bounce(args.testhost, args.plugin, stereo, args.rate, args.block, args.set, folder, "reference")
            for shift in args.shifts:
                padded = np.hstack([np.zeros((2, shift), np.float32), stereo])
                shifted = bounce(args.testhost, args.plugin, padded, args.rate, args.block, args.set, folder, f"shift{shift}")
                db, peak = residual(reference, shifted, shift, int(WARM_UP_SECONDS * args.rate))
                rows.append(dict(signal=name, shift=shift, db=db, peak=peak))
    return rows


def table(rows, args):
    settings = ", ".join(args.set) if args.set else "defaults"
    lines = [
        f"Output of an input started N samples later, moved back by N, against the output of the input itself",
        f"({args.rate / 1000:g} kHz, offline bounces of {args.seconds:g} s through the bundle, blocks of {args.block}, "
        f"{settings}; from {WARM_UP_SECONDS:g} s on).",
        "",
        "| signal | N | residual (dB re output RMS) | largest difference |",
        "|---|---:|---:|---:|",
    ]
    for r in rows:
        db = "identical" if r["db"] is None else f"{r['db']:.1f}"
        lines.append(f"| {r['signal']} | {r['shift']} | {db} | {r['peak']:.4f} |")
    return "\n".join(lines) + "\n"


def main():
    build = ROOT / "build"
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--testhost", type=Path, default=build / "tools" / "aureline_testhost")
    parser.add_argument("--plugin", type=Path, default=build / "AURELINE_artefacts" / "RelWithDebInfo" / "VST3" / "AURELINE.vst3")
    parser.add_argument("--rate", type=int, default=48000)
    parser.add_argument("--seconds", type=float, default=4.0)
    parser.add_argument("--block", type=int, default=512)
    parser.add_argument("--shifts", type=int, nargs="+", default=[1, 32, 64, 96, 128, 256])
    parser.add_argument("--set", action="append", default=[], metavar="ID=VALUE")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    text = table(measure(args), args)
    print(text, end="")
    if args.out:
        args.out.write_text(text)


if __name__ == "__main__":
    main()
