#!/usr/bin/python3
"""Builds AURELINE's model pairs and writes them as enciphered resource files.

Run with /usr/bin/python3 (it needs Debian's python3-onnx and python3-numpy).

  export_models.py [--out DIR] [--plain DIR] [--keys FILE]
      Designs the hypernetwork and the audio network of all eight pairs (four sample-rate
      families x LITE/PRO), checks them, and writes the 16 ".rsc" files into DIR (default: the
      current folder). With --plain, also writes the unenciphered networks into that folder as
      "<rate>_<LITE|PRO>_hyper.onnx" and "<rate>_<LITE|PRO>_audio.onnx" plus "manifest.json"
      (which .rsc file holds which network, under which key name, and the expected model
      description). Nothing is written unless every pair passes its checks; exit status 1 then.

  export_models.py test-models --out DIR
      Writes networks for tests, each as "<name>_hyper.onnx" and "<name>_audio.onnx", and
      "manifest.json" describing every one (expected model description, state layout, gain
      dependence). "identity" passes its input through unchanged (exactly, no delay);
      "gain_scale" outputs (1 + gain) x input; the "random_*" networks have random weights and
      cover every activation code, pair layers, models with and without OC and several
      resampling factor sets ("random_no_oc" has 13 state inputs, "random_k1" has layers of
      kernel 1, which carry no state, and 10); "static_random" holds its layer weights as
      initializers and has no hypernetwork.

  export_models.py broken-resources --out DIR [--keys FILE]
      Writes damaged resource files (truncated, magic only, wrong magic, wrong version byte,
      garbled payload, wrong key) plus "manifest.json" saying what each is and which key name
      and base name it was made with.

  export_models.py measure [--seconds S]
      Prints the loudness rise of every shipped pair next to the gain curve (markdown table).

The key settings come from config/resource_keys.json (--keys to use another file); the tool
never prints them.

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

import argparse
import hashlib
import json
import math
import os
import sys
import tempfile
from dataclasses import dataclass
from pathlib import Path

# One BLAS thread: sums then come out in the same order on every machine, so the tuning and
# therefore the model files are reproducible byte for byte (and two tuning processes don't
# fight over the cores).
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

REPO_DIR = Path(__file__).resolve().parent.parent
DEFAULT_KEYS = REPO_DIR / "config" / "resource_keys.json"

OPSET = 13

# ---------------------------------------------------------------------------------------------
# Names the C++ model checker and the GPU back ends recognise (gpu/model/EffectModelNames.h).

SLOTS = ["C1", "C2", "C3", "C4", "C5", "OC", "U5", "UC5", "U4", "UC4", "U3", "UC3", "U2", "UC2"]
MODULE = {
    "C1": "enc_1", "C2": "enc_2", "C3": "enc_3", "C4": "enc_4", "C5": "enc_5",
    "OC": "bottleneck_oc",
    "U5": "up5", "U4": "up4", "U3": "up3", "U2": "up2",
    "UC5": "upconv_5", "UC4": "upconv_4", "UC3": "upconv_3", "UC2": "upconv_2",
}
# (in, out) channels as multiples of D; an input multiple of 0 means the io channel count.
CHANNELS = {
    "C1": (0, 1), "C2": (1, 2), "C3": (2, 4), "C4": (4, 8), "C5": (8, 16), "OC": (1, 1),
    "U5": (16, 8), "UC5": (16, 8), "U4": (8, 4), "UC4": (8, 4), "U3": (4, 2), "UC3": (4, 2),
    "U2": (2, 1), "UC2": (2, 1),
}
ACTIVATION_OP = {0: "Tanh", 1: "Slice", 2: "Identity"}
DEC_F0, DEC_F2, UP_F5, UP_F7 = "dec_f0", "dec_f2", "up_f5", "up_f7"
HEAD = "out_head"
HEAD_WEIGHT, HEAD_BIAS = "out_head.weight", "out_head.bias"
GATE_SUFFIXES = [".gate.weight", ".gate.bias", ".skip.weight", ".skip.bias", ".score.weight", ".score.bias"]
SIGNAL_IN, SIGNAL_OUT, GAIN_IN = "audio_in", "audio_out", "gain"
STREAM_DIM, TIME_DIM = "streams", "frames"

# Skip gate n joins the U layer and the C layer of one level, deepest first.
GATE_LEVELS = [("U5", "C4"), ("U4", "C3"), ("U3", "C2"), ("U2", "C1")]

# ---------------------------------------------------------------------------------------------
# Resource files.

MAGIC = b"re8hXOo\x01"

# (family rate, LITE hypernet, LITE audio, PRO hypernet, PRO audio, key name 1, key name 2)
FAMILIES = [
    (44100, "common1.rsc", "table.rsc", "common3.rsc", "tableL.rsc", "common1", "table"),
    (48000, "common2.rsc", "style.rsc", "common4.rsc", "styleL.rsc", "common2", "style"),
    (88200, "sec1.rsc", "paramAtt.rsc", "sec3.rsc", "paramIn.rsc", "sec1", "paramAtt"),
    (96000, "sec2.rsc", "paramRel.rsc", "sec4.rsc", "paramOut.rsc", "sec2", "paramRel"),
]
QUALITIES = ["LITE", "PRO"]

# The gain curve: the engine's base output level in dB at gain 0.0, 0.1, ..., 1.0. The shipped
# networks raise the loudness by minus this level, so auto gain can take it back out.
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


def load_keys(path):
    """The key settings; raises ValueError (naming the setting, never a value) when one is missing."""
    with open(path, "r", encoding="utf-8") as f:
        keys = json.load(f)
    for name in ("separator", "text48", "text40", "noncePrefix", "keyMaterial"):
        if name not in keys:
            raise ValueError(f"key settings lack '{name}'")
    missing = [k for *_, k1, k2 in pair_files() for k in (k1, k2) if k not in keys["keyMaterial"]]
    if missing:
        raise ValueError(f"key settings lack the key material of {sorted(set(missing))}")
    return keys


def sha256(data):
    return hashlib.sha256(data).digest()


def derive_key(keys, lookup_name):
    """32-byte ChaCha20 key: SHA-256 of material, separator, 48-char text, separator, 40-char text."""
    material = keys["keyMaterial"][lookup_name].encode("utf-8").split(b"\0")[0]
    sep = keys["separator"].encode("utf-8")
    return sha256(material + sep + keys["text48"].encode("utf-8") + sep + keys["text40"].encode("utf-8"))


def base_name(path):
    return str(path).replace("\\", "/").rsplit("/", 1)[-1]


def derive_nonce(keys, file_name):
    """12-byte nonce: the head of SHA-256 of the nonce prefix followed by the file's base name."""
    return sha256(keys["noncePrefix"].encode("utf-8") + base_name(file_name).encode("utf-8"))[:12]


