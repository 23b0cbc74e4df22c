"""Tests of the model generator (tools/modelgen, run as tools/export_models.py): cipher, key rules,
container, graph layout, the designed effect's behaviour and the tool's refusal to write networks
that fail its checks.

Run: /usr/bin/python3 -m unittest discover -s tests/python -v   (from the repository root)
"""

import ast
import copy
import hashlib
import json
import os
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import numpy as np
import onnx
from onnx import numpy_helper

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
from modelgen import design, loudness_table  # noqa: E402
from modelgen.checks import check_pair  # noqa: E402
from modelgen.cli import main as export_models_main  # noqa: E402
from modelgen.cipher import chacha20_blocks, chacha20_xor  # noqa: E402
from modelgen.design import design_pair, tuned_makeups  # noqa: E402
from modelgen.effect import GRID, effect_fixed, effect_spec  # noqa: E402
from modelgen.errors import ExportError  # noqa: E402
from modelgen.gain_curve import GAIN_CURVE_DB, GAIN_CURVE_POSITIONS, gain_curve_db, load_gain_curve  # noqa: E402
from modelgen.graphs import build_audio_graph, build_hypernet  # noqa: E402
from modelgen.interpreter import run_graph  # noqa: E402
from modelgen.loudness import (at_rms_db, drum_loop, loudness_rise_db, measure_rise, pink_noise,  # noqa: E402
                               test_signals)
from modelgen.names import GATE_SUFFIXES, MODULE, SLOTS  # noqa: E402
from modelgen.network import AudioNetwork, hypernet_weights  # noqa: E402
from modelgen.pairs import QUALITIES, pair_files  # noqa: E402
from modelgen.resources import decipher_resource, derive_key, derive_nonce, encipher_resource  # noqa: E402
from modelgen.shipped import export_models  # noqa: E402
from modelgen.testnets import (RANDOM_VARIANTS, export_broken_resources, export_test_models,  # noqa: E402
                               identity_pair, random_pair)

# Key settings made up for these tests, so no test needs the real ones.
TEST_KEYS = {
    "separator": "|",
    "text48": "A" * 47 + "z",
    "text40": "0123456789" * 4,
    "noncePrefix": "n" * 20 + "!",
    "keyMaterial": {name: f"{name:>12}-key"[:16] for name in
                    ("common1", "table", "common2", "style", "sec1", "paramAtt", "sec2", "paramRel")},
}
# Make-up gains that skip the tuning: the layout tests don't need a tuned effect.
UNTUNED = {q: [1.0] * len(GRID) for q in QUALITIES}


def write_test_keys(folder):
    path = Path(folder) / "keys.json"
    path.write_text(json.dumps(TEST_KEYS))
    return path


