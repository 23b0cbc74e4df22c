"""The gain curve: the engine's base output level in dB at gain 0.0, 0.1, ..., 1.0. The shipped
networks raise the loudness by minus this level, so auto gain can take it back out."""

import numpy as np

GAIN_CURVE_DB = {
    "LITE": [0.011, -0.037, -0.074, -0.165, -0.278, -0.410, -0.549, -0.764, -1.172, -1.667, -1.834],
    "PRO": [0.018, -0.036, -0.074, -0.165, -0.279, -0.410, -0.549, -0.757, -1.164, -1.662, -1.828],
}


def gain_curve_db(quality, g):
    """The gain curve, evaluated the way the engine does (piecewise linear, 32-bit floats)."""
    ys = [np.float32(v) for v in GAIN_CURVE_DB[quality]]
    g = np.float32(g)
    if g <= 0:
        return float(ys[0])
    if g >= 1:
        return float(ys[10])
    xs = [np.float32(i / 10) for i in range(11)]
    i = sum(1 for x in xs[1:] if x < g)
    t = np.float32((g - xs[i]) / (xs[i + 1] - xs[i]))
    return float(np.float32((np.float32(1) - t) * ys[i] + t * ys[i + 1]))
