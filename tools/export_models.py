#!/usr/bin/python3
"""Builds AURELINE's model pairs and writes them as enciphered resource files: the command line of
the model generator, tools/modelgen/ (its commands: tools/modelgen/cli.py, or --help).

Run with /usr/bin/python3 (it needs Debian's python3-onnx and python3-numpy).
"""

import sys

from modelgen.cli import main

if __name__ == "__main__":
    sys.exit(main())