def _quarter_rounds(x):
    def qr(a, b, c, d):
        x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << np.uint32(16)) | (x[d] >> np.uint32(16))
        x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << np.uint32(12)) | (x[b] >> np.uint32(20))
        x[a] += x[b]; x[d] ^= x[a]; x[d] = (x[d] << np.uint32(8)) | (x[d] >> np.uint32(24))
        x[c] += x[d]; x[b] ^= x[c]; x[b] = (x[b] << np.uint32(7)) | (x[b] >> np.uint32(25))

    for _ in range(10):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)


def chacha20_blocks(key, nonce, counter, count):
    """`count` consecutive 64-byte ChaCha20 blocks (RFC 8439) from block counter `counter`."""
    if len(key) != 32 or len(nonce) != 12:
        raise ValueError("ChaCha20 needs a 32-byte key and a 12-byte nonce")
    state = np.zeros((16, count), dtype=np.uint32)
    state[0:4] = np.array([0x61707865, 0x3320646E, 0x79622D32, 0x6B206574], dtype=np.uint32)[:, None]
    state[4:12] = np.frombuffer(key, dtype="<u4").astype(np.uint32)[:, None]
    state[12] = (np.arange(count, dtype=np.uint64) + counter).astype(np.uint32)
    state[13:16] = np.frombuffer(nonce, dtype="<u4").astype(np.uint32)[:, None]
    work = [row.copy() for row in state]
    with np.errstate(over="ignore"):
        _quarter_rounds(work)
        out = np.stack([w + s for w, s in zip(work, state)])
    return out.T.astype("<u4").tobytes()


def chacha20_xor(data, key, nonce, counter=1):
    """XORs the ChaCha20 key stream over data; the first 64-byte block uses `counter`."""
    data = bytes(data)
    if not data:
        return b""
    blocks = (len(data) + 63) // 64
    stream = np.frombuffer(chacha20_blocks(key, nonce, counter, blocks), dtype=np.uint8)[: len(data)]
    return (np.frombuffer(data, dtype=np.uint8) ^ stream).tobytes()


def encipher_resource(payload, keys, lookup_name, file_name):
    key = derive_key(keys, lookup_name)
    return MAGIC + chacha20_xor(payload, key, derive_nonce(keys, file_name))


def decipher_resource(blob, keys, lookup_name, file_name):
    """The inverse of encipher_resource; None for what the plug-in would refuse."""
    if len(blob) <= len(MAGIC) or blob[: len(MAGIC)] != MAGIC:
        return None
    return chacha20_xor(blob[len(MAGIC):], derive_key(keys, lookup_name), derive_nonce(keys, file_name))


# ---------------------------------------------------------------------------------------------
# Network description.

@dataclass
class LayerSpec:
    kernel: int
    activation: int
    pair: bool = False            # depthwise convolution followed by a pointwise one
    pointwise_activation: int = 2


