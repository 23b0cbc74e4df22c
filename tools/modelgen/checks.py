"""The checks every exported pair passes before anything is written: the ONNX checker, the
graphs' inputs and outputs, the hypernetwork graph against the designed weights, the audio
network's output bounded and finite, and its graph against the numpy evaluation."""

import numpy as np
import onnx

from .errors import ExportError
from .interpreter import run_graph
from .names import GAIN_IN, SIGNAL_IN, SIGNAL_OUT
from .network import AudioNetwork, hypernet_weights


def check_pair(spec, fixed, grid_weights, hyper, audio, label, bound=8.0):
    """Raises ExportError when the pair is not fit to ship."""
    for model, what in ((hyper, "hypernetwork"), (audio, "audio network")):
        try:
            onnx.checker.check_model(model, full_check=True)
        except Exception as e:  # the checker raises several exception types
            raise ExportError(f"{label}: {what} fails the ONNX checker: {e}")
    expected = [(n, list(shape)) for n, shape, *_ in spec.weight_tensors()]

    def dims(vi):
        return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in vi.type.tensor_type.shape.dim]

    produced = [(o.name, dims(o)) for o in hyper.graph.output]
    states = spec.state_slots()
    audio_in = [(i.name, dims(i)) for i in audio.graph.input]
    declared = [(n, d) for n, d in audio_in if n.endswith("_k") or n.endswith("_b")]
    if produced != expected or declared != expected:
        raise ExportError(f"{label}: hypernetwork outputs and audio-network weight inputs differ")
    if [n for n, _ in audio_in[: len(states)]] != [f"{s}_s" for s in states] or audio_in[-1][0] != SIGNAL_IN:
        raise ExportError(f"{label}: audio-network inputs are not states, weights, signal")
    if len(audio.graph.output) != len(states) + 1 or audio.graph.output[-1].name != SIGNAL_OUT:
        raise ExportError(f"{label}: audio-network outputs are not states then signal")
    rng = np.random.default_rng(7)
    net = AudioNetwork(spec, fixed)
    L = max(256, spec.min_block())
    for g in (0.0, 0.37, 1.0):
        weights = hypernet_weights(grid_weights, g)
        produced = run_graph(hyper, {GAIN_IN: np.array([[g]], dtype=np.float32)})
        if any(np.max(np.abs(produced[n] - weights[n]), initial=0) > 1e-6 * max(1.0, np.max(np.abs(weights[n]), initial=0))
               for n in weights):
            raise ExportError(f"{label}: the hypernetwork graph does not compute the designed weights")
        net.set_weights(weights)
        net.reset(2)
        for signal in (np.zeros((2, 1, L)), rng.uniform(-1, 1, (2, 1, L)), np.ones((2, 1, L)),
                       np.sign(np.sin(np.arange(L) * 0.01))[None, None, :].repeat(2, 0)):
            for _ in range(3):
                y = net.run(signal.astype(np.float32))
                if not np.all(np.isfinite(y)):
                    raise ExportError(f"{label}: output not finite at gain {g}")
                if np.max(np.abs(y)) > bound:
                    raise ExportError(f"{label}: output exceeds {bound} at gain {g}")
    # The graph itself, two blocks with state carried, against the numpy evaluation.
    net.set_weights(hypernet_weights(grid_weights, 0.5))
    net.reset(2)
    feeds = {f"{s}_s": np.zeros((2, *spec.state_shape(s)), dtype=np.float32) for s in spec.state_slots()}
    feeds.update({n: v for n, v in hypernet_weights(grid_weights, 0.5).items()})
    for _ in range(2):
        x = rng.uniform(-0.9, 0.9, (2, spec.io, 2 * L)).astype(np.float32)
        expected = net.run(x)
        out = run_graph(audio, dict(feeds, **{SIGNAL_IN: x}))
        scale = max(1.0, float(np.max(np.abs(expected))))
        if np.max(np.abs(out[SIGNAL_OUT] - expected)) > 1e-4 * scale:
            raise ExportError(f"{label}: the audio-network graph does not compute the designed network")
        feeds.update({f"{s}_s": out[f"{s}_s_out"] for s in spec.state_slots()})
