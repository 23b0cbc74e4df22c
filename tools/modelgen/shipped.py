"""The 16 shipped resource files: every pair designed, built, checked and enciphered; with a folder
for them, also the unenciphered networks and their manifest for the tests."""

import json
from pathlib import Path

from .checks import check_pair
from .design import design_pair, tuned_makeups
from .errors import ExportError
from .graphs import build_audio_graph, build_hypernet
from .pairs import pair_files
from .resources import decipher_resource, encipher_resource, load_keys, write_atomically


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
