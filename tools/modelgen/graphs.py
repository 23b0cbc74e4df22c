"""The ONNX graphs of a pair: the audio network and the hypernetwork that computes its weights.

Graph layout. The hypernetwork takes "gain" [1, 1] and has one output per layer tensor of the
audio network, named like the audio network's input it feeds. The audio network's inputs are
the state inputs "<layer>_s" [streams, in-channels, kernel - 1] in layer order (C1 C2 C3 C4 C5
OC U5 UC5 U4 UC4 U3 UC3 U2 UC2), then the layer tensors "<layer>_k"/"<layer>_b" (pair layers:
"<layer>_dw_k", "_dw_b", "_pw_k", "_pw_b") in the same order, then "audio_in" [streams, 1,
frames]. Its outputs are "<layer>_s_out" in the same order as the state inputs, then
"audio_out" [streams, 1, frames]. The shipped networks declare a state for each of the 14 layer
slots, because the engine's CPU session carries one per slot; a layer of kernel 1 keeps no
history and an absent OC none at all, so their states hold zero frames and pass through
unchanged. Test networks may leave such layers without a state input. Node and fixed tensor
names are those of gpu/model/EffectModelNames.h.

The graph computes the network with the fixed weights it carries: a skip gate whose score is
held at 1 is the plain skip, and a gate whose skip branch has no weights reads the decoder only.
"""

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from .names import (DEC_F0, DEC_F2, GAIN_IN, HEAD, HEAD_BIAS, HEAD_WEIGHT, MODULE, SIGNAL_IN, SIGNAL_OUT, STREAM_DIM,
                    TIME_DIM, UP_F5, UP_F7)

OPSET = 13


class GraphBuilder:
    def __init__(self):
        self.nodes, self.inits, self.names = [], [], set()
        self._consts = {}

    def init(self, name, array):
        self.inits.append(numpy_helper.from_array(np.asarray(array), name))
        return name

    def const_i64(self, values):
        key = ("i64",) + tuple(values)
        if key not in self._consts:
            self._consts[key] = self.init(f"const_i64_{len(self._consts)}", np.array(values, dtype=np.int64))
        return self._consts[key]

    def const_f32(self, values, shape=None):
        arr = np.array(values, dtype=np.float32)
        if shape is not None:
            arr = arr.reshape(shape)
        key = ("f32", arr.shape) + tuple(arr.ravel().tolist())
        if key not in self._consts:
            self._consts[key] = self.init(f"const_f32_{len(self._consts)}", arr)
        return self._consts[key]

    def node(self, op, inputs, name, output=None, **attrs):
        if name in self.names:
            raise ValueError(f"node name {name} used twice")
        self.names.add(name)
        output = output or name + "_output_0"
        self.nodes.append(helper.make_node(op, inputs, [output], name=name, **attrs))
        return output


def _activation(b, y, code, channels, prefix):
    if code == 0:
        return b.node("Tanh", [y], f"{prefix}/Tanh")
    if code == 2:
        return b.node("Identity", [y], f"{prefix}/Identity")
    half = channels // 2
    axis = b.const_i64([1])
    tail = b.node("Slice", [y, b.const_i64([half]), b.const_i64([channels]), axis], f"{prefix}/Slice_1")
    sig = b.node("Sigmoid", [tail], f"{prefix}/Sigmoid")
    swish = b.node("Mul", [tail, sig], f"{prefix}/Mul")
    if half == 0:
        return swish
    head = b.node("Slice", [y, b.const_i64([0]), b.const_i64([half]), axis], f"{prefix}/Slice")
    tanh = b.node("Tanh", [head], f"{prefix}/Tanh")
    return b.node("Concat", [tanh, swish], f"{prefix}/Concat", axis=1)


def gate_held_open(fixed, n):
    """True when skip gate n passes its skip unchanged whatever it reads: no score weights and a
    score bias whose sigmoid is 1 in single precision."""
    bias = np.float32(np.asarray(fixed[f"sk_{n}.score.bias"]).reshape(-1)[0])
    with np.errstate(over="ignore"):
        opening = np.float32(1) / (np.float32(1) + np.exp(-bias, dtype=np.float32))
    return not np.any(fixed[f"sk_{n}.score.weight"]) and opening == np.float32(1)


