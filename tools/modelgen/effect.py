"""The designed effect: the layers, fixed weights and layer weights of the shipped networks for a
set of effect parameters, and how those parameters follow "gain" (`schedule`).

The audio runs at the model rate through C1 (a tanh with a small input scale: linear to
0.1 % at full scale), the top skip gate and UC2 to the head. UC2 blends a clean channel with
a saturating one. C1 also rectifies the input (swish(bx) + swish(-bx) = b|x| above about
-24 dBFS); the down path averages that into a level envelope per bottom-level frame, C5
smooths it over past frames only (so nothing reacts to sound that has not arrived yet), and
the up path brings it back to the model rate with linear interpolation at every level. The
top skip gate turns the envelope into a gain below 1, sigmoid(GATE_BIAS - squeeze x level):
a soft-knee compressor whose threshold falls as "squeeze" rises. LITE follows one medium
envelope (60 ms). PRO follows a fast one (15 ms) blended half and half (in the bank's
logarithmic domain) with a slow one (150 ms, in OC): it reacts about as quickly, but holds the
gain reduction longer and swings less from beat to beat (docs/quality-modes.md).

"gain" raises the squeeze, the saturating share and the make-up gain together; the make-up
gain is tuned per grid point so the loudness rise follows the gain curve (design.py).
"""

import math
from dataclasses import dataclass

import numpy as np

from .names import DEC_F0, DEC_F2, HEAD_WEIGHT, UP_F5, UP_F7
from .netspec import LayerSpec, NetSpec

AUDIO_SCALE = 0.05
CLEAN_SCALE = 0.05
SAT_SCALE = 2.0
RECTIFIER_SCALE = 60.0
GATE_BIAS = 9.0
GATE_HEADROOM = 32.0     # the top gate's hidden unit reads GATE_HEADROOM - (gate logit control)
MEDIUM_MS = 60.0         # LITE's envelope smoothing window
FAST_MS = 15.0           # PRO's fast envelope
SLOW_MS = 150.0          # PRO's slow envelope
SLOW_SHARE = 0.5         # PRO: share of the slow envelope in the gain reduction
BANK_LOWEST = 0.004      # lowest level of the tanh bank (about -48 dB)
BANK_SIZE = 11
SQUEEZE_MAX = {"LITE": 0.5, "PRO": 0.5}
REFERENCE_REDUCTION_DB = {"LITE": 2.0, "PRO": 2.0}
MIX_MAX = {"LITE": 0.5, "PRO": 0.5}
GRID = [i / 10 for i in range(11)]
# The base width, as narrow as the effect allows: C1 needs the audio channel in its tanh half
# and a rectifier channel in its swish half, UC2 a clean and a saturating channel, U5 (8 D
# channels) BANK_SIZE tanh channels per envelope: PRO has two.
EFFECT_D = {"LITE": 2, "PRO": 3}


@dataclass
class EffectParams:
    clean: float = 1.0      # small-signal gain of the clean channel
    drive: float = 0.0      # small-signal gain of the saturating channel (ceiling 1 / SAT_SCALE)
    squeeze: float = 0.0    # gate logit per octave of level: the compression ratio
    offset: float = 0.0     # gate logit added at every level: sets the threshold


def _frame_ms(factors, rate):
    return 1000.0 * int(np.prod(factors)) / rate


def _window(length, frame_ms, tau_ms):
    """Normalised causal smoothing taps, newest first: exponential with a time constant."""
    w = np.exp(-np.arange(length) * frame_ms / tau_ms)
    return w / w.sum()


