"""Networks and files made for the tests: the pass-through pair and its gain-scaled twin, random
networks that cover every activation, pair layer and factor set, a static network, and damaged
resource files."""

import json
import math
from pathlib import Path

import numpy as np
import onnx

from .checks import check_pair
from .graphs import build_audio_graph, build_hypernet
from .names import HEAD_BIAS, HEAD_WEIGHT, SLOTS
from .netspec import LayerSpec, NetSpec
from .resources import MAGIC, encipher_resource, load_keys, write_atomically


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
