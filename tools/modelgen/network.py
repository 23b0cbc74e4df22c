"""The reference computation, in numpy: one block of an audio network at a time with its state
carried (`AudioNetwork`), and the weights the hypernetwork computes for a gain
(`hypernet_weights`). The checks compare the graphs with it; the tuning and the measurements run it."""

import numpy as np

from .names import DEC_F0, DEC_F2, HEAD_BIAS, HEAD_WEIGHT, UP_F5, UP_F7


def hypernet_weights(grid_weights, g):
    """What the hypernetwork computes for gain g (float32, like the runtime)."""
    M = len(grid_weights)
    g = np.float32(0.0 if not np.isfinite(g) else min(max(g, 0.0), 1.0))
    grid = np.arange(M, dtype=np.float32) / np.float32(M - 1)
    hats = np.maximum(np.float32(1) - np.abs(g - grid) * np.float32(M - 1), np.float32(0)).astype(np.float32)
    out = {}
    for name in grid_weights[0]:
        rows = np.stack([np.asarray(w[name], dtype=np.float32) for w in grid_weights])
        out[name] = np.tensordot(hats, rows, axes=1).astype(np.float32)
    return out

def _act(y, code):
    if code == 0:
        return np.tanh(y)
    if code == 1:
        half = y.shape[1] // 2
        out = np.empty_like(y)
        out[:, :half] = np.tanh(y[:, :half])
        tail = y[:, half:]
        with np.errstate(over="ignore"):
            out[:, half:] = tail / (1 + np.exp(-tail))
        return out
    return y


def _conv_history(x, history, w, bias, depthwise):
    """Causal convolution over [history, x]; returns the output and the new history."""
    k, T = w.shape[2], x.shape[2]
    xin = np.concatenate([history, x], axis=2) if k > 1 else x
    if depthwise:
        y = w[None, :, 0, 0, None] * xin[:, :, 0:T]
        for j in range(1, k):
            y += w[None, :, 0, j, None] * xin[:, :, j:j + T]
    else:
        # All taps in one product: rows are (input channel, tap) pairs.
        taps = np.stack([xin[:, :, j:j + T] for j in range(k)], axis=2)
        y = np.matmul(w.reshape(w.shape[0], -1), taps.reshape(x.shape[0], -1, T))
    y += bias[None, :, None]
    new_history = xin[:, :, xin.shape[2] - (k - 1):] if k > 1 else history
    return y, new_history


