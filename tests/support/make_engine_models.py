#!/usr/bin/python3
"""Writes ONNX networks for the engine tests (run with /usr/bin/python3).

  make_engine_models.py OUT_DIR

"chain_hyper.onnx" is the session tests' "chain" hypernetwork. The audio networks are their chain
audio network without its side branch, ending in the addition of zeros whose shape is computed
at run time, so the graph's declared shapes stay [streams, 1, frames] and the session accepts
them:
- "only256_audio.onnx": zeros shaped [1, 1, 256]; it builds, warms up and runs on blocks of 256
  samples, and fails inside the runtime on any other block length;
- "silence_only_audio.onnx": zeros shaped [1, 1, frames + ceil(max |input|)]; it builds, warms up
  and runs on silence at any block length, and fails inside the runtime on any block with signal
  in it, which lets a test make a run fail on the audio thread.
"""

import sys
from pathlib import Path

import numpy as np
from onnx import helper, numpy_helper

sys.path.insert(0, str(Path(__file__).resolve().parent))
import make_session_models as sessions  # noqa: E402


def chain_without_side_branch():
    """The chain audio network up to its last layer, whose output is named by the second value;
    the graph still declares "audio_out", which the caller makes."""
    graph = sessions.audio_net()
    last = "L13_act"
    # Keep only what the state outputs and the last layer need: the chain's side branch goes.
    needed = {o.name for o in graph.output if o.name != "audio_out"} | {last}
    kept = []
    for node in reversed(graph.node):
        if needed.intersection(node.output):
            kept.append(node)
            needed.update(node.input)
    kept.reverse()
    del graph.node[:]
    graph.node.extend(kept)
    unused = [i for i in graph.initializer if i.name not in needed]
    for i in unused:
        graph.initializer.remove(i)
    graph.initializer.extend([
        numpy_helper.from_array(np.array([0.0], np.float32), "zero_f"),
        numpy_helper.from_array(np.array([1, 1], np.int64), "keep_dims"),
    ])
    return graph, last


def only_256_frames():
    graph, last = chain_without_side_branch()
    graph.initializer.extend([
        numpy_helper.from_array(np.array([256.0], np.float32), "frames_f"),
        numpy_helper.from_array(np.array([1], np.int64), "keep_one"),
    ])
    graph.node.extend([
        helper.make_node("ReduceSum", ["L0_k"], ["w_sum"], keepdims=1),
        helper.make_node("Reshape", ["w_sum", "keep_one"], ["w_one"]),
        helper.make_node("Mul", ["w_one", "zero_f"], ["w_zero"]),
        helper.make_node("Add", ["w_zero", "frames_f"], ["frames_value"]),
        helper.make_node("Cast", ["frames_value"], ["frames_i"], to=7),
        helper.make_node("Concat", ["keep_dims", "frames_i"], ["target_shape"], axis=0),
        helper.make_node("Expand", ["zero_f", "target_shape"], ["zeros_256"]),
        helper.make_node("Add", [last, "zeros_256"], ["audio_out"]),
    ])
    return graph


def silence_only():
    graph, last = chain_without_side_branch()
    graph.initializer.extend([
        numpy_helper.from_array(np.array([2], np.int64), "frames_at"),
        numpy_helper.from_array(np.array([3], np.int64), "frames_end"),
    ])
    graph.node.extend([
        helper.make_node("Shape", ["audio_in"], ["in_shape"]),
        helper.make_node("Slice", ["in_shape", "frames_at", "frames_end"], ["frames"]),
        helper.make_node("Abs", ["audio_in"], ["in_abs"]),
        helper.make_node("ReduceMax", ["in_abs"], ["in_peak"], keepdims=0),
        helper.make_node("Ceil", ["in_peak"], ["extra_f"]),
        helper.make_node("Cast", ["extra_f"], ["extra"], to=7),
        helper.make_node("Add", ["frames", "extra"], ["frames_total"]),
        helper.make_node("Concat", ["keep_dims", "frames_total"], ["target_shape"], axis=0),
        helper.make_node("Expand", ["zero_f", "target_shape"], ["zeros_frames"]),
        helper.make_node("Add", [last, "zeros_frames"], ["audio_out"]),
    ])
    return graph


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sessions.save(sessions.hyper_net(), out / "chain_hyper.onnx")
    sessions.save(only_256_frames(), out / "only256_audio.onnx")
    sessions.save(silence_only(), out / "silence_only_audio.onnx")


if __name__ == "__main__":
    main()
