"""Test signals (pink noise, a drum loop) and the K-weighted loudness of a network's output
relative to its input."""

import numpy as np

from .network import AudioNetwork


def pink_noise(seconds, rate, seed=1):
    n = int(seconds * rate)
    rng = np.random.default_rng(seed)
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    shape = np.zeros_like(f)
    band = (f >= 20) & (f <= 20000)
    shape[band] = 1 / np.sqrt(f[band])
    return np.fft.irfft(spectrum * shape, n)


def drum_loop(seconds, rate, bpm=110, seed=2):
    """Kick on beats 1 and 3, snare on 2 and 4, hi-hats on eighths, slightly varied."""
    n = int(seconds * rate)
    rng = np.random.default_rng(seed)
    out = np.zeros(n)
    beat = 60.0 / bpm

    def add(start, sound):
        i = int(start * rate)
        if i < n:
            out[i: i + len(sound)] += sound[: n - i]

    t = np.arange(int(0.5 * rate)) / rate
    kick = np.sin(2 * np.pi * (45 * t + 90 * 0.04 * (1 - np.exp(-t / 0.04)))) * np.exp(-t / 0.18)
    t_s = t[: int(0.25 * rate)]
    hat_len = int(0.06 * rate)
    eighth = 0
    while eighth * beat / 2 < seconds:
        start = eighth * beat / 2
        pos = eighth % 8
        vel = 0.8 + 0.2 * rng.random()
        if pos in (0, 4) or (pos == 5 and (eighth // 8) % 2 == 1):
            add(start, vel * kick)
        if pos in (2, 6):
            noise = rng.standard_normal(len(t_s)) * np.exp(-t_s / 0.06)
            add(start, vel * 0.6 * (noise * 0.5 + np.sin(2 * np.pi * 190 * t_s) * np.exp(-t_s / 0.04)))
        hat = np.diff(rng.standard_normal(hat_len + 1)) * np.exp(-np.arange(hat_len) / (0.012 * rate))
        add(start, vel * 0.15 * hat)
        eighth += 1
    return out


def at_rms_db(x, db):
    return x * (10 ** (db / 20) / np.sqrt(np.mean(x ** 2)))


def _biquad_response(b, a, w):
    z = np.exp(-1j * w)
    return (b[0] + b[1] * z + b[2] * z * z) / (a[0] + a[1] * z + a[2] * z * z)


def k_weighting_power(n, rate):
    """|H|^2 of the BS.1770 K-weighting filter on the bins of an n-point real FFT."""
    w = 2 * np.pi * np.fft.rfftfreq(n, 1.0 / rate) / rate
    f0, gain_db, q = 1681.974450955533, 3.999843853973347, 0.7071752369554196
    k = np.tan(np.pi * f0 / rate)
    vh, vb = 10 ** (gain_db / 20), 10 ** (gain_db / 20) ** 0.4996667741545416
    a0 = 1 + k / q + k * k
    shelf = _biquad_response([(vh + vb * k / q + k * k) / a0, 2 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0],
                             [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0], w)
    f0, q = 38.13547087602444, 0.5003270373238773
    k = np.tan(np.pi * f0 / rate)
    a0 = 1 + k / q + k * k
    highpass = _biquad_response([1, -2, 1], [1, 2 * (k * k - 1) / a0, (1 - k / q + k * k) / a0], w)
    return np.abs(shelf * highpass) ** 2


class LoudnessReference:
    """The K-weighted power of an input signal, to compare outputs of the same length with."""

    def __init__(self, x, rate, skip_seconds=0.2):
        self.skip = int(skip_seconds * rate)
        n = len(x) - self.skip
        self.weight = k_weighting_power(n, rate)
        self.power = self._power(x)

    def _power(self, y):
        return np.sum(np.abs(np.fft.rfft(y[self.skip:])) ** 2 * self.weight)

    def rise_db(self, y):
        return 10 * np.log10(self._power(y) / self.power)


def loudness_rise_db(x, y, rate, skip_seconds=0.2):
    """K-weighted (ungated) loudness of y relative to x, in dB; the first skip_seconds ignored."""
    return LoudnessReference(x, rate, skip_seconds).rise_db(y)


def test_signals(rate, seconds):
    return {"pink noise": at_rms_db(pink_noise(seconds, rate), -18.0),
            "drum loop": at_rms_db(drum_loop(seconds, rate), -18.0)}


def measure_rise(spec, fixed, weights, rate, signals):
    net = AudioNetwork(spec, fixed)
    net.set_weights(weights)
    return {name: loudness_rise_db(x, net.process(x).astype(np.float64), rate) for name, x in signals.items()}
