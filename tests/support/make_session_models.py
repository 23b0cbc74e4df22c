#!/usr/bin/python3
"""Writes small ONNX networks for the session tests (run with /usr/bin/python3).

  make_session_models.py OUT_DIR

"chain": a hypernetwork (one input "gain" [1, 1]; output i = gain * A_i + B_i) and an audio
network of 14 causal convolutions with tanh, each carrying its last k_i - 1 input frames as
state [streams, 1, k_i - 1], weights [1, 1, k_i] with k_i = 2, 3, 4, 2, 3, 4, ... so that every
weight has a size its neighbours lack. The frame count must be a multiple of 4 (a side branch
reshapes the signal into groups of 4), which lets a test make a run fail inside the runtime.

The other files bend one thing of "chain" each, for the layout checks.
"""

import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

LAYERS = 14
KERNELS = [2 + i % 3 for i in range(LAYERS)]
STREAMS, FRAMES = "streams", "frames"


def tensor(name, dims):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, dims)


def save(graph, path):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="session-tests")
    model.ir_version = 7
    onnx.checker.check_model(model)
    onnx.save(model, str(path))


def audio_net(states=LAYERS, kernels=KERNELS, state_shape=None, state_out_shape=None, signal_channels=1,
              weight_order=None, streams=STREAMS):
    """state_shape(i, k) / state_out_shape(i, k) give the declared shapes; weight_order permutes the
    weight inputs' declaration order (the graph still uses each by name)."""
    state_shape = state_shape or (lambda i, k: [streams, 1, k - 1])
    state_out_shape = state_out_shape or state_shape
    nodes, inits = [], []
    inputs = [tensor(f"L{i}_s", state_shape(i, kernels[i])) for i in range(states)]
    weights = [tensor(f"L{i}_k", [1, 1, kernels[i]]) for i in range(len(kernels))]
    if weight_order:
        weights = [weights[j] for j in weight_order]
    inputs += weights
    inputs.append(tensor("audio_in", [streams, signal_channels, FRAMES]))
    outputs = []

    inits.append(numpy_helper.from_array(np.array([9223372036854775807], np.int64), "big"))
    inits.append(numpy_helper.from_array(np.array([2], np.int64), "time_axis"))
    h = "audio_in"
    if signal_channels != 1:
        nodes.append(helper.make_node("ReduceMean", [h], ["mono"], axes=[1], keepdims=1))
        h = "mono"
    for i, k in enumerate(kernels):
        cat, conv, act = f"L{i}_cat", f"L{i}_conv", f"L{i}_act"
        if i < states:
            nodes.append(helper.make_node("Concat", [f"L{i}_s", h], [cat], axis=2))
            inits.append(numpy_helper.from_array(np.array([-(k - 1)], np.int64), f"L{i}_start"))
            nodes.append(helper.make_node("Slice", [cat, f"L{i}_start", "big", "time_axis"], [f"L{i}_s_out"]))
            outputs.append(tensor(f"L{i}_s_out", state_out_shape(i, k)))
        else:
            inits.append(numpy_helper.from_array(np.array([0, 0, k - 1, 0, 0, 0], np.int64), f"L{i}_pad"))
            nodes.append(helper.make_node("Pad", [h, f"L{i}_pad"], [cat]))
        nodes.append(helper.make_node("Conv", [cat, f"L{i}_k"], [conv]))
        nodes.append(helper.make_node("Tanh", [conv], [act]))
        h = act

    # Side branch that only works for frame counts divisible by 4; it adds exactly zero.
    inits.append(numpy_helper.from_array(np.array([0, 1, -1, 4], np.int64), "groups"))
    inits.append(numpy_helper.from_array(np.array([2, 3], np.int64), "group_axes"))
    inits.append(numpy_helper.from_array(np.array([0.0], np.float32), "zero"))
    nodes.append(helper.make_node("Reshape", [h, "groups"], ["grouped"]))
    inits.append(numpy_helper.from_array(np.array([2], np.int64), "unsqueeze_axis"))
    nodes.append(helper.make_node("ReduceSum", ["grouped", "group_axes"], ["group_sum"], keepdims=0))
    nodes.append(helper.make_node("Unsqueeze", ["group_sum", "unsqueeze_axis"], ["group_sum3"]))
    nodes.append(helper.make_node("Mul", ["group_sum3", "zero"], ["nothing"]))
    nodes.append(helper.make_node("Add", [h, "nothing"], ["audio_out"]))
    outputs.append(tensor("audio_out", [streams, signal_channels, FRAMES]))
    return helper.make_graph(nodes, "session_test_audio", inputs, outputs, inits)


