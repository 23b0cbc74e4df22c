"""The model generator: designs AURELINE's model pairs, checks them and writes them as resource
files (run as tools/export_models.py; the loudness table as tools/measure_loudness.py).

Its modules, each importing only those listed before it:
  names        the graph names the C++ checker and the GPU back ends recognise
  netspec      a network's layers and what follows from them (tensors, states, model description)
  graphs       the ONNX graphs: audio network and hypernetwork
  network      the reference computation in numpy, and what the hypernetwork computes
  errors       ExportError
  interpreter  the ONNX operators of these graphs in numpy, to check a graph against `network`
  pairs        the eight shipped pairs, their files and key names
  cipher       ChaCha20 and SHA-256
  resources    key settings, keys and nonces, the resource container, writing files
  gain_curve   the gain curve the shipped networks are tuned to, from config/gain_curve.json
  effect       the designed effect's layers and weights for a set of effect parameters
  loudness     test signals and K-weighted loudness
  design       the make-up gains tuned to the gain curve; each shipped pair's design
  checks       what every pair passes before it is written
  shipped      the 16 shipped resource files (and the unenciphered networks for the tests)
  testnets     networks and damaged resource files for the tests
  loudness_table  the loudness rise of the shipped pairs beside the gain curve
  cli          the export_models.py commands
"""

import os

# One BLAS thread: sums then come out in the same order on every machine, so the tuning and
# therefore the model files are reproducible byte for byte (and two tuning processes don't
# fight over the cores). Set before any module of the package imports numpy.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")
