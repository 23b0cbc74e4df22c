"""The shipped pairs' design: the make-up gain at every grid point tuned so the loudness rise (the
mean over the test signals) follows the gain curve, and each pair's spec, fixed weights and grid
weights. Deterministic: fixed signals, fixed iteration count."""

import numpy as np

from .effect import BANK_SIZE, GATE_HEADROOM, GRID, effect_fixed, effect_spec, effect_weights, schedule
from .errors import ExportError
from .gain_curve import gain_curve_db
from .loudness import LoudnessReference, test_signals
from .network import AudioNetwork
from .pairs import QUALITIES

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

def tuned_makeups():
    """Make-up gains per quality; the two tunings run side by side."""
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(max_workers=2) as pool:
        return dict(zip(QUALITIES, pool.map(tune_makeup, QUALITIES)))