def hyper_net(kernels=KERNELS, input_dims=(1, 1)):
    rng = np.random.default_rng(7)
    nodes, inits, outputs = [], [], []
    gain = "gain"
    inputs = [tensor("gain", list(input_dims))]
    if input_dims != (1, 1):
        inits.append(numpy_helper.from_array(np.array([1, 1], np.int64), "one_one"))
        inits.append(numpy_helper.from_array(np.array([0], np.int64), "s0"))
        inits.append(numpy_helper.from_array(np.array([1], np.int64), "s1"))
        inits.append(numpy_helper.from_array(np.array([-1], np.int64), "s_axis"))
        nodes.append(helper.make_node("Slice", ["gain", "s0", "s1", "s_axis"], ["gain_first"]))
        nodes.append(helper.make_node("Reshape", ["gain_first", "one_one"], ["gain_11"]))
        gain = "gain_11"
    for i in range(len(kernels)):
        k = kernels[i]
        a = (rng.standard_normal((1, 1, k)) * 0.3).astype(np.float32)
        # Taps that sum to about 1.3, so the signal survives 14 layers of tanh.
        b = (rng.standard_normal((1, 1, k)) * 0.3 + 1.3 / k).astype(np.float32)
        inits += [numpy_helper.from_array(a, f"A{i}"), numpy_helper.from_array(b, f"B{i}")]
        nodes.append(helper.make_node("Mul", [gain, f"A{i}"], [f"gA{i}"]))
        nodes.append(helper.make_node("Add", [f"gA{i}", f"B{i}"], [f"w{i}"]))
        outputs.append(tensor(f"w{i}", [1, 1, k]))
    return helper.make_graph(nodes, "session_test_hyper", inputs, outputs, inits)


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    save(hyper_net(), out / "chain_hyper.onnx")
    save(audio_net(), out / "chain_audio.onnx")

    # Audio networks that creation must refuse.
    save(audio_net(states=13), out / "states13_audio.onnx")
    save(audio_net(state_shape=lambda i, k: [STREAMS, "ch" if i == 3 else 1, k - 1]), out / "open_state_audio.onnx")
    save(audio_net(state_out_shape=lambda i, k: [STREAMS, 1, k if i == 5 else k - 1]), out / "state_mismatch_audio.onnx")
    save(audio_net(signal_channels=2), out / "wide_signal_audio.onnx")
    # Fine on its own, but its weights come in another order than the hypernetwork's outputs.
    swapped = list(range(LAYERS))
    swapped[0], swapped[1] = swapped[1], swapped[0]
    save(audio_net(weight_order=swapped), out / "swapped_weights_audio.onnx")
    # Runs, but only ever with one stream.
    save(audio_net(streams=1), out / "one_stream_audio.onnx")

    # Hypernetworks that do not fit the chain audio network.
    save(hyper_net(input_dims=(1, 7)), out / "wide_input_hyper.onnx")
    save(hyper_net(input_dims=(1, 6)), out / "six_inputs_hyper.onnx")
    save(hyper_net(kernels=KERNELS[:-1]), out / "short_hyper.onnx")
    save(hyper_net(input_dims=("batch", 1)), out / "open_input_hyper.onnx")


if __name__ == "__main__":
    main()