class AudioNetwork:
    """Runs an audio network described by a NetSpec block by block, carrying its state."""

    def __init__(self, spec, fixed, dtype=np.float32):
        self.spec, self.dtype = spec, dtype
        self.fixed = {n: np.asarray(v, dtype=dtype) for n, v in fixed.items()}
        self.weights = None
        self.state = None

    def set_weights(self, weights):
        self.weights = {n: np.asarray(v, dtype=self.dtype) for n, v in weights.items()}

    def reset(self, streams=1):
        self.state = {s: np.zeros((streams, *self.spec.state_shape(s)), dtype=self.dtype)
                      for s in self.spec.present() if self.spec.layers[s].kernel > 1}

    def _layer(self, slot, x):
        spec, w, ls = self.spec, self.weights, self.spec.layers[slot]
        hist = self.state.get(slot)
        if hist is None:
            hist = np.zeros((x.shape[0], x.shape[1], 0), dtype=self.dtype)
        if ls.pair:
            y, new_hist = _conv_history(x, hist, w[f"{slot}_dw_k"], w[f"{slot}_dw_b"], True)
            y = _act(y, ls.activation)
            z, _ = _conv_history(y, y[:, :, :0], w[f"{slot}_pw_k"], w[f"{slot}_pw_b"], False)
            out = _act(z, ls.pointwise_activation)
        else:
            y, new_hist = _conv_history(x, hist, w[f"{slot}_k"], w[f"{slot}_b"], False)
            out = _act(y, ls.activation)
        if slot in self.state:
            self.next_state[slot] = new_hist
        return out

    def _gate(self, n, g, s):
        f = self.fixed
        gw, gb = f[f"sk_{n}.gate.weight"][:, :, 0], f[f"sk_{n}.gate.bias"]
        sw, sb = f[f"sk_{n}.skip.weight"][:, :, 0], f[f"sk_{n}.skip.bias"]
        vw, vb = f[f"sk_{n}.score.weight"][0, :, 0], f[f"sk_{n}.score.bias"][0]
        pre = np.matmul(gw, g) + np.matmul(sw, s) + (gb + sb)[None, :, None]
        hidden = np.where(pre > 0, pre, self.dtype(0.1) * pre)
        score = np.einsum("h,nht->nt", vw, hidden) + vb
        with np.errstate(over="ignore"):
            return s / (1 + np.exp(-score))[:, None, :]

    def run(self, x):
        """One block: x [streams, io, L] with L a multiple of the minimum block."""
        spec, f = self.spec, self.fixed
        x = np.asarray(x, dtype=self.dtype)
        N, _, L = x.shape
        if L % spec.min_block():
            raise ValueError("block length must be a multiple of the minimum block")
        f0, f1, f2, f3 = spec.factors
        D = spec.D
        self.next_state = {}

        def decimate(v, factor, weights=None):
            frames = v.reshape(v.shape[0], v.shape[1], -1, factor)
            if weights is None:
                return frames.mean(axis=3, dtype=self.dtype)
            return np.einsum("nctf,cf->nct", frames, weights[:, 0, :])

        def upsample(v, factor, weights=None):
            if weights is None:
                return np.repeat(v, factor, axis=2)
            return (v[:, :, :, None] * weights[None, :, 0, None, :]).reshape(v.shape[0], v.shape[1], -1)

        c1 = self._layer("C1", x)
        c2 = self._layer("C2", decimate(c1, f0, f[f"{DEC_F0}.weight"]))
        c3 = self._layer("C3", decimate(c2, f1))
        c4 = self._layer("C4", decimate(c3, f2, f[f"{DEC_F2}.weight"]))
        c5 = self._layer("C5", decimate(c4, f3))
        if "OC" in spec.layers:
            c5 = np.concatenate([c5[:, :15 * D], self._layer("OC", c5[:, 15 * D:])], axis=1)
        u5 = self._layer("U5", upsample(c5, f3))
        uc5 = self._layer("UC5", np.concatenate([self._gate(0, u5, c4), u5], axis=1))
        u4 = self._layer("U4", upsample(uc5, f2, f[f"{UP_F5}.weight"]))
        uc4 = self._layer("UC4", np.concatenate([self._gate(1, u4, c3), u4], axis=1))
        u3 = self._layer("U3", upsample(uc4, f1))
        uc3 = self._layer("UC3", np.concatenate([self._gate(2, u3, c2), u3], axis=1))
        self.top_inputs = (upsample(uc3, f0, f[f"{UP_F7}.weight"]), c1)
        out = self._top(*self.top_inputs)
        self.state.update(self.next_state)
        return out

    def _top(self, u2_input, c1):
        u2 = self._layer("U2", u2_input)
        self.uc2_input = np.concatenate([self._gate(3, u2, c1), u2], axis=1)
        return self._head(self._layer("UC2", self.uc2_input))

    def _head(self, uc2):
        return np.matmul(self.fixed[HEAD_WEIGHT][:, :, 0], uc2) + self.fixed[HEAD_BIAS][None, :, None]

    def rerun_from_u2(self, weights):
        """The output of the last block again, with other U2 and UC2 weights. Valid after a
        single block run from zero state; tuning uses it when nothing below U2 changes."""
        self.set_weights(weights)
        self.reset(self.top_inputs[1].shape[0])
        self.next_state = {}
        return self._top(*self.top_inputs)

    def rerun_top(self, weights):
        """The output of the last block again, with other UC2 weights: what tuning needs when
        only UC2 changes. Valid after a single block run from zero state."""
        ls = self.spec.layers["UC2"]
        x = self.uc2_input
        zero = np.zeros((x.shape[0], x.shape[1], ls.kernel - 1), dtype=self.dtype)
        y, _ = _conv_history(x, zero, np.asarray(weights["UC2_k"], self.dtype), np.asarray(weights["UC2_b"], self.dtype),
                             False)
        return self._head(_act(y, ls.activation))

    def process(self, signal, block=None):
        """Runs a whole mono signal through fresh state, block by block (one block by default)."""
        signal = np.asarray(signal, dtype=self.dtype)
        mb = self.spec.min_block()
        padded = np.zeros(((len(signal) + mb - 1) // mb) * mb, dtype=self.dtype)
        padded[: len(signal)] = signal
        self.reset(1)
        block = block or len(padded)
        out = [self.run(padded[None, None, i:i + block])[0, 0] for i in range(0, len(padded), block)]
        return np.concatenate(out)[: len(signal)]