@dataclass
class NetSpec:
    D: int
    factors: tuple                # decimation factors f0..f3; the up path mirrors them
    layers: dict                  # slot name -> LayerSpec; "OC" may be missing
    io: int = 1
    empty_states: bool = False    # every slot declares a state; zero frames where nothing is kept

    def present(self):
        return [s for s in SLOTS if s in self.layers]

    def in_channels(self, slot):
        m = CHANNELS[slot][0]
        return self.io if m == 0 else m * self.D

    def out_channels(self, slot):
        return CHANNELS[slot][1] * self.D

    def state_slots(self):
        """Slots with a state input: the layers that keep history, or every slot with empty_states."""
        if self.empty_states:
            return list(SLOTS)
        return [s for s in self.present() if self.layers[s].kernel > 1]

    def state_shape(self, slot):
        """(in-channels, frames kept): kernel - 1 frames; none for an absent layer."""
        spec = self.layers.get(slot)
        return (self.in_channels(slot), spec.kernel - 1 if spec else 0)

    def min_block(self):
        return int(np.prod(self.factors))

    def all_factors(self):
        f0, f1, f2, f3 = self.factors
        return [f0, f1, f2, f3, f3, f2, f1, f0]

    def weight_tensors(self):
        """(input name, shape, slot, pointwise, is bias) of every layer tensor, in supply order."""
        out = []
        for slot in self.present():
            spec = self.layers[slot]
            cin, cout = self.in_channels(slot), self.out_channels(slot)
            if spec.pair:
                out.append((f"{slot}_dw_k", (cin, 1, spec.kernel), slot, 0, 0))
                out.append((f"{slot}_dw_b", (cin,), slot, 0, 1))
                out.append((f"{slot}_pw_k", (cout, cin, 1), slot, 1, 0))
                out.append((f"{slot}_pw_b", (cout,), slot, 1, 1))
            else:
                out.append((f"{slot}_k", (cout, cin, spec.kernel), slot, 0, 0))
                out.append((f"{slot}_b", (cout,), slot, 0, 1))
        return out

    def fixed_shapes(self):
        D, (f0, _, f2, _) = self.D, self.factors
        shapes = {
            f"{DEC_F0}.weight": (D, 1, f0), f"{DEC_F2}.weight": (4 * D, 1, f2),
            f"{UP_F5}.weight": (8 * D, 1, f2), f"{UP_F7}.weight": (2 * D, 1, f0),
            HEAD_WEIGHT: (self.io, D, 1), HEAD_BIAS: (self.io,),
        }
        for n, (u, _) in enumerate(GATE_LEVELS):
            C = self.out_channels(u)
            H = C // 2
            for suffix, shape in zip(GATE_SUFFIXES, [(H, C, 1), (H,), (H, C, 1), (H,), (1, H, 1), (1,)]):
                shapes[f"sk_{n}{suffix}"] = shape
        return shapes

    def validate(self):
        if self.D < 2:
            raise ValueError("D must be at least 2 (a skip gate of one channel has no hidden units)")
        if self.io not in (1, 2):
            raise ValueError("io must be 1 or 2")
        if len(self.factors) != 4 or any(f not in (2, 4, 8) for f in self.factors):
            raise ValueError("the down factors must each be 2, 4 or 8")
        for slot in SLOTS:
            if slot not in self.layers:
                if slot != "OC":
                    raise ValueError(f"layer {slot} missing")
                continue
            spec = self.layers[slot]
            if spec.kernel < 1 or spec.activation not in (0, 1, 2) or spec.pointwise_activation not in (0, 1, 2):
                raise ValueError(f"layer {slot}: bad kernel or activation")
            if spec.pair and self.in_channels(slot) < 2:
                raise ValueError(f"layer {slot}: a pair needs at least two input channels")

    def description(self):
        """The model description the C++ checker is expected to produce for this network."""
        layers, state_input = [], []
        states = self.state_slots()
        for slot in SLOTS:
            spec = self.layers.get(slot)
            if spec is None:
                layers.append(dict(present=False, inChannels=0, outChannels=0, kernel=1, group=1,
                                   activation=0, pointwiseOut=0, pointwiseActivation=0))
                state_input.append(-1)
                continue
            cin, cout = self.in_channels(slot), self.out_channels(slot)
            layers.append(dict(present=True, inChannels=cin, outChannels=cin if spec.pair else cout,
                               kernel=spec.kernel, group=cin if spec.pair else 1,
                               activation=spec.activation, pointwiseOut=cout if spec.pair else 0,
                               pointwiseActivation=spec.pointwise_activation if spec.pair else 0))
            state_input.append(states.index(slot) if slot in states else -1)  # present layers only
        tensors = [dict(name=n, layer=SLOTS.index(s), pointwise=pw, isBias=b, floatCount=int(np.prod(shape)))
                   for n, shape, s, pw, b in self.weight_tensors()]
        state_floats = sum(self.in_channels(s) * (self.layers[s].kernel - 1) for s in self.present())
        return dict(D=self.D, ioChannels=self.io, factors=self.all_factors(), minBlock=self.min_block(),
                    layers=layers, stateInput=state_input, tensors=tensors,
                    stateInputs=[f"{s}_s" for s in states], stateFloatsPerStream=state_floats)


# ---------------------------------------------------------------------------------------------
# ONNX graphs.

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


# ---------------------------------------------------------------------------------------------
# Reference computation of one block of the audio network, in numpy.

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


# ---------------------------------------------------------------------------------------------
# The designed effect.
#
# The audio runs at the model rate through C1 (a tanh with a small input scale: linear to
# 0.1 % at full scale), the top skip gate and UC2 to the head. UC2 blends a clean channel with
# a saturating one. C1 also rectifies the input (swish(bx) + swish(-bx) = b|x| above about
# -24 dBFS); the down path averages that into a level envelope per bottom-level frame, C5
# smooths it over past frames only (so nothing reacts to sound that has not arrived yet), and
# the up path brings it back to the model rate with linear interpolation at every level. The
# top skip gate turns the envelope into a gain below 1, sigmoid(GATE_BIAS - squeeze x level):
# a soft-knee compressor whose threshold falls as "squeeze" rises. LITE follows one medium
# envelope (60 ms). PRO follows a fast one (15 ms) blended half and half (in the bank's
# logarithmic domain) with a slow one (150 ms, in OC): it reacts about as quickly, but holds the
# gain reduction longer and swings less from beat to beat (docs/quality-modes.md).
#
# "gain" raises the squeeze, the saturating share and the make-up gain together; the make-up
# gain is tuned per grid point so the loudness rise follows the gain curve.

AUDIO_SCALE = 0.05
CLEAN_SCALE = 0.05
SAT_SCALE = 2.0
RECTIFIER_SCALE = 60.0
GATE_BIAS = 9.0
GATE_HEADROOM = 32.0     # the top gate's hidden unit reads GATE_HEADROOM - (gate logit control)
MEDIUM_MS = 60.0         # LITE's envelope smoothing window
FAST_MS = 15.0           # PRO's fast envelope
SLOW_MS = 150.0          # PRO's slow envelope
SLOW_SHARE = 0.5         # PRO: share of the slow envelope in the gain reduction
BANK_LOWEST = 0.004      # lowest level of the tanh bank (about -48 dB)
BANK_SIZE = 11
SQUEEZE_MAX = {"LITE": 0.5, "PRO": 0.5}
REFERENCE_REDUCTION_DB = {"LITE": 2.0, "PRO": 2.0}
MIX_MAX = {"LITE": 0.5, "PRO": 0.5}
GRID = [i / 10 for i in range(11)]
# The base width, as narrow as the effect allows: C1 needs the audio channel in its tanh half
# and a rectifier channel in its swish half, UC2 a clean and a saturating channel, U5 (8 D
# channels) BANK_SIZE tanh channels per envelope: PRO has two.
EFFECT_D = {"LITE": 2, "PRO": 3}


