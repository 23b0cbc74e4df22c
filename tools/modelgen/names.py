"""The names the C++ model checker and the GPU back ends recognise in an audio network's graph
(gpu/model/EffectModelNames.h; .notes/onnx-model-names.md): layer slots and modules, channel
multiples, the fixed tensors, the graph's inputs and outputs. Change them there and here together."""

SLOTS = ["C1", "C2", "C3", "C4", "C5", "OC", "U5", "UC5", "U4", "UC4", "U3", "UC3", "U2", "UC2"]
MODULE = {
    "C1": "enc_1", "C2": "enc_2", "C3": "enc_3", "C4": "enc_4", "C5": "enc_5",
    "OC": "bottleneck_oc",
    "U5": "up5", "U4": "up4", "U3": "up3", "U2": "up2",
    "UC5": "upconv_5", "UC4": "upconv_4", "UC3": "upconv_3", "UC2": "upconv_2",
}
# (in, out) channels as multiples of D; an input multiple of 0 means the io channel count.
CHANNELS = {
    "C1": (0, 1), "C2": (1, 2), "C3": (2, 4), "C4": (4, 8), "C5": (8, 16), "OC": (1, 1),
    "U5": (16, 8), "UC5": (16, 8), "U4": (8, 4), "UC4": (8, 4), "U3": (4, 2), "UC3": (4, 2),
    "U2": (2, 1), "UC2": (2, 1),
}
DEC_F0, DEC_F2, UP_F5, UP_F7 = "dec_f0", "dec_f2", "up_f5", "up_f7"
HEAD = "out_head"
HEAD_WEIGHT, HEAD_BIAS = "out_head.weight", "out_head.bias"
GATE_SUFFIXES = [".gate.weight", ".gate.bias", ".skip.weight", ".skip.bias", ".score.weight", ".score.bias"]
SIGNAL_IN, SIGNAL_OUT, GAIN_IN = "audio_in", "audio_out", "gain"
STREAM_DIM, TIME_DIM = "streams", "frames"

# Skip gate n joins the U layer and the C layer of one level, deepest first.
GATE_LEVELS = [("U5", "C4"), ("U4", "C3"), ("U3", "C2"), ("U2", "C1")]