def effect_spec(quality, model_rate):
    """Every layer as wide, as long and as paired as the effect needs and no more: kernel 1
    (no history) where only the current frame is read, a history only for the smoothing and
    the ramps, no pair layers (a box filter followed by a channel mix is one convolution), and
    OC only where there is a slow envelope to keep (PRO)."""
    pro = quality == "PRO"
    factors = (4, 4, 4, 2) if model_rate < 64000 else (4, 4, 4, 4)
    f0, f1, f2, f3 = factors
    frame = _frame_ms(factors, model_rate)
    fast = max(2, int(round((FAST_MS if pro else MEDIUM_MS) / frame)))
    slow = max(2, int(round(SLOW_MS / frame)))
    layers = {
        "C1": LayerSpec(1, 1), "C2": LayerSpec(1, 2), "C3": LayerSpec(1, 2), "C4": LayerSpec(1, 2),
        "C5": LayerSpec(fast + 1, 2),
        "UC5": LayerSpec(1, 2), "UC4": LayerSpec(1, 2), "UC3": LayerSpec(1, 2), "UC2": LayerSpec(1, 0),
    }
    if pro:
        layers["OC"] = LayerSpec(slow + 1, 2)
    for slot, f in (("U5", f3), ("U4", f2), ("U3", f1), ("U2", f0)):
        layers[slot] = LayerSpec(max(2, f), 2)
    layers["U5"].activation = 0
    return NetSpec(D=EFFECT_D[quality], factors=factors, layers=layers, empty_states=True)


def effect_fixed(spec):
    D = spec.D
    fixed = {n: np.zeros(s, dtype=np.float32) for n, s in spec.fixed_shapes().items()}
    f0, _, f2, _ = spec.factors
    fixed[f"{DEC_F0}.weight"][:] = 1.0 / f0
    fixed[f"{DEC_F2}.weight"][:] = 1.0 / f2
    fixed[f"{UP_F5}.weight"][:] = 1.0
    fixed[f"{UP_F7}.weight"][:] = 1.0
    # The lower gates stay open (sigmoid(40) is 1 in single precision); their skips are unused.
    for n in range(3):
        fixed[f"sk_{n}.score.bias"][:] = 40.0
    # The top gate: score = GATE_BIAS - (U2 channel 0), through one hidden unit that stays on
    # the linear side of its leaky ReLU (U2 channel 0 never comes near GATE_HEADROOM).
    fixed["sk_3.gate.weight"][0, 0, 0] = -1.0
    fixed["sk_3.gate.bias"][0] = GATE_HEADROOM
    fixed["sk_3.score.weight"][0, 0, 0] = 1.0
    fixed["sk_3.score.bias"][:] = GATE_BIAS - GATE_HEADROOM
    fixed[HEAD_WEIGHT][0, 0, 0] = 1.0 / CLEAN_SCALE
    fixed[HEAD_WEIGHT][0, 1, 0] = 1.0 / SAT_SCALE
    return fixed


def level_bank():
    """Envelope levels of the tanh bank: one per octave. Summed, tanh(level / e) over the
    bank grows by about one per octave of level, a smooth logarithm that makes the gate's
    gain reduction grow in dB with the level in dB, as a compressor's should."""
    return BANK_LOWEST * 2.0 ** np.arange(BANK_SIZE)