def head_bias_with(b, fixed):
    """The head bias, read through nodes that also read every fixed tensor no other node reads
    (the GPU back ends need all of them), adding 0 x their sum. ONNX Runtime evaluates these
    nodes once when it loads the model, so they cost nothing per run; without them it would
    warn about each unread tensor at every load."""
    read = set()
    for node in b.nodes:
        read.update(node.input)
    unread = [n for n in fixed if n not in read and n != HEAD_BIAS]
    if not unread:
        return HEAD_BIAS
    sums = [b.node("ReduceSum", [n], f"/{HEAD}/carry/{n}/ReduceSum", keepdims=0) for n in unread]
    total = b.node("Sum", sums, f"/{HEAD}/carry/Sum")
    zero = b.node("Mul", [total, b.const_f32(0.0, ())], f"/{HEAD}/carry/Mul")
    return b.node("Add", [HEAD_BIAS, zero], f"/{HEAD}/carry/Add")


def build_audio_graph(spec, static_weights=None, fixed=None, name="aureline_audio"):
    """The audio network: states first, then the per-call weights, the signal last.

    Every layer convolution reads Concat(state, input) without padding, which makes it causal
    and lets the next block continue exactly where this one stopped; the new state is the
    last kernel - 1 frames of that concatenation. With `static_weights` the layer weights
    become initializers and the graph takes no per-call weights."""
    spec.validate()
    fixed = fixed if fixed is not None else {}
    b = GraphBuilder()
    D = spec.D
    inputs, outputs = [], []
    for slot in spec.state_slots():
        shape = [STREAM_DIM, *spec.state_shape(slot)]
        inputs.append(helper.make_tensor_value_info(f"{slot}_s", TensorProto.FLOAT, shape))
        outputs.append(helper.make_tensor_value_info(f"{slot}_s_out", TensorProto.FLOAT, shape))
    weight_names = {}
    for tname, shape, slot, pw, is_bias in spec.weight_tensors():
        if static_weights is None:
            inputs.append(helper.make_tensor_value_info(tname, TensorProto.FLOAT, list(shape)))
            weight_names[tname] = tname
        else:
            part = ("pw" if pw else "dw") if spec.layers[slot].pair else "conv"
            iname = f"{MODULE[slot]}.{part}.{'bias' if is_bias else 'weight'}"
            weight_names[tname] = b.init(iname, np.asarray(static_weights[tname], dtype=np.float32).reshape(shape))
    inputs.append(helper.make_tensor_value_info(SIGNAL_IN, TensorProto.FLOAT, [STREAM_DIM, spec.io, TIME_DIM]))

    fixed_values = {}
    for fname, shape in spec.fixed_shapes().items():
        value = fixed.get(fname, np.zeros(shape, dtype=np.float32))
        fixed_values[fname] = np.asarray(value, dtype=np.float32).reshape(shape)
        b.init(fname, fixed_values[fname])
    state_slots = spec.state_slots()

    int64_max = np.iinfo(np.int64).max

    def layer(slot, x):
        ls, mod = spec.layers[slot], MODULE[slot]
        cin, cout = spec.in_channels(slot), spec.out_channels(slot)
        k = ls.kernel
        if k > 1:
            cat = b.node("Concat", [f"{slot}_s", x], f"/{mod}/Concat", axis=2)
            b.node("Slice", [cat, b.const_i64([-(k - 1)]), b.const_i64([int64_max]), b.const_i64([2])],
                   f"/{mod}/state/Slice", output=f"{slot}_s_out")
        else:
            cat = x
            if slot in state_slots:
                b.node("Identity", [f"{slot}_s"], f"/{mod}/state/Identity", output=f"{slot}_s_out")
        if ls.pair:
            y = b.node("Conv", [cat, weight_names[f"{slot}_dw_k"], weight_names[f"{slot}_dw_b"]], f"/{mod}/dw/Conv",
                       kernel_shape=[k], group=cin)
            a = _activation(b, y, ls.activation, cin, f"/{mod}/dw_act")
            z = b.node("Conv", [a, weight_names[f"{slot}_pw_k"], weight_names[f"{slot}_pw_b"]], f"/{mod}/pw/Conv",
                       kernel_shape=[1])
            return _activation(b, z, ls.pointwise_activation, cout, f"/{mod}/pw_act")
        y = b.node("Conv", [cat, weight_names[f"{slot}_k"], weight_names[f"{slot}_b"]], f"/{mod}/conv/Conv",
                   kernel_shape=[k])
        return _activation(b, y, ls.activation, cout, f"/{mod}/act")

    def gate(n, g, s, C):
        if gate_held_open(fixed_values, n):
            return s
        pre = b.node("Conv", [g, f"sk_{n}.gate.weight", f"sk_{n}.gate.bias"], f"/sk_{n}/gate/Conv", kernel_shape=[1])
        if np.any(fixed_values[f"sk_{n}.skip.weight"]) or np.any(fixed_values[f"sk_{n}.skip.bias"]):
            pre_s = b.node("Conv", [s, f"sk_{n}.skip.weight", f"sk_{n}.skip.bias"], f"/sk_{n}/skip/Conv",
                           kernel_shape=[1])
            pre = b.node("Add", [pre, pre_s], f"/sk_{n}/Add")
        hidden = b.node("LeakyRelu", [pre], f"/sk_{n}/LeakyRelu", alpha=0.1)
        score = b.node("Conv", [hidden, f"sk_{n}.score.weight", f"sk_{n}.score.bias"], f"/sk_{n}/score/Conv",
                       kernel_shape=[1])
        weight = b.node("Sigmoid", [score], f"/sk_{n}/Sigmoid")
        return b.node("Mul", [s, weight], f"/sk_{n}/Mul")

    def weighted_upsampling(module, x, factor):
        # Each channel up-sampled with its own phases: a depthwise transposed convolution. ONNX
        # Runtime runs a grouped one group by group and stream by stream, with heap calls for
        # each, so the graph runs it as one transposed convolution over all channels whose weight
        # is zero off the diagonal (the same sums). "<module>.weight" stays in the file as the
        # depthwise weight the GPU back ends read.
        depthwise = fixed_values[f"{module}.weight"]
        C = depthwise.shape[0]
        dense = np.zeros((C, C, factor), dtype=np.float32)
        dense[np.arange(C), np.arange(C)] = depthwise[:, 0, :]
        return b.node("ConvTranspose", [x, b.init(f"{module}.all_channels.weight", dense)], f"/{module}/ConvTranspose",
                      kernel_shape=[factor], strides=[factor])

    f0, f1, f2, f3 = spec.factors
    roi = b.init("resize_roi", np.zeros((0,), dtype=np.float32))

    c1 = layer("C1", SIGNAL_IN)
    d0 = b.node("Conv", [c1, f"{DEC_F0}.weight"], f"/{DEC_F0}/Conv", kernel_shape=[f0], strides=[f0], group=D)
    c2 = layer("C2", d0)
    p1 = b.node("AveragePool", [c2], "/pool_f1/AveragePool", kernel_shape=[f1], strides=[f1])
    c3 = layer("C3", p1)
    d2 = b.node("Conv", [c3, f"{DEC_F2}.weight"], f"/{DEC_F2}/Conv", kernel_shape=[f2], strides=[f2], group=4 * D)
    c4 = layer("C4", d2)
    p3 = b.node("AveragePool", [c4], "/pool_f3/AveragePool", kernel_shape=[f3], strides=[f3])
    c5 = layer("C5", p3)
    if "OC" in spec.layers:
        oc_in = b.node("Slice", [c5, b.const_i64([15 * D]), b.const_i64([16 * D]), b.const_i64([1])], "/bottleneck/Slice")
        oc = layer("OC", oc_in)
        low = b.node("Slice", [c5, b.const_i64([0]), b.const_i64([15 * D]), b.const_i64([1])], "/bottleneck/Slice_1")
        u5_src = b.node("Concat", [low, oc], "/bottleneck/Concat", axis=1)
    else:
        u5_src = c5
        if "OC" in state_slots:
            b.node("Identity", ["OC_s"], f"/{MODULE['OC']}/state/Identity", output="OC_s_out")
    resize_attrs = dict(mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    r4 = b.node("Resize", [u5_src, roi, b.init("resize_f4.scales", np.array([1, 1, f3], dtype=np.float32))],
                "/resize_f4/Resize", **resize_attrs)
    u5 = layer("U5", r4)
    uc5 = layer("UC5", b.node("Concat", [gate(0, u5, c4, 8 * D), u5], "/upconv_5/in/Concat", axis=1))
    u4 = layer("U4", weighted_upsampling(UP_F5, uc5, f2))
    uc4 = layer("UC4", b.node("Concat", [gate(1, u4, c3, 4 * D), u4], "/upconv_4/in/Concat", axis=1))
    r6 = b.node("Resize", [uc4, roi, b.init("resize_f6.scales", np.array([1, 1, f1], dtype=np.float32))],
                "/resize_f6/Resize", **resize_attrs)
    u3 = layer("U3", r6)
    uc3 = layer("UC3", b.node("Concat", [gate(2, u3, c2, 2 * D), u3], "/upconv_3/in/Concat", axis=1))
    u2 = layer("U2", weighted_upsampling(UP_F7, uc3, f0))
    uc2 = layer("UC2", b.node("Concat", [gate(3, u2, c1, D), u2], "/upconv_2/in/Concat", axis=1))
    b.node("Conv", [uc2, HEAD_WEIGHT, head_bias_with(b, fixed_values)], f"/{HEAD}/Conv", output=SIGNAL_OUT,
           kernel_shape=[1])
    outputs.append(helper.make_tensor_value_info(SIGNAL_OUT, TensorProto.FLOAT, [STREAM_DIM, spec.io, TIME_DIM]))

    graph = helper.make_graph(b.nodes, name, inputs, outputs, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="aureline-export")
    model.ir_version = 8
    return model


def build_hypernet(spec, grid_weights, name="aureline_hyper"):
    """The hypernetwork: "gain" [1, 1] in, one output per layer tensor of the audio network.

    grid_weights[i] holds every layer tensor at gain i / (len - 1); the network interpolates
    linearly between neighbouring grid points (hat functions of the clamped gain), so the
    weights move smoothly with the knob. A gain that is not a number counts as 0."""
    tensors = spec.weight_tensors()
    M = len(grid_weights)
    if M < 2:
        raise ValueError("the hypernetwork needs at least two grid points")
    b = GraphBuilder()
    g = GAIN_IN
    nan = b.node("IsNaN", [g], "/hyper/IsNaN")
    g = b.node("Where", [nan, b.const_f32([[0.0]]), g], "/hyper/Where")
    g = b.node("Clip", [g, b.const_f32(0.0, ()), b.const_f32(1.0, ())], "/hyper/Clip")
    grid = b.const_f32(np.arange(M, dtype=np.float32) / np.float32(M - 1), (1, M))
    dist = b.node("Abs", [b.node("Sub", [g, grid], "/hyper/Sub")], "/hyper/Abs")
    scaled = b.node("Mul", [dist, b.const_f32([float(M - 1)])], "/hyper/Mul")
    hats = b.node("Relu", [b.node("Sub", [b.const_f32([1.0]), scaled], "/hyper/Sub_1")], "/hyper/Relu")
    outputs = []
    for tname, shape, *_ in tensors:
        rows = np.stack([np.asarray(w[tname], dtype=np.float32).reshape(-1) for w in grid_weights])
        if np.all(rows == rows[0]):
            b.node("Identity", [b.init(f"{tname}.table", rows[0].reshape(shape))], f"/{tname}/Identity", output=tname)
        else:
            flat = b.node("MatMul", [hats, b.init(f"{tname}.table", rows)], f"/{tname}/MatMul")
            b.node("Reshape", [flat, b.const_i64(list(shape))], f"/{tname}/Reshape", output=tname)
        outputs.append(helper.make_tensor_value_info(tname, TensorProto.FLOAT, list(shape)))
    graph = helper.make_graph(b.nodes, name, [helper.make_tensor_value_info(GAIN_IN, TensorProto.FLOAT, [1, 1])],
                              outputs, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)], producer_name="aureline-export")
    model.ir_version = 8
    return model
