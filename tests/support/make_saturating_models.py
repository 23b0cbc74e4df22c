#!/usr/bin/python3
"""Writes a memoryless saturating network pair (run with /usr/bin/python3).

  make_saturating_models.py OUT_DIR

"saturate_hyper.onnx" / "saturate_audio.onnx": the model generator's pass-through pair with a tanh
on its one live path, so the output is tanh(input), with no delay and no resampling inside the
network. A tone comes out with its odd harmonics and nothing else, which lets a test find the
frequencies a resampling stage folds those harmonics to.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from modelgen.graphs import build_audio_graph, build_hypernet  # noqa: E402
from modelgen.resources import write_atomically  # noqa: E402
from modelgen.testnets import identity_pair  # noqa: E402


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    spec, fixed, grid = identity_pair(False)
    spec.layers["C1"].activation = 0  # tanh
    hyper = build_hypernet(spec, grid, name="saturate_hyper")
    audio = build_audio_graph(spec, fixed=fixed, name="saturate_audio")
    write_atomically(out / "saturate_hyper.onnx", hyper.SerializeToString())
    write_atomically(out / "saturate_audio.onnx", audio.SerializeToString())


if __name__ == "__main__":
    main()