def effect_weights(spec, model_rate, p):
    """Layer weights for one set of effect parameters."""
    D, L = spec.D, spec.layers
    pro = "OC" in L
    frame = _frame_ms(spec.factors, model_rate)
    w = {n: np.zeros(shape, dtype=np.float32) for n, shape, *_ in spec.weight_tensors()}

    def last(slot):
        return L[slot].kernel - 1

    # C1: audio on channel 0 (tanh half), the rectifier in the swish half. C2 turns it into |x|:
    # swish(bx) + swish(-bx) = bx tanh(bx / 2) from two swish channels, or from one as
    # 2 swish(bx) - bx, taking bx from the audio channel (linear to 0.1 % at full scale).
    half = D // 2
    w["C1_k"][0, 0, last("C1")] = AUDIO_SCALE
    w["C1_k"][half, 0, last("C1")] = RECTIFIER_SCALE
    if D - half >= 2:
        w["C1_k"][half + 1, 0, last("C1")] = -RECTIFIER_SCALE
        w["C2_k"][0, half, last("C2")] = 1.0 / RECTIFIER_SCALE
        w["C2_k"][0, half + 1, last("C2")] = 1.0 / RECTIFIER_SCALE
    else:
        w["C2_k"][0, half, last("C2")] = 2.0 / RECTIFIER_SCALE
        w["C2_k"][0, 0, last("C2")] = -1.0 / AUDIO_SCALE
    # C3 and C4 pass the level down.
    w["C3_k"][0, 0, last("C3")] = 1.0
    w["C4_k"][0, 0, last("C4")] = 1.0
    # C5 smooths the level over the frames before the current one only.
    k5 = L["C5"].kernel
    w["C5_k"][0, 0, : k5 - 1] = _window(k5 - 1, frame, (FAST_MS if pro else MEDIUM_MS) / 3)[::-1]
    bank = level_bank()
    n = len(bank)
    ku = L["U5"].kernel
    # U5 ramps the envelope up to the next level (a box as long as the repeat factor) and turns
    # it into a tanh bank; UC5 sums the bank.
    w["U5_k"][:n, 0, :] = (1.0 / bank)[:, None] / ku
    if pro:
        # The previous frame's level also goes to OC (C5's last D channels), which smooths it
        # slowly; U5 turns that envelope into a second bank and UC5 blends the two.
        w["C5_k"][15 * D, 0, k5 - 2] = 1.0
        ko = L["OC"].kernel
        w["OC_k"][0, 0, :] = _window(ko, frame, SLOW_MS / 3)[::-1]
        w["U5_k"][n:2 * n, 15 * D, :] = (1.0 / bank)[:, None] / ku
        w["UC5_k"][0, 8 * D: 8 * D + n, last("UC5")] = 1.0 - SLOW_SHARE
        w["UC5_k"][0, 8 * D + n: 8 * D + 2 * n, last("UC5")] = SLOW_SHARE
    else:
        w["UC5_k"][0, 8 * D: 8 * D + n, last("UC5")] = 1.0
    # Each level up: the U layer turns the held frames into a ramp (a box as long as the
    # up-sampling factor), the UC layer passes channel 0 on and ignores the skip.
    # U2 also scales the bank sum into the gate's logit: squeeze x bank + offset.
    for u, uc, c in (("U4", "UC4", 4 * D), ("U3", "UC3", 2 * D), ("U2", "UC2", D)):
        scale = p.squeeze if u == "U2" else 1.0
        w[f"{u}_k"][0, 0, :] = scale / L[u].kernel
        if u == "U2":
            w["U2_b"][0] = p.offset
        if uc != "UC2":
            w[f"{uc}_k"][0, c, last(uc)] = 1.0
    # UC2 reads the gated audio (input channel 0): a clean and a saturating channel.
    w["UC2_k"][0, 0, last("UC2")] = p.clean * CLEAN_SCALE / AUDIO_SCALE
    w["UC2_k"][1, 0, last("UC2")] = p.drive * SAT_SCALE / AUDIO_SCALE
    return w


def schedule(quality, g, makeup):
    """The effect's character at gain g: the compressor's slope grows with g and its gain
    reduction at a level of -20 dB (mean |x|) grows to REFERENCE_REDUCTION_DB; the saturating
    channel's share grows to MIX_MAX."""
    mix = MIX_MAX[quality] * g
    p = EffectParams(clean=makeup * (1 - mix), drive=makeup * mix)
    if g > 0:
        p.squeeze = SQUEEZE_MAX[quality] * g
        reduction = REFERENCE_REDUCTION_DB[quality] * g
        reference = float(np.sum(np.tanh(10 ** (-20 / 20) / level_bank())))
        p.offset = GATE_BIAS + math.log(10 ** (reduction / 20) - 1) - p.squeeze * reference
    return p