class ChaCha20Test(unittest.TestCase):
    KEY = bytes(range(32))

    def test_block_function_matches_rfc8439(self):
        # RFC 8439, 2.3.2: key 00..1f, nonce 00:00:00:09:00:00:00:4a:00:00:00:00, counter 1.
        nonce = bytes.fromhex("000000090000004a00000000")
        expected = bytes.fromhex(
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e")
        self.assertEqual(chacha20_blocks(self.KEY, nonce, 1, 1), expected)

    def test_encryption_matches_rfc8439(self):
        # RFC 8439, 2.4.2: the "sunscreen" plaintext, counter 1.
        nonce = bytes.fromhex("000000000000004a00000000")
        plain = (b"Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                 b"sunscreen would be it.")
        expected = bytes.fromhex(
            "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
            "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
            "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
            "5af90bbf74a35be6b40b8eedf2785e42874d")
        self.assertEqual(chacha20_xor(plain, self.KEY, nonce), expected)

    def test_agrees_with_the_cryptography_package(self):
        try:
            from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
        except ImportError:
            self.skipTest("python3-cryptography is not installed")
        rng = np.random.default_rng(3)
        key, nonce = rng.bytes(32), rng.bytes(12)
        for length in (0, 1, 63, 64, 65, 1000, 4097):
            data = rng.bytes(length)
            # The package takes a 16-byte nonce: the 32-bit block counter (little-endian) first.
            cipher = Cipher(algorithms.ChaCha20(key, (1).to_bytes(4, "little") + nonce), mode=None)
            with self.subTest(length=length):
                self.assertEqual(chacha20_xor(data, key, nonce), cipher.encryptor().update(data))

    def test_counter_starts_at_one_and_rises_per_block(self):
        key, nonce = bytes(32), bytes(12)
        stream = chacha20_xor(bytes(130), key, nonce)
        self.assertEqual(stream, chacha20_blocks(key, nonce, 1, 3)[:130])
        self.assertEqual(stream[64:128], chacha20_blocks(key, nonce, 2, 1))
        data = bytes(range(65))
        self.assertEqual(chacha20_xor(chacha20_xor(data, key, nonce), key, nonce), data)

    def test_counter_wraps_at_32_bits(self):
        key, nonce = bytes(32), bytes(12)
        self.assertEqual(chacha20_blocks(key, nonce, 0xFFFFFFFF, 2)[64:], chacha20_blocks(key, nonce, 0, 1))


class KeyRulesTest(unittest.TestCase):
    def test_key_is_sha256_of_material_separator_and_texts(self):
        for name in ("common1", "paramRel"):
            text = TEST_KEYS["keyMaterial"][name] + "|" + TEST_KEYS["text48"] + "|" + TEST_KEYS["text40"]
            self.assertEqual(derive_key(TEST_KEYS, name), hashlib.sha256(text.encode()).digest())

    def test_key_material_ends_at_its_first_zero_byte(self):
        keys = copy.deepcopy(TEST_KEYS)
        keys["keyMaterial"]["style"] = "abc\0ignored-tail"
        text = "abc|" + keys["text48"] + "|" + keys["text40"]
        self.assertEqual(derive_key(keys, "style"), hashlib.sha256(text.encode()).digest())

    def test_nonce_uses_the_base_name_only(self):
        expected = hashlib.sha256((TEST_KEYS["noncePrefix"] + "common1.rsc").encode()).digest()[:12]
        for path in ("common1.rsc", "/a/b/common1.rsc", "C:\\bundle\\Resources\\common1.rsc", "x/y\\common1.rsc"):
            with self.subTest(path=path):
                self.assertEqual(derive_nonce(TEST_KEYS, path), expected)

    def test_pairs_files_and_key_names(self):
        # PRO files are deciphered with the key names of their family's LITE pair.
        expected = [
            (44100, "LITE", "common1.rsc", "table.rsc", "common1", "table"),
            (44100, "PRO", "common3.rsc", "tableL.rsc", "common1", "table"),
            (48000, "LITE", "common2.rsc", "style.rsc", "common2", "style"),
            (48000, "PRO", "common4.rsc", "styleL.rsc", "common2", "style"),
            (88200, "LITE", "sec1.rsc", "paramAtt.rsc", "sec1", "paramAtt"),
            (88200, "PRO", "sec3.rsc", "paramIn.rsc", "sec1", "paramAtt"),
            (96000, "LITE", "sec2.rsc", "paramRel.rsc", "sec2", "paramRel"),
            (96000, "PRO", "sec4.rsc", "paramOut.rsc", "sec2", "paramRel"),
        ]
        self.assertEqual(pair_files(), expected)


class ContainerTest(unittest.TestCase):
    def test_layout_and_round_trip(self):
        payload = bytes(range(200))
        blob = encipher_resource(payload, TEST_KEYS, "sec1", "paramIn.rsc")
        self.assertEqual(blob[:8], b"re8hXOo\x01")
        self.assertEqual(len(blob), len(payload) + 8)
        key, nonce = derive_key(TEST_KEYS, "sec1"), derive_nonce(TEST_KEYS, "paramIn.rsc")
        self.assertEqual(blob[8:], chacha20_xor(payload, key, nonce))
        self.assertEqual(decipher_resource(blob, TEST_KEYS, "sec1", "paramIn.rsc"), payload)
        self.assertNotEqual(decipher_resource(blob, TEST_KEYS, "sec2", "paramIn.rsc"), payload)
        self.assertNotEqual(decipher_resource(blob, TEST_KEYS, "sec1", "paramOut.rsc"), payload)

    def test_decipher_refuses_what_the_plugin_refuses(self):
        blob = encipher_resource(b"x" * 20, TEST_KEYS, "sec1", "sec1.rsc")
        for bad in (b"", blob[:8], blob[:5], b"re8hXOo\x02" + blob[8:], b"Re8hXOo\x01" + blob[8:]):
            self.assertIsNone(decipher_resource(bad, TEST_KEYS, "sec1", "sec1.rsc"))
        self.assertEqual(len(decipher_resource(blob[:9], TEST_KEYS, "sec1", "sec1.rsc")), 1)


def dims(value_info):
    return [d.dim_param or d.dim_value for d in value_info.type.tensor_type.shape.dim]


class GainCurveTest(unittest.TestCase):
    # The curve the plug-in shipped with, as its source wrote it before config/gain_curve.json; the
    # plug-in's build reads the same file (tests/ParametersTest.cpp holds the same values).
    SHIPPED = {
        "LITE": [0.011, -0.037, -0.074, -0.165, -0.278, -0.410, -0.549, -0.764, -1.172, -1.667, -1.834],
        "PRO": [0.018, -0.036, -0.074, -0.165, -0.279, -0.410, -0.549, -0.757, -1.164, -1.662, -1.828],
    }

    def test_the_file_holds_the_shipped_curve(self):
        self.assertEqual(GAIN_CURVE_POSITIONS, [i / 10 for i in range(11)])
        self.assertEqual(GAIN_CURVE_DB, self.SHIPPED)
        for q, levels in self.SHIPPED.items():
            for i, level in enumerate(levels):
                with self.subTest(quality=q, position=i):
                    self.assertEqual(gain_curve_db(q, i / 10), float(np.float32(level)))
        self.assertAlmostEqual(gain_curve_db("LITE", 0.55), -0.4795, delta=1e-4)
        self.assertEqual(gain_curve_db("PRO", -3.0), float(np.float32(0.018)))
        self.assertEqual(gain_curve_db("PRO", 7.0), float(np.float32(-1.828)))

    def test_refuses_a_curve_the_build_refuses(self):
        good = {"gain": [0.0, 0.5, 1.0], "levelDb": {"LITE": [0.0, -1.0, -2.0], "PRO": [0.0, -1.0, -2.0]}}
        cases = {
            "one position": {"gain": [0.0], "levelDb": {"LITE": [0.0], "PRO": [0.0]}},
            "falling positions": dict(good, gain=[0.0, 1.0, 0.5]),
            "repeated position": dict(good, gain=[0.0, 0.5, 0.5]),
            "a level short": dict(good, levelDb={"LITE": [0.0, -1.0], "PRO": [0.0, -1.0, -2.0]}),
            "no PRO": dict(good, levelDb={"LITE": [0.0, -1.0, -2.0]}),
            "no levels": {"gain": [0.0, 1.0]},
        }
        with tempfile.TemporaryDirectory() as tmp:
            path = Path(tmp) / "curve.json"
            path.write_text(json.dumps(good))
            self.assertEqual(load_gain_curve(path)[0], [0.0, 0.5, 1.0])
            for what, curve in cases.items():
                path.write_text(json.dumps(curve))
                with self.subTest(what), self.assertRaises(ValueError):
                    load_gain_curve(path)


class PackageTest(unittest.TestCase):
    def test_no_module_of_the_generator_imports_one_that_imports_it_back(self):
        folder = REPO / "tools" / "modelgen"
        imports = {}
        for path in folder.glob("*.py"):
            tree = ast.parse(path.read_text())
            imports[path.stem] = {node.module.split(".")[0] if node.module else alias.name
                                  for node in ast.walk(tree) if isinstance(node, ast.ImportFrom) and node.level == 1
                                  for alias in node.names}
        done, visiting = set(), []

        def visit(module):
            if module in visiting:
                self.fail("import cycle: " + " -> ".join(visiting[visiting.index(module):] + [module]))
            if module in done:
                return
            visiting.append(module)
            for imported in sorted(imports.get(module, ())):
                visit(imported)
            visiting.pop()
            done.add(module)

        for module in sorted(imports):
            visit(module)
        self.assertIn("cli", imports)


class ExportedFilesTest(unittest.TestCase):
    """One untuned export shared by the layout tests."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        root = Path(cls.tmp.name)
        cls.keys = write_test_keys(root)
        cls.out, cls.plain = root / "rsc", root / "plain"
        export_models(cls.out, cls.plain, cls.keys, makeups=UNTUNED)
        cls.manifest = json.loads((cls.plain / "manifest.json").read_text())["pairs"]

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def models(self):
        for entry in self.manifest:
            yield (entry, onnx.load(str(self.plain / entry["plainHypernet"])),
                   onnx.load(str(self.plain / entry["plainAudio"])))

    def test_sixteen_files_decipher_to_the_plain_models(self):
        names = sorted(p.name for p in self.out.iterdir())
        expected = sorted(f for _, _, f1, f2, _, _ in pair_files() for f in (f1, f2))
        self.assertEqual(len(expected), 16)
        self.assertEqual(names, expected)
        for entry in self.manifest:
            for fname, key_name, plain in zip((entry["hypernetFile"], entry["audioFile"]), entry["keyNames"],
                                              (entry["plainHypernet"], entry["plainAudio"])):
                blob = (self.out / fname).read_bytes()
                self.assertEqual(decipher_resource(blob, TEST_KEYS, key_name, fname),
                                 (self.plain / plain).read_bytes(), fname)

    def test_audio_network_inputs_and_outputs(self):
        for entry, hyper, audio in self.models():
            with self.subTest(pair=f"{entry['rate']} {entry['quality']}"):
                inputs, outputs = list(audio.graph.input), list(audio.graph.output)
                self.assertEqual([i.name for i in inputs[:14]], [f"{s}_s" for s in SLOTS])
                self.assertEqual(inputs[-1].name, "audio_in")
                self.assertEqual(dims(inputs[-1]), ["streams", 1, "frames"])
                weights = inputs[14:-1]
                self.assertTrue(all(len(w.name) > 2 and w.name[-2:] in ("_k", "_b") for w in weights))
                self.assertEqual(len(outputs), 15)
                self.assertEqual(outputs[-1].name, "audio_out")
                self.assertEqual(dims(outputs[-1]), ["streams", 1, "frames"])
                # One state per layer slot, holding what the layer's kernel needs: none for
                # kernel 1 or an absent layer (the engine's session carries 14 all the same).
                spec = effect_spec(entry["quality"], entry["rate"])
                for i, slot in enumerate(SLOTS):
                    layer = entry["model"]["layers"][i]
                    frames = layer["kernel"] - 1 if layer["present"] else 0
                    self.assertEqual(dims(outputs[i]), dims(inputs[i]))
                    self.assertEqual(dims(inputs[i]), ["streams", spec.in_channels(slot), frames], slot)
                # The hypernetwork: one small input, one output per weight input, same order and shape.
                self.assertEqual(len(hyper.graph.input), 1)
                self.assertLessEqual(np.prod(dims(hyper.graph.input[0])), 6)
                self.assertEqual([(o.name, dims(o)) for o in hyper.graph.output],
                                 [(w.name, dims(w)) for w in weights])
                onnx.checker.check_model(audio, full_check=True)
                onnx.checker.check_model(hyper, full_check=True)

    def test_node_names_and_fixed_tensors(self):
        layer_modules = set(MODULE.values())
        for entry, _, audio in self.models():
            with self.subTest(pair=f"{entry['rate']} {entry['quality']}"):
                inits = {i.name: numpy_helper.to_array(i) for i in audio.graph.initializer}
                ops = [n.op_type for n in audio.graph.node]
                self.assertEqual(ops.count("AveragePool"), 2)
                self.assertEqual(ops.count("Resize"), 2)
                firsts = {}
                for node in audio.graph.node:
                    first = [c for c in node.name.split("/") if c][0]
                    firsts.setdefault(node.op_type, []).append(first)
                self.assertEqual(firsts["ConvTranspose"], ["up_f5", "up_f7"])
                for first in firsts["Conv"]:
                    self.assertTrue(first in layer_modules or first in ("dec_f0", "dec_f2", "out_head")
                                    or first.startswith("sk_"), first)
                D = entry["model"]["D"]
                f = entry["model"]["factors"]
                self.assertEqual(inits["dec_f0.weight"].shape, (D, 1, f[0]))
                self.assertEqual(inits["dec_f2.weight"].shape, (4 * D, 1, f[2]))
                self.assertEqual(inits["up_f5.weight"].shape, (8 * D, 1, f[5]))
                self.assertEqual(inits["up_f7.weight"].shape, (2 * D, 1, f[7]))
                self.assertEqual(inits["out_head.weight"].shape, (1, D, 1))
                self.assertEqual(inits["out_head.bias"].shape, (1,))
                for n, C in enumerate((8 * D, 4 * D, 2 * D, D)):
                    self.assertEqual(inits[f"sk_{n}.gate.weight"].shape, (C // 2, C, 1))
                    self.assertEqual(inits[f"sk_{n}.score.bias"].shape, (1,))
                # Resize scales carry the repeat factors f4 and f6.
                scales = [inits[n.input[2]][-1] for n in audio.graph.node if n.op_type == "Resize"]
                self.assertEqual(scales, [f[4], f[6]])

    def test_factors_and_sizes(self):
        by_rate = {}
        for entry in self.manifest:
            m = entry["model"]
            f = m["factors"]
            self.assertTrue(all(x in (2, 4, 8) for x in f[:4]))
            self.assertEqual(f[4:], f[3::-1])
            self.assertEqual(256 % m["minBlock"], 0)
            by_rate.setdefault(entry["rate"], {})[entry["quality"]] = m
        for rate, q in by_rate.items():
            # PRO differs by what it computes, not by size: only it keeps the slow envelope (OC).
            self.assertLessEqual(q["LITE"]["D"], q["PRO"]["D"], rate)
            self.assertFalse(q["LITE"]["layers"][5]["present"], rate)
            self.assertTrue(q["PRO"]["layers"][5]["present"], rate)
        # The bottom level frame is as long in time at every family (within the 44.1/48 ratio).
        frame_ms = {r: 1000 * by_rate[r]["LITE"]["minBlock"] / r for r in by_rate}
        self.assertAlmostEqual(frame_ms[48000], frame_ms[96000])
        self.assertAlmostEqual(frame_ms[44100], frame_ms[88200])


class LeanNetworkTest(unittest.TestCase):
    """The shipped networks carry nothing the effect does not use, and their graphs leave out only
    what provably changes nothing."""

    def test_every_kept_frame_is_read(self):
        # A layer with kernel k keeps k - 1 frames of history; its oldest tap must carry weight
        # at some gain, or the kernel (and the state) could be shorter.
        for rate in (44100, 48000, 88200, 96000):
            for q in QUALITIES:
                spec, _, grid = design_pair(q, rate, UNTUNED[q])
                self.assertFalse(any(spec.layers[s].pair for s in spec.present()))
                for slot in spec.present():
                    if spec.layers[slot].kernel == 1:
                        continue
                    oldest = max(float(np.max(np.abs(w[f"{slot}_k"][:, :, 0]))) for w in grid)
                    with self.subTest(rate=rate, quality=q, layer=slot):
                        self.assertGreater(oldest, 0.0)

    def test_open_gates_and_unread_skips_are_left_out_only_when_exact(self):
        # Held open means sigmoid(score bias) is exactly 1 in single precision with no score
        # weights; a bias of 10 (sigmoid 0.99995) must still be computed.
        spec, fixed, grid = random_pair(*RANDOM_VARIANTS[0], seed=3)
        for n, bias in ((0, 40.0), (1, 10.0), (2, 40.0)):
            fixed[f"sk_{n}.score.weight"][:] = 0
            fixed[f"sk_{n}.score.bias"][:] = bias
        fixed["sk_2.score.weight"][0, 0, 0] = 1e-3
        fixed["sk_3.skip.weight"][:] = 0
        fixed["sk_3.skip.bias"][:] = 0
        audio = build_audio_graph(spec, fixed=fixed)
        check_pair(spec, fixed, grid, build_hypernet(spec, grid), audio, "gates", bound=1e6)
        gate_nodes = {n: {node.name.split("/")[2] for node in audio.graph.node if node.name.startswith(f"/sk_{n}/")}
                      for n in range(4)}
        self.assertEqual(gate_nodes[0], set())
        self.assertIn("skip", gate_nodes[1])
        self.assertIn("score", gate_nodes[2])
        self.assertNotIn("skip", gate_nodes[3])
        self.assertIn("gate", gate_nodes[3])

    def test_every_initializer_is_read(self):
        # ONNX Runtime warns about each initializer no node reads at every load; the graphs read
        # all of theirs, including the fixed tensors only the GPU back ends use.
        for q in QUALITIES:
            spec, fixed, _ = design_pair(q, 48000, UNTUNED[q])
            audio = build_audio_graph(spec, fixed=fixed)
            read = {i for node in audio.graph.node for i in node.input}
            with self.subTest(quality=q):
                self.assertEqual([i.name for i in audio.graph.initializer if i.name not in read], [])
                self.assertTrue({f"sk_{n}{sfx}" for n in range(4) for sfx in GATE_SUFFIXES} <= read)


class GraphMatchesEvaluationTest(unittest.TestCase):
    def test_interpreted_graphs_match_the_numpy_evaluation(self):
        # check_pair runs the ONNX graph through the tool's interpreter against AudioNetwork;
        # this proves that comparison notices a wrong graph.
        spec, fixed, grid = random_pair(*RANDOM_VARIANTS[1], seed=5)
        hyper = build_hypernet(spec, grid)
        audio = build_audio_graph(spec, fixed=fixed)
        check_pair(spec, fixed, grid, hyper, audio, "random", bound=1e6)
        # A graph whose gate 1 opens differently from the description.
        broken = copy.deepcopy(audio)
        for init in broken.graph.initializer:
            if init.name == "sk_1.score.bias":
                init.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(init) + 1, init.name))
        with self.assertRaisesRegex(ExportError, "audio-network graph"):
            check_pair(spec, fixed, grid, hyper, broken, "random", bound=1e6)
        # A hypernetwork that interpolates towards other weights.
        other = [grid[0], {n: v * 1.01 for n, v in grid[1].items()}]
        with self.assertRaisesRegex(ExportError, "hypernetwork graph"):
            check_pair(spec, fixed, grid, build_hypernet(spec, other), audio, "random", bound=1e6)

    def test_block_length_does_not_change_the_output(self):
        rng = np.random.default_rng(4)
        for variant in RANDOM_VARIANTS:
            spec, fixed, grid = random_pair(*variant, seed=9)
            net = AudioNetwork(spec, fixed)
            net.set_weights(hypernet_weights(grid, 0.3))
            x = rng.uniform(-1, 1, 4096).astype(np.float32)
            whole = net.process(x)
            for block in (256, 1024):
                with self.subTest(model=variant[0], block=block):
                    np.testing.assert_allclose(net.process(x, block=block), whole, atol=2e-5)


class HypernetTest(unittest.TestCase):
    def test_weights_interpolate_clamp_and_ignore_nan(self):
        spec, fixed, grid = identity_pair(gain_scaled=True)
        hyper = build_hypernet(spec, grid)
        for gain, scale in ((0.0, 1.0), (0.25, 1.25), (1.0, 2.0), (3.0, 2.0), (-1.0, 1.0), (float("nan"), 1.0)):
            with self.subTest(gain=gain):
                out = run_graph(hyper, {"gain": np.array([[gain]], dtype=np.float32)})
                self.assertAlmostEqual(float(out["UC2_k"][0, 0, 2]), scale, places=6)
                self.assertAlmostEqual(float(hypernet_weights(grid, gain)["UC2_k"][0, 0, 2]), scale, places=6)


class TestModelsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        export_test_models(cls.dir)
        cls.manifest = {e["name"]: e for e in json.loads((cls.dir / "manifest.json").read_text())["models"]}

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_identity_and_gain_scale_have_no_delay(self):
        x = np.random.default_rng(1).uniform(-1, 1, 2048).astype(np.float32)
        for name, gain, scale in (("identity", 0.7, 1.0), ("gain_scale", 0.0, 1.0), ("gain_scale", 0.5, 1.5),
                                  ("gain_scale", 1.0, 2.0)):
            spec, fixed, grid = identity_pair(gain_scaled=name == "gain_scale")
            net = AudioNetwork(spec, fixed)
            net.set_weights(hypernet_weights(grid, gain))
            with self.subTest(name=name, gain=gain):
                np.testing.assert_allclose(net.process(x, block=256), scale * x, atol=1e-6)

    def test_the_set_covers_what_the_checker_must_handle(self):
        descs = [e["model"] for e in self.manifest.values()]
        activations = {l[key] for d in descs for l in d["layers"] if l["present"]
                       for key in ("activation",)} | {l["pointwiseActivation"] for d in descs for l in d["layers"]
                                                      if l["pointwiseOut"] > 0}
        self.assertEqual(activations, {0, 1, 2})
        self.assertTrue(any(l["pointwiseOut"] > 0 for d in descs for l in d["layers"]))
        self.assertFalse(self.manifest["random_no_oc"]["model"]["layers"][5]["present"])
        self.assertEqual(len(self.manifest["random_no_oc"]["model"]["stateInputs"]), 13)
        self.assertGreaterEqual(len({tuple(d["factors"]) for d in descs}), 4)
        k1 = self.manifest["random_k1"]["model"]
        self.assertTrue(all(k1["stateInput"][SLOTS.index(s)] == -1 for s in ("C2", "OC", "U3", "UC2")))
        self.assertTrue(self.manifest["static_random"]["isStatic"])
        static = onnx.load(str(self.dir / "static_random_audio.onnx"))
        self.assertFalse(any(i.name.endswith(("_k", "_b")) for i in static.graph.input))

    def test_files_pass_the_onnx_checker(self):
        for entry in self.manifest.values():
            for key in ("hypernet", "audio"):
                if entry[key]:
                    onnx.checker.check_model(onnx.load(str(self.dir / entry[key])), full_check=True)


class BrokenResourcesTest(unittest.TestCase):
    def test_each_file_is_damaged_as_described(self):
        with tempfile.TemporaryDirectory() as tmp:
            keys = write_test_keys(tmp)
            out = Path(tmp) / "broken"
            export_broken_resources(out, keys)
            files = {e["file"]: e for e in json.loads((out / "manifest.json").read_text())["files"]}

            def read(name):
                return (out / name).read_bytes()

            def decipher(name):
                return decipher_resource(read(name), TEST_KEYS, files[name]["keyName"], name)

            onnx.load_model_from_string(decipher("good.rsc"))
            self.assertEqual(len(read("empty.rsc")), 0)
            self.assertEqual(read("magic_only.rsc"), b"re8hXOo\x01")
            self.assertEqual(len(read("one_byte.rsc")), 9)
            self.assertEqual(read("wrong_version.rsc")[7], 2)
            self.assertNotEqual(read("wrong_magic.rsc")[:7], b"re8hXOo")
            self.assertLess(len(read("truncated.rsc")), len(read("good.rsc")))
            for name in ("magic_only.rsc", "wrong_version.rsc", "wrong_magic.rsc", "short_magic.rsc"):
                self.assertIsNone(decipher(name), name)
            plain = decipher_resource(read("good.rsc"), TEST_KEYS, "common2", "good.rsc")
            for name in ("garbled.rsc", "wrong_key.rsc", "wrong_nonce.rsc", "plain_model.rsc"):
                self.assertEqual(len(decipher(name)), len(plain), name)
                self.assertNotEqual(decipher(name), plain, name)


class RefusalTest(unittest.TestCase):
    def test_nothing_is_written_when_a_pair_fails_its_checks(self):
        def exploding_fixed(spec):
            fixed = effect_fixed(spec)
            fixed["out_head.weight"] = fixed["out_head.weight"] * 1e4
            return fixed

        with tempfile.TemporaryDirectory() as tmp:
            keys = write_test_keys(tmp)
            # The design takes the pair's fixed weights from here.
            with mock.patch.object(design, "effect_fixed", exploding_fixed):
                with self.assertRaises(ExportError):
                    export_models(Path(tmp) / "out", Path(tmp) / "plain", keys, makeups=UNTUNED)
            self.assertFalse((Path(tmp) / "out").exists() and any((Path(tmp) / "out").iterdir()))
            self.assertFalse((Path(tmp) / "plain").exists())

    def test_mismatched_hypernetwork_is_refused(self):
        spec, fixed, grid = design_pair("LITE", 48000, UNTUNED["LITE"])
        hyper = build_hypernet(spec, grid)
        audio = build_audio_graph(spec, fixed=fixed)
        del hyper.graph.output[3]
        with self.assertRaisesRegex(ExportError, "differ"):
            check_pair(spec, fixed, grid, hyper, audio, "LITE")


class MeasureCommandTest(unittest.TestCase):
    def test_both_command_lines_exit_1_when_a_rise_is_off_the_curve(self):
        commands = {"export_models.py measure": lambda: export_models_main(["measure", "--seconds", "1"]),
                    "measure_loudness.py": lambda: loudness_table.main(["--seconds", "1"])}
        for off_by, status in ((0.0, 0), (0.49, 0), (0.51, 1), (-0.51, 1)):
            rows = [dict(rate=48000, quality="LITE", gain=0.5, expected=0.4, pink=0.4, drums=0.4 + off_by)]
            # The table takes its rises from here; the networks are not run.
            with mock.patch.object(loudness_table, "measure", lambda seconds: rows), mock.patch("builtins.print"):
                for name, command in commands.items():
                    with self.subTest(name, off_by=off_by):
                        self.assertEqual(command(), status)


class EffectTest(unittest.TestCase):
    """The tuned networks at 48 kHz (44.1, 88.2 and 96 kHz are covered by measure_loudness.py)."""

    RATE = 48000

    @classmethod
    def setUpClass(cls):
        cls.makeups = tuned_makeups()
        cls.pairs = {q: design_pair(q, cls.RATE, cls.makeups[q]) for q in QUALITIES}
        rng = np.random.default_rng(5)
        drums = drum_loop(30.0, cls.RATE)
        pink = pink_noise(30.0, cls.RATE)
        # 60 s of program: drums, then drums with a noise bed swelling in, with a loud section.
        program = np.concatenate([drums, drums + pink * np.linspace(0, 1, len(pink))])
        program[len(program) // 2: len(program) // 2 + cls.RATE * 5] *= 4
        program += 1e-3 * rng.standard_normal(len(program)) * np.max(np.abs(program))
        cls.program = (program / np.max(np.abs(program))).astype(np.float32)

    def net(self, quality, gain):
        spec, fixed, grid = self.pairs[quality]
        net = AudioNetwork(spec, fixed)
        net.set_weights(hypernet_weights(grid, gain))
        return net

    def test_gain_zero_is_transparent(self):
        x = at_rms_db(drum_loop(3.0, self.RATE), -18).astype(np.float32)
        for q in QUALITIES:
            y = self.net(q, 0.0).process(x)
            with self.subTest(quality=q):
                self.assertLess(np.max(np.abs(y - x)), 5e-3 * np.max(np.abs(x)))
                self.assertLess(abs(loudness_rise_db(x, y, self.RATE)), 0.05)

    def test_output_never_depends_on_future_input(self):
        x = at_rms_db(drum_loop(1.0, self.RATE), -18).astype(np.float32)
        cut = 20000 + 77
        later = x.copy()
        later[cut:] = np.random.default_rng(0).uniform(-1, 1, len(x) - cut)
        for q in QUALITIES:
            net = self.net(q, 1.0)
            with self.subTest(quality=q):
                np.testing.assert_array_equal(net.process(x, block=4096)[:cut], net.process(later, block=4096)[:cut])

    def test_sixty_seconds_of_program_stay_finite_bounded_and_free_of_dc(self):
        for q in QUALITIES:
            y = self.net(q, 1.0).process(self.program, block=4096)
            with self.subTest(quality=q):
                self.assertTrue(np.all(np.isfinite(y)))
                self.assertLess(np.max(np.abs(y)), 2.0)
                # DC of the last 10 s, relative to the input's.
                tail = slice(-10 * self.RATE, None)
                self.assertLess(abs(np.mean(y[tail]) - np.mean(self.program[tail])), 1e-3)

    def test_full_scale_input_gives_bounded_output(self):
        t = np.arange(self.RATE) / self.RATE
        for name, x in (("square", np.sign(np.sin(2 * np.pi * 50 * t))), ("dc", np.ones_like(t)),
                        ("noise", np.random.default_rng(2).uniform(-1, 1, len(t)))):
            for q in QUALITIES:
                for gain in (0.0, 1.0):
                    y = self.net(q, gain).process(x.astype(np.float32))
                    with self.subTest(signal=name, quality=q, gain=gain):
                        self.assertTrue(np.all(np.isfinite(y)))
                        self.assertLess(np.max(np.abs(y)), 2.0)

    def test_loudness_rise_follows_the_gain_curve(self):
        # The tuning meets the curve with the rise averaged over the test signals, to within a few
        # hundredths of a dB; the tolerance adds a small margin. It must stay below the curve's own
        # size at low gains (0.12 dB at 0.25), or a network that ignored gain there would pass.
        # Each signal alone strays from the curve with its crest factor, by up to 0.5 dB by design.
        signals = test_signals(self.RATE, 6.0)
        for q in QUALITIES:
            spec, fixed, grid = self.pairs[q]
            for gain in (0.25, 0.5, 0.85, 1.0):
                expected = -gain_curve_db(q, gain)
                rise = measure_rise(spec, fixed, hypernet_weights(grid, gain), self.RATE, signals)
                with self.subTest(quality=q, gain=gain, signal="mean"):
                    self.assertAlmostEqual(np.mean(list(rise.values())), expected, delta=0.1)
                for name, value in rise.items():
                    with self.subTest(quality=q, gain=gain, signal=name):
                        self.assertAlmostEqual(value, expected, delta=0.5)

    def test_pro_holds_its_gain_steadier_than_lite(self):
        # What docs/quality-modes.md promises: at the same mean reduction on drums, PRO releases
        # more slowly after a loud passage and swings less from beat to beat.
        import measure_qualities
        rows = measure_qualities.measure(self.makeups)
        lite, pro = rows["LITE"], rows["PRO"]
        self.assertAlmostEqual(pro["mean"], lite["mean"], delta=0.2)
        self.assertGreater(pro["release"], 1.3 * lite["release"])
        self.assertLess(pro["swing"], 0.97 * lite["swing"])
        self.assertLess(abs(pro["attack"] - lite["attack"]), 10.0)

    def test_more_gain_compresses_more(self):
        # Pink noise 18 dB quieter, then louder: the output's level step shrinks as gain rises.
        p = at_rms_db(pink_noise(4.0, self.RATE), 0)
        R = self.RATE
        x = np.concatenate([p[:2 * R] * 10 ** (-30 / 20), p[2 * R:] * 10 ** (-12 / 20)]).astype(np.float32)
        for q in QUALITIES:
            steps = []
            for gain in (0.0, 0.5, 1.0):
                y = self.net(q, gain).process(x)
                steps.append(10 * np.log10(np.mean(y[3 * R:] ** 2) / np.mean(y[R:2 * R] ** 2)))
            with self.subTest(quality=q, steps=steps):
                self.assertAlmostEqual(steps[0], 18.0, delta=0.3)
                self.assertLess(steps[1], steps[0] - 0.3)
                self.assertLess(steps[2], steps[0] - 1.5)


if __name__ == "__main__":
    unittest.main()