@dataclass
class EffectParams:
    clean: float = 1.0      # small-signal gain of the clean channel
    drive: float = 0.0      # small-signal gain of the saturating channel (ceiling 1 / SAT_SCALE)
    squeeze: float = 0.0    # gate logit per octave of level: the compression ratio
    offset: float = 0.0     # gate logit added at every level: sets the threshold


def _frame_ms(factors, rate):
    return 1000.0 * int(np.prod(factors)) / rate


def _window(length, frame_ms, tau_ms):
    """Normalised causal smoothing taps, newest first: exponential with a time constant."""
    w = np.exp(-np.arange(length) * frame_ms / tau_ms)
    return w / w.sum()


def effect_spec(quality, model_rate):
    """Every layer as wide, as long and as paired as the effect needs and no more: kernel 1
    (no history) where only the current frame is read, a history only for the smoothing and
    the ramps, no pair layers (a box filter followed by a channel mix is one convolution), and
    OC only where there is a slow envelope to keep (PRO)."""
    pro = quality == "PRO"
    factors = (4, 4, 4, 2) if model_rate < 64000 else (4, 4, 4, 4)
    f0, f1, f2, f3 = factors
    frame = _frame_ms(factors, model_rate)
    fast = max(2, int(round((FAST_MS if pro else MEDIUM_MS) / frame)))
    slow = max(2, int(round(SLOW_MS / frame)))
    layers = {
        "C1": LayerSpec(1, 1), "C2": LayerSpec(1, 2), "C3": LayerSpec(1, 2), "C4": LayerSpec(1, 2),
        "C5": LayerSpec(fast + 1, 2),
        "UC5": LayerSpec(1, 2), "UC4": LayerSpec(1, 2), "UC3": LayerSpec(1, 2), "UC2": LayerSpec(1, 0),
    }
    if pro:
        layers["OC"] = LayerSpec(slow + 1, 2)
    for slot, f in (("U5", f3), ("U4", f2), ("U3", f1), ("U2", f0)):
        layers[slot] = LayerSpec(max(2, f), 2)
    layers["U5"].activation = 0
    return NetSpec(D=EFFECT_D[quality], factors=factors, layers=layers, empty_states=True)


def effect_fixed(spec):
    D = spec.D
    fixed = {n: np.zeros(s, dtype=np.float32) for n, s in spec.fixed_shapes().items()}
    f0, _, f2, _ = spec.factors
    fixed[f"{DEC_F0}.weight"][:] = 1.0 / f0
    fixed[f"{DEC_F2}.weight"][:] = 1.0 / f2
    fixed[f"{UP_F5}.weight"][:] = 1.0
    fixed[f"{UP_F7}.weight"][:] = 1.0
    # The lower gates stay open (sigmoid(40) is 1 in single precision); their skips are unused.
    for n in range(3):
        fixed[f"sk_{n}.score.bias"][:] = 40.0
    # The top gate: score = GATE_BIAS - (U2 channel 0), through one hidden unit that stays on
    # the linear side of its leaky ReLU (U2 channel 0 never comes near GATE_HEADROOM).
    fixed["sk_3.gate.weight"][0, 0, 0] = -1.0
    fixed["sk_3.gate.bias"][0] = GATE_HEADROOM
    fixed["sk_3.score.weight"][0, 0, 0] = 1.0
    fixed["sk_3.score.bias"][:] = GATE_BIAS - GATE_HEADROOM
    fixed[HEAD_WEIGHT][0, 0, 0] = 1.0 / CLEAN_SCALE
    fixed[HEAD_WEIGHT][0, 1, 0] = 1.0 / SAT_SCALE
    return fixed


def level_bank():
    """Envelope levels of the tanh bank: one per octave. Summed, tanh(level / e) over the
    bank grows by about one per octave of level, a smooth logarithm that makes the gate's
    gain reduction grow in dB with the level in dB, as a compressor's should."""
    return BANK_LOWEST * 2.0 ** np.arange(BANK_SIZE)


