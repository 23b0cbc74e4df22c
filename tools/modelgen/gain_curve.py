"""The gain curve: the engine's base output level in dB at each knob position of "gain", per quality,
read from config/gain_curve.json (which the plug-in build turns into its table too). The shipped
networks raise the loudness by minus this level, so auto gain can take it back out."""

import json
from pathlib import Path

import numpy as np

GAIN_CURVE_FILE = Path(__file__).resolve().parents[2] / "config" / "gain_curve.json"


def load_gain_curve(path=GAIN_CURVE_FILE):
    """(knob positions, {quality: levels in dB}); raises ValueError for a curve the build would refuse."""
    with open(path, "r", encoding="utf-8") as f:
        curve = json.load(f)
    positions = curve.get("gain")
    levels = curve.get("levelDb")
    if not isinstance(positions, list) or len(positions) < 2 or not isinstance(levels, dict):
        raise ValueError(f"{path}: needs \"gain\" (two or more knob positions) and \"levelDb\"")
    if any(b <= a for a, b in zip(positions, positions[1:])):
        raise ValueError(f"{path}: the knob positions must rise strictly")
    for quality in ("LITE", "PRO"):
        if not isinstance(levels.get(quality), list) or len(levels[quality]) != len(positions):
            raise ValueError(f"{path}: \"levelDb\" needs one {quality} level per knob position")
    return positions, {quality: levels[quality] for quality in ("LITE", "PRO")}


GAIN_CURVE_POSITIONS, GAIN_CURVE_DB = load_gain_curve()


def gain_curve_db(quality, g):
    """The gain curve, evaluated the way the engine does (linear between knob positions, 32-bit floats)."""
    ys = [np.float32(v) for v in GAIN_CURVE_DB[quality]]
    xs = [np.float32(x) for x in GAIN_CURVE_POSITIONS]
    last = len(xs) - 1
    g = np.float32(g)
    if g <= xs[0]:
        return float(ys[0])
    if g >= xs[last]:
        return float(ys[last])
    i = sum(1 for x in xs[1:] if x < g)
    t = np.float32((g - xs[i]) / (xs[i + 1] - xs[i]))
    return float(np.float32((np.float32(1) - t) * ys[i] + t * ys[i + 1]))
