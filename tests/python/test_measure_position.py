"""Checks of tools/measure_position.py without the built bundle: a stand-in test host plays the
plug-in, so the tool's own parts (its test signals, the WAV files it writes and reads, the
alignment of the shifted render, the table) run as they do against aureline_testhost.

Run: /usr/bin/python3 -m unittest discover -s tests/python -v   (from the repository root)
"""

import subprocess
import sys
import tempfile
import unittest
from pathlib import Path
from unittest import mock

import numpy as np

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tools"))
import measure_position  # noqa: E402


def stand_in_host(process):
    """A replacement for subprocess.run that renders --input to --output with process(audio)."""

    def run(command, **_):
        source = command[command.index("--input") + 1]
        result = command[command.index("--output") + 1]
        rate = int(command[command.index("--rate") + 1])
        audio = measure_position.read_wav(source).astype(np.float32)
        measure_position.write_wav(result, process(audio), rate)
        return subprocess.CompletedProcess(command, 0, "", "")

    return run


def delayed_half(audio):
    return 0.5 * np.hstack([np.zeros((audio.shape[0], 3), np.float32), audio[:, :-3]])


def on_a_grid_of_128(audio):
    # Louder in every other 64 samples from the stream's start: the output depends on where the
    # input falls on a grid with a period of 128 samples, as the networks' output does.
    n = np.arange(audio.shape[1])
    return audio * (1.0 + 0.1 * ((n // 64) % 2)).astype(np.float32)


class MeasurePositionTest(unittest.TestCase):
    def table_rows(self, process, shifts):
        with tempfile.TemporaryDirectory() as folder:
            out = Path(folder) / "table.md"
            argv = ["measure_position.py", "--testhost", "host", "--plugin", "bundle", "--seconds", "1.25",
                    "--shifts", *map(str, shifts), "--out", str(out)]
            with mock.patch.object(sys, "argv", argv), \
                    mock.patch.object(measure_position.subprocess, "run", stand_in_host(process)), \
                    mock.patch("builtins.print"):
                measure_position.main()
            lines = out.read_text().splitlines()
        rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in lines if line.startswith("| ")]
        return {(signal, int(shift)): residual for signal, shift, residual, _ in rows[1:]}

    def test_residual_is_zero_only_where_the_output_does_not_depend_on_position(self):
        signals = ("pink noise", "drum loop")
        cases = {
            "delay and gain": (delayed_half, {1: True, 64: True, 128: True}),
            "grid of 128": (on_a_grid_of_128, {1: False, 64: False, 128: True, 256: True}),
        }
        for name, (process, identical) in cases.items():
            rows = self.table_rows(process, list(identical))
            with self.subTest(name):
                self.assertEqual(set(rows), {(s, n) for s in signals for n in identical})
            for (signal, shift), residual in rows.items():
                with self.subTest(name, signal=signal, shift=shift):
                    if identical[shift]:
                        self.assertEqual(residual, "identical")
                    else:
                        self.assertLess(float(residual), -10.0)
                        self.assertGreater(float(residual), -60.0)


if __name__ == "__main__":
    unittest.main()