def effect_weights(spec, model_rate, p):
    """Layer weights for one set of effect parameters."""
    D, L = spec.D, spec.layers
    pro = "OC" in L
    frame = _frame_ms(spec.factors, model_rate)
    w = {n: np.zeros(shape, dtype=np.float32) for n, shape, *_ in spec.weight_tensors()}

    def last(slot):
        return L[slot].kernel - 1

    # C1: audio on channel 0 (tanh half), the rectifier in the swish half. C2 turns it into |x|:
    # swish(bx) + swish(-bx) = bx tanh(bx / 2) from two swish channels, or from one as
    # 2 swish(bx) - bx, taking bx from the audio channel (linear to 0.1 % at full scale).
    half = D // 2
    w["C1_k"][0, 0, last("C1")] = AUDIO_SCALE
    w["C1_k"][half, 0, last("C1")] = RECTIFIER_SCALE
    if D - half >= 2:
        w["C1_k"][half + 1, 0, last("C1")] = -RECTIFIER_SCALE
        w["C2_k"][0, half, last("C2")] = 1.0 / RECTIFIER_SCALE
        w["C2_k"][0, half + 1, last("C2")] = 1.0 / RECTIFIER_SCALE
    else:
        w["C2_k"][0, half, last("C2")] = 2.0 / RECTIFIER_SCALE
        w["C2_k"][0, 0, last("C2")] = -1.0 / AUDIO_SCALE
    # C3 and C4 pass the level down.
    w["C3_k"][0, 0, last("C3")] = 1.0
    w["C4_k"][0, 0, last("C4")] = 1.0
    # C5 smooths the level over the frames before the current one only.
    k5 = L["C5"].kernel
    w["C5_k"][0, 0, : k5 - 1] = _window(k5 - 1, frame, (FAST_MS if pro else MEDIUM_MS) / 3)[::-1]
    bank = level_bank()
    n = len(bank)
    ku = L["U5"].kernel
    # U5 ramps the envelope up to the next level (a box as long as the repeat factor) and turns
    # it into a tanh bank; UC5 sums the bank.
    w["U5_k"][:n, 0, :] = (1.0 / bank)[:, None] / ku
    if pro:
        # The previous frame's level also goes to OC (C5's last D channels), which smooths it
        # slowly; U5 turns that envelope into a second bank and UC5 blends the two.
        w["C5_k"][15 * D, 0, k5 - 2] = 1.0
        ko = L["OC"].kernel
        w["OC_k"][0, 0, :] = _window(ko, frame, SLOW_MS / 3)[::-1]
        w["U5_k"][n:2 * n, 15 * D, :] = (1.0 / bank)[:, None] / ku
        w["UC5_k"][0, 8 * D: 8 * D + n, last("UC5")] = 1.0 - SLOW_SHARE
        w["UC5_k"][0, 8 * D + n: 8 * D + 2 * n, last("UC5")] = SLOW_SHARE
    else:
        w["UC5_k"][0, 8 * D: 8 * D + n, last("UC5")] = 1.0
    # Each level up: the U layer turns the held frames into a ramp (a box as long as the
    # up-sampling factor), the UC layer passes channel 0 on and ignores the skip.
    # U2 also scales the bank sum into the gate's logit: squeeze x bank + offset.
    for u, uc, c in (("U4", "UC4", 4 * D), ("U3", "UC3", 2 * D), ("U2", "UC2", D)):
        scale = p.squeeze if u == "U2" else 1.0
        w[f"{u}_k"][0, 0, :] = scale / L[u].kernel
        if u == "U2":
            w["U2_b"][0] = p.offset
        if uc != "UC2":
            w[f"{uc}_k"][0, c, last(uc)] = 1.0
    # UC2 reads the gated audio (input channel 0): a clean and a saturating channel.
    w["UC2_k"][0, 0, last("UC2")] = p.clean * CLEAN_SCALE / AUDIO_SCALE
    w["UC2_k"][1, 0, last("UC2")] = p.drive * SAT_SCALE / AUDIO_SCALE
    return w


def schedule(quality, g, makeup):
    """The effect's character at gain g: the compressor's slope grows with g and its gain
    reduction at a level of -20 dB (mean |x|) grows to REFERENCE_REDUCTION_DB; the saturating
    channel's share grows to MIX_MAX."""
    mix = MIX_MAX[quality] * g
    p = EffectParams(clean=makeup * (1 - mix), drive=makeup * mix)
    if g > 0:
        p.squeeze = SQUEEZE_MAX[quality] * g
        reduction = REFERENCE_REDUCTION_DB[quality] * g
        reference = float(np.sum(np.tanh(10 ** (-20 / 20) / level_bank())))
        p.offset = GATE_BIAS + math.log(10 ** (reduction / 20) - 1) - p.squeeze * reference
    return p


# ---------------------------------------------------------------------------------------------
# Test signals and loudness.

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


# ---------------------------------------------------------------------------------------------
# Tuning: the make-up gain at every grid point, so the loudness rise (the mean over the test
# signals) follows the gain curve. Deterministic: fixed signals, fixed iteration count.

TUNING_RATE = 48000
TUNING_SECONDS = 4.0


