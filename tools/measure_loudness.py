#!/usr/bin/python3
"""Prints the loudness rise of every shipped model pair next to the gain curve
(tools/modelgen/loudness_table.py).

Run with /usr/bin/python3:  measure_loudness.py [--seconds S] [--out FILE]
"""

import sys

from modelgen.loudness_table import main

if __name__ == "__main__":
    sys.exit(main())
