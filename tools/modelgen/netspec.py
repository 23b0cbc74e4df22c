"""The description of a network: its layers (`LayerSpec`) and the whole network (`NetSpec`), with
the tensors, states and model description that follow from it."""

from dataclasses import dataclass

import numpy as np

from .names import (CHANNELS, DEC_F0, DEC_F2, GATE_LEVELS, GATE_SUFFIXES, HEAD_BIAS, HEAD_WEIGHT, SLOTS, UP_F5,
                    UP_F7)


@dataclass
class LayerSpec:
    kernel: int
    activation: int
    pair: bool = False            # depthwise convolution followed by a pointwise one
    pointwise_activation: int = 2


@dataclass
class NetSpec:
    D: int
    factors: tuple                # decimation factors f0..f3; the up path mirrors them
    layers: dict                  # slot name -> LayerSpec; "OC" may be missing
    io: int = 1
    empty_states: bool = False    # every slot declares a state; zero frames where nothing is kept

    def present(self):
        return [s for s in SLOTS if s in self.layers]

    def in_channels(self, slot):
        m = CHANNELS[slot][0]
        return self.io if m == 0 else m * self.D

    def out_channels(self, slot):
        return CHANNELS[slot][1] * self.D

    def state_slots(self):
        """Slots with a state input: the layers that keep history, or every slot with empty_states."""
        if self.empty_states:
            return list(SLOTS)
        return [s for s in self.present() if self.layers[s].kernel > 1]

    def state_shape(self, slot):
        """(in-channels, frames kept): kernel - 1 frames; none for an absent layer."""
        spec = self.layers.get(slot)
        return (self.in_channels(slot), spec.kernel - 1 if spec else 0)

    def min_block(self):
        return int(np.prod(self.factors))

    def all_factors(self):
        f0, f1, f2, f3 = self.factors
        return [f0, f1, f2, f3, f3, f2, f1, f0]

    def weight_tensors(self):
        """(input name, shape, slot, pointwise, is bias) of every layer tensor, in supply order."""
        out = []
        for slot in self.present():
            spec = self.layers[slot]
            cin, cout = self.in_channels(slot), self.out_channels(slot)
            if spec.pair:
                out.append((f"{slot}_dw_k", (cin, 1, spec.kernel), slot, 0, 0))
                out.append((f"{slot}_dw_b", (cin,), slot, 0, 1))
                out.append((f"{slot}_pw_k", (cout, cin, 1), slot, 1, 0))
                out.append((f"{slot}_pw_b", (cout,), slot, 1, 1))
            else:
                out.append((f"{slot}_k", (cout, cin, spec.kernel), slot, 0, 0))
                out.append((f"{slot}_b", (cout,), slot, 0, 1))
        return out

    def fixed_shapes(self):
        D, (f0, _, f2, _) = self.D, self.factors
        shapes = {
            f"{DEC_F0}.weight": (D, 1, f0), f"{DEC_F2}.weight": (4 * D, 1, f2),
            f"{UP_F5}.weight": (8 * D, 1, f2), f"{UP_F7}.weight": (2 * D, 1, f0),
            HEAD_WEIGHT: (self.io, D, 1), HEAD_BIAS: (self.io,),
        }
        for n, (u, _) in enumerate(GATE_LEVELS):
            C = self.out_channels(u)
            H = C // 2
            for suffix, shape in zip(GATE_SUFFIXES, [(H, C, 1), (H,), (H, C, 1), (H,), (1, H, 1), (1,)]):
                shapes[f"sk_{n}{suffix}"] = shape
        return shapes

    def validate(self):
        if self.D < 2:
            raise ValueError("D must be at least 2 (a skip gate of one channel has no hidden units)")
        if self.io not in (1, 2):
            raise ValueError("io must be 1 or 2")
        if len(self.factors) != 4 or any(f not in (2, 4, 8) for f in self.factors):
            raise ValueError("the down factors must each be 2, 4 or 8")
        for slot in SLOTS:
            if slot not in self.layers:
                if slot != "OC":
                    raise ValueError(f"layer {slot} missing")
                continue
            spec = self.layers[slot]
            if spec.kernel < 1 or spec.activation not in (0, 1, 2) or spec.pointwise_activation not in (0, 1, 2):
                raise ValueError(f"layer {slot}: bad kernel or activation")
            if spec.pair and self.in_channels(slot) < 2:
                raise ValueError(f"layer {slot}: a pair needs at least two input channels")

    def description(self):
        """The model description the C++ checker is expected to produce for this network."""
        layers, state_input = [], []
        states = self.state_slots()
        for slot in SLOTS:
            spec = self.layers.get(slot)
            if spec is None:
                layers.append(dict(present=False, inChannels=0, outChannels=0, kernel=1, group=1,
                                   activation=0, pointwiseOut=0, pointwiseActivation=0))
                state_input.append(-1)
                continue
            cin, cout = self.in_channels(slot), self.out_channels(slot)
            layers.append(dict(present=True, inChannels=cin, outChannels=cin if spec.pair else cout,
                               kernel=spec.kernel, group=cin if spec.pair else 1,
                               activation=spec.activation, pointwiseOut=cout if spec.pair else 0,
                               pointwiseActivation=spec.pointwise_activation if spec.pair else 0))
            state_input.append(states.index(slot) if slot in states else -1)  # present layers only
        tensors = [dict(name=n, layer=SLOTS.index(s), pointwise=pw, isBias=b, floatCount=int(np.prod(shape)))
                   for n, shape, s, pw, b in self.weight_tensors()]
        state_floats = sum(self.in_channels(s) * (self.layers[s].kernel - 1) for s in self.present())
        return dict(D=self.D, ioChannels=self.io, factors=self.all_factors(), minBlock=self.min_block(),
                    layers=layers, stateInput=state_input, tensors=tensors,
                    stateInputs=[f"{s}_s" for s in states], stateFloatsPerStream=state_floats)
