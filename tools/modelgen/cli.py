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
      Prints the loudness rise of every shipped pair next to the gain curve (markdown table);
      exit status 1 when any rise is more than 0.5 dB off the curve.

The key settings come from config/resource_keys.json (--keys to use another file); the tool
never prints them.
"""

import argparse
import sys

from . import loudness_table
from .errors import ExportError
from .resources import DEFAULT_KEYS
from .shipped import export_models
from .testnets import export_broken_resources, export_test_models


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
            return loudness_table.main(["--seconds", str(args.seconds)])
    except (ExportError, OSError, ValueError) as e:
        print(f"export_models.py: {e}", file=sys.stderr)
        return 1
    return 0