def tune_makeup(quality, seconds=TUNING_SECONDS):
    """Make-up gains for the grid points at TUNING_RATE.

    "gain" only changes U2 and UC2 (the gate's control and the output blend), and the make-up
    gain only UC2, so the network below U2 runs once per signal; each grid point then re-runs
    U2 and UC2, and only UC2 and the head while the make-up gain converges."""
    spec = effect_spec(quality, TUNING_RATE)
    fixed = effect_fixed(spec)
    mb = spec.min_block()
    grid = [effect_weights(spec, TUNING_RATE, schedule(quality, g, 1.0)) for g in GRID]
    for name in grid[0]:
        if not name.startswith(("U2_", "UC2_")) and any(np.any(w[name] != grid[0][name]) for w in grid):
            raise ExportError(f"tuning assumes that gain changes only U2 and UC2, but it changes {name}")
    signals = []
    for x in test_signals(TUNING_RATE, seconds).values():
        x = x[: len(x) // mb * mb]
        net = AudioNetwork(spec, fixed)
        net.set_weights(grid[0])
        net.reset(1)
        net.run(x[None, None, :])
        signals.append((net, x, LoudnessReference(x, TUNING_RATE)))
    makeups = []
    m = 1.0
    for g in GRID:
        target = -gain_curve_db(quality, g)
        for net, _, _ in signals:
            net.rerun_from_u2(effect_weights(spec, TUNING_RATE, schedule(quality, g, m)))
        for _ in range(6):
            w = effect_weights(spec, TUNING_RATE, schedule(quality, g, m))
            rise = np.mean([ref.rise_db(net.rerun_top(w)[0, 0].astype(np.float64)) for net, _, ref in signals])
            m *= 10 ** ((target - rise) / 20)
        makeups.append(m)
    return makeups


def design_pair(quality, model_rate, makeups=None):
    spec = effect_spec(quality, model_rate)
    fixed = effect_fixed(spec)
    if makeups is None:
        makeups = tune_makeup(quality)
    grid_weights = [effect_weights(spec, model_rate, schedule(quality, g, m)) for g, m in zip(GRID, makeups)]
    # The top gate's hidden unit is linear only while U2 channel 0 (at most BANK_SIZE times its
    # weights plus its bias, between any two grid points too) stays below GATE_HEADROOM.
    reach = max(float(np.sum(np.abs(w["U2_k"][0]))) * BANK_SIZE + abs(float(w["U2_b"][0])) for w in grid_weights)
    if reach >= GATE_HEADROOM:
        raise ExportError(f"{model_rate} {quality}: the gate control reaches {reach:.1f}, past GATE_HEADROOM")
    return spec, fixed, grid_weights


# ---------------------------------------------------------------------------------------------
# A small interpreter for the ONNX operators these graphs use, so the tool can check that a
# graph computes what the numpy evaluation above computes.

def _conv_op(x, w, b, group, stride):
    N, C, T = x.shape
    cout, cin_g, k = w.shape
    frames = (T - k) // stride + 1
    taps = np.stack([x[:, :, j: j + stride * (frames - 1) + 1: stride] for j in range(k)], axis=3)  # N C F k
    out = np.zeros((N, cout, frames), dtype=x.dtype)
    og = cout // group
    for g in range(group):
        xs = taps[:, g * cin_g:(g + 1) * cin_g]                      # N cin_g F k
        ws = w[g * og:(g + 1) * og]                                   # og cin_g k
        out[:, g * og:(g + 1) * og] = np.einsum("nifk,oik->nof", xs, ws)
    if b is not None:
        out += b[None, :, None]
    return out


def _conv_transpose_op(x, w, group, stride):
    N, C, T = x.shape
    cin, og, k = w.shape
    cin_g = cin // group
    out = np.zeros((N, og * group, (T - 1) * stride + k), dtype=x.dtype)
    for g in range(group):
        for j in range(k):
            part = np.einsum("nit,io->not", x[:, g * cin_g:(g + 1) * cin_g], w[g * cin_g:(g + 1) * cin_g, :, j])
            out[:, g * og:(g + 1) * og, j: j + stride * (T - 1) + 1: stride] += part
    return out


def run_graph(model, feeds):
    """Evaluates an ONNX model of this tool's operator set; returns {output name: array}."""
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    values.update({n: np.asarray(v) for n, v in feeds.items()})
    values[""] = None
    for node in model.graph.node:
        a = {attr.name: helper.get_attribute_value(attr) for attr in node.attribute}
        x = [values[i] for i in node.input]
        op = node.op_type
        if op == "Conv":
            y = _conv_op(x[0], x[1], x[2] if len(x) > 2 else None, a.get("group", 1), a.get("strides", [1])[0])
        elif op == "ConvTranspose":
            y = _conv_transpose_op(x[0], x[1], a.get("group", 1), a.get("strides", [1])[0])
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "Slice":
            sl = [slice(None)] * x[0].ndim
            for st, en, ax in zip(x[1], x[2], x[3]):
                sl[int(ax)] = slice(int(st), int(min(en, np.iinfo(np.int64).max // 2)))
            y = x[0][tuple(sl)]
        elif op == "AveragePool":
            f = a["kernel_shape"][0]
            y = x[0].reshape(x[0].shape[0], x[0].shape[1], -1, f).mean(axis=3, dtype=x[0].dtype)
        elif op == "Resize":
            y = np.repeat(x[0], int(x[2][-1]), axis=2)
        elif op == "Tanh":
            y = np.tanh(x[0])
        elif op == "Sigmoid":
            with np.errstate(over="ignore"):
                y = (1 / (1 + np.exp(-x[0]))).astype(x[0].dtype)
        elif op == "LeakyRelu":
            y = np.where(x[0] > 0, x[0], np.float32(a["alpha"]) * x[0])
        elif op == "Relu":
            y = np.maximum(x[0], 0)
        elif op in ("Mul", "Add", "Sub"):
            y = {"Mul": np.multiply, "Add": np.add, "Sub": np.subtract}[op](x[0], x[1])
        elif op == "ReduceSum":
            y = np.sum(x[0], dtype=x[0].dtype, keepdims=bool(a.get("keepdims", 1)))
        elif op == "Sum":
            y = np.sum(np.stack(np.broadcast_arrays(*x)), axis=0, dtype=x[0].dtype)
        elif op == "Abs":
            y = np.abs(x[0])
        elif op == "Identity":
            y = x[0]
        elif op == "IsNaN":
            y = np.isnan(x[0])
        elif op == "Where":
            y = np.where(x[0], x[1], x[2])
        elif op == "Clip":
            y = np.minimum(np.maximum(x[0], x[1]), x[2])
        elif op == "MatMul":
            y = np.matmul(x[0], x[1])
        elif op == "Reshape":
            y = x[0].reshape([int(d) for d in x[1]])
        else:
            raise ExportError(f"no interpreter for operator {op}")
        values[node.output[0]] = np.asarray(y, dtype=np.float32) if np.asarray(y).dtype == np.float64 else y
    return {o.name: values[o.name] for o in model.graph.output}


# ---------------------------------------------------------------------------------------------
# Self-checks.

class ExportError(Exception):
    pass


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


# ---------------------------------------------------------------------------------------------
# Export.

def pair_files():
    """(rate, quality, hypernet file, audio file, key name 1, key name 2) for all 8 pairs."""
    out = []
    for rate, l1, l2, p1, p2, k1, k2 in FAMILIES:
        out.append((rate, "LITE", l1, l2, k1, k2))
        out.append((rate, "PRO", p1, p2, k1, k2))
    return out


def tuned_makeups():
    """Make-up gains per quality; the two tunings run side by side."""
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(max_workers=2) as pool:
        return dict(zip(QUALITIES, pool.map(tune_makeup, QUALITIES)))


def build_shipped(makeups=None):
    """All eight pairs, checked. `makeups` (per quality, one per grid point) skips the tuning."""
    makeups = makeups or tuned_makeups()
    pairs = []
    for rate, quality, f1, f2, k1, k2 in pair_files():
        spec, fixed, grid_weights = design_pair(quality, rate, makeups[quality])
        hyper = build_hypernet(spec, grid_weights, name=f"aureline_hyper_{rate}_{quality}")
        audio = build_audio_graph(spec, fixed=fixed, name=f"aureline_audio_{rate}_{quality}")
        check_pair(spec, fixed, grid_weights, hyper, audio, f"{rate} {quality}")
        pairs.append(dict(rate=rate, quality=quality, files=(f1, f2), keyNames=(k1, k2), spec=spec, fixed=fixed,
                          grid=grid_weights, hyper=hyper, audio=audio))
    return pairs


def write_atomically(path, data):
    """Writes through a temporary file, so a failed run never leaves half a file behind."""
    path = Path(path)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix="." + path.name)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def export_models(out_dir, plain_dir, keys_path, makeups=None):
    keys = load_keys(keys_path)
    pairs = build_shipped(makeups)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    manifest = []
    for p in pairs:
        blobs = []
        for model, fname, kname in zip((p["hyper"], p["audio"]), p["files"], p["keyNames"]):
            payload = model.SerializeToString()
            blob = encipher_resource(payload, keys, kname, fname)
            if decipher_resource(blob, keys, kname, fname) != payload:
                raise ExportError(f"{fname}: enciphering does not round-trip")
            blobs.append((fname, blob))
        for fname, blob in blobs:
            write_atomically(out_dir / fname, blob)
        manifest.append(dict(rate=p["rate"], quality=p["quality"], hypernetFile=p["files"][0],
                             audioFile=p["files"][1], keyNames=list(p["keyNames"]),
                             plainHypernet=f"{p['rate']}_{p['quality']}_hyper.onnx",
                             plainAudio=f"{p['rate']}_{p['quality']}_audio.onnx",
                             model=p["spec"].description()))
    if plain_dir:
        plain_dir = Path(plain_dir)
        plain_dir.mkdir(parents=True, exist_ok=True)
        for p, m in zip(pairs, manifest):
            write_atomically(plain_dir / m["plainHypernet"], p["hyper"].SerializeToString())
            write_atomically(plain_dir / m["plainAudio"], p["audio"].SerializeToString())
        write_atomically(plain_dir / "manifest.json", json.dumps(dict(pairs=manifest), indent=1).encode())
    return pairs


# ---------------------------------------------------------------------------------------------
# Test networks.

def identity_pair(gain_scaled=False):
    """Output = input (or (1 + gain) x input): C1 channel 0 -> open skip gate -> UC2 -> head.

    Every other layer gets small random weights so that the whole graph runs, but nothing of
    them reaches the output."""
    rng = np.random.default_rng(11)
    layers = {s: LayerSpec(kernel=3, activation=2) for s in SLOTS}
    layers["C3"] = LayerSpec(kernel=2, activation=0)
    layers["U4"] = LayerSpec(kernel=4, activation=1)
    spec = NetSpec(D=2, factors=(2, 2, 4, 2), layers=layers)
    fixed = {n: (rng.standard_normal(s) * 0.3).astype(np.float32) for n, s in spec.fixed_shapes().items()}
    fixed["sk_3.gate.weight"][:] = 0
    fixed["sk_3.skip.weight"][:] = 0
    fixed["sk_3.score.weight"][:] = 0
    fixed["sk_3.score.bias"][:] = 40.0
    fixed[HEAD_WEIGHT][:] = 0
    fixed[HEAD_WEIGHT][0, 0, 0] = 1.0
    fixed[HEAD_BIAS][:] = 0

    def weights(scale):
        w = {n: (rng.standard_normal(shape) * 0.3).astype(np.float32) for n, shape, *_ in spec.weight_tensors()}
        w["C1_k"][0] = 0
        w["C1_k"][0, 0, 2] = 1.0
        w["C1_b"][0] = 0
        w["UC2_k"][0] = 0
        w["UC2_k"][0, 0, 2] = scale
        w["UC2_b"][0] = 0
        return w

    w = weights(1.0)
    if gain_scaled:
        grid = [dict(w), dict(w)]
        grid[1]["UC2_k"] = w["UC2_k"].copy()
        grid[1]["UC2_k"][0, 0, 2] = 2.0
    else:
        grid = [w, w]
    return spec, fixed, grid


RANDOM_VARIANTS = [
    # name, D, factors, with OC, activation scheme, pair layers, layers of kernel 1
    ("random_a", 2, (2, 2, 2, 2), True, "mixed", (), ()),
    ("random_b", 4, (4, 4, 4, 4), True, "mixed", ("C2", "C4", "OC", "U4", "UC3", "U2"), ()),
    ("random_no_oc", 2, (8, 4, 2, 2), False, "tanh", ("C3", "UC5"), ()),
    ("random_c", 3, (4, 2, 8, 2), True, "split", ("C5", "U5", "UC2"), ()),
    ("random_k1", 2, (2, 4, 2, 8), True, "mixed", ("U3",), ("C2", "OC", "U3", "UC2")),
]


def random_pair(name, D, factors, with_oc, scheme, pairs, kernel_one, seed):
    """A network with random weights; layers in `kernel_one` have kernel 1 (and no state)."""
    rng = np.random.default_rng(seed)
    layers = {}
    for i, slot in enumerate(SLOTS):
        if slot == "OC" and not with_oc:
            continue
        if scheme == "mixed":
            act = i % 3
        elif scheme == "tanh":
            act = 0
        else:
            act = 1
        kernel = int(rng.integers(2, 6))
        layers[slot] = LayerSpec(kernel=1 if slot in kernel_one else kernel, activation=act, pair=slot in pairs,
                                 pointwise_activation=(i + 1) % 3)
    spec = NetSpec(D=D, factors=factors, layers=layers)
    fixed = {n: (rng.standard_normal(s) * 0.5).astype(np.float32) for n, s in spec.fixed_shapes().items()}

    def weights():
        out = {}
        for n, shape, slot, pw, is_bias in spec.weight_tensors():
            fan_in = int(np.prod(shape[1:])) if len(shape) == 3 else 1
            out[n] = (rng.standard_normal(shape) * (0.2 if is_bias else 1.0 / math.sqrt(fan_in))).astype(np.float32)
        return out

    return spec, fixed, [weights(), weights()]


def export_test_models(out_dir):
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    entries = []
    models = [("identity",) + identity_pair(False), ("gain_scale",) + identity_pair(True)]
    for i, variant in enumerate(RANDOM_VARIANTS):
        models.append((variant[0],) + random_pair(*variant, seed=100 + i))
    for name, spec, fixed, grid in models:
        hyper = build_hypernet(spec, grid, name=f"{name}_hyper")
        audio = build_audio_graph(spec, fixed=fixed, name=f"{name}_audio")
        check_pair(spec, fixed, grid, hyper, audio, name, bound=1e6)
        write_atomically(out_dir / f"{name}_hyper.onnx", hyper.SerializeToString())
        write_atomically(out_dir / f"{name}_audio.onnx", audio.SerializeToString())
        entries.append(dict(name=name, hypernet=f"{name}_hyper.onnx", audio=f"{name}_audio.onnx", isStatic=False,
                            model=spec.description()))
    # The same random network with its weights held in the file (gain 0's weights).
    name, spec, fixed, grid = models[3]
    static = build_audio_graph(spec, static_weights=grid[0], fixed=fixed, name="static_random_audio")
    onnx.checker.check_model(static, full_check=True)
    write_atomically(out_dir / "static_random_audio.onnx", static.SerializeToString())
    desc = spec.description()
    entries.append(dict(name="static_random", hypernet=None, audio="static_random_audio.onnx", isStatic=True,
                        sameWeightsAs=f"{name} at gain 0", model=desc))
    notes = {
        "identity": "output equals input (no delay)",
        "gain_scale": "output equals (1 + gain) x input (no delay)",
    }
    for e in entries:
        e["behaviour"] = notes.get(e["name"], "random weights")
    write_atomically(out_dir / "manifest.json", json.dumps(dict(models=entries), indent=1).encode())
    return entries


# ---------------------------------------------------------------------------------------------
# Broken resource files.

def export_broken_resources(out_dir, keys_path):
    keys = load_keys(keys_path)
    out_dir = Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    spec, fixed, grid = identity_pair(False)
    payload = build_hypernet(spec, grid).SerializeToString()
    key_name = "common2"

    def good(fname):
        return encipher_resource(payload, keys, key_name, fname)

    files = {
        "empty.rsc": (b"", "no bytes"),
        "magic_only.rsc": (MAGIC, "the 8-byte header and nothing else"),
        "one_byte.rsc": (good("one_byte.rsc")[:9], "header and a one-byte payload (readable, not a model)"),
        "truncated.rsc": (good("truncated.rsc")[: 8 + len(payload) // 2], "a valid file cut in half"),
        "short_magic.rsc": (MAGIC[:5], "shorter than the header"),
        "wrong_magic.rsc": (b"re8hX0o\x01" + good("wrong_magic.rsc")[8:], "one letter of the magic changed"),
        "wrong_version.rsc": (MAGIC[:7] + b"\x02" + good("wrong_version.rsc")[8:], "eighth byte 0x02"),
        "garbled.rsc": (None, "payload bytes flipped every 7th byte"),
        "wrong_key.rsc": (encipher_resource(payload, keys, "sec2", "wrong_key.rsc"),
                          "enciphered with another key name's material"),
        "wrong_nonce.rsc": (good("common4.rsc"), "enciphered for the base name common4.rsc"),
        "plain_model.rsc": (MAGIC + payload, "header followed by the unenciphered model"),
    }
    garbled = bytearray(good("garbled.rsc"))
    for i in range(8, len(garbled), 7):
        garbled[i] ^= 0x5A
    files["garbled.rsc"] = (bytes(garbled), files["garbled.rsc"][1])
    entries = []
    for fname, (data, what) in files.items():
        write_atomically(out_dir / fname, data)
        entries.append(dict(file=fname, keyName=key_name, description=what))
    # A good file next to the broken ones, so a test can show that the reader works at all.
    write_atomically(out_dir / "good.rsc", good("good.rsc"))
    entries.append(dict(file="good.rsc", keyName=key_name, description="valid: deciphers to an ONNX model",
                        payloadBytes=len(payload)))
    write_atomically(out_dir / "manifest.json", json.dumps(dict(files=entries), indent=1).encode())
    return entries


# ---------------------------------------------------------------------------------------------

def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    command = "models"
    if argv and argv[0] in ("models", "test-models", "broken-resources", "measure"):
        command = argv.pop(0)
    parser = argparse.ArgumentParser(prog="export_models.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", default=".", help="output folder")
    parser.add_argument("--plain", default=None, help="folder for the unenciphered networks (models only)")
    parser.add_argument("--keys", default=str(DEFAULT_KEYS), help="key settings (JSON)")
    parser.add_argument("--seconds", type=float, default=10.0, help="signal length for measure")
    args = parser.parse_args(argv)
    try:
        if command == "models":
            pairs = export_models(args.out, args.plain, args.keys)
            print(f"wrote {2 * len(pairs)} resource files to {args.out}")
        elif command == "test-models":
            entries = export_test_models(args.out)
            print(f"wrote {len(entries)} test networks to {args.out}")
        elif command == "broken-resources":
            entries = export_broken_resources(args.out, args.keys)
            print(f"wrote {len(entries)} resource files to {args.out}")
        else:
            import measure_loudness
            measure_loudness.main(["--seconds", str(args.seconds)])
    except (ExportError, OSError, ValueError) as e:
        print(f"export_models.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
