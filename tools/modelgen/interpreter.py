"""A small interpreter for the ONNX operators the generated graphs use, so the generator can check
that a graph computes what the numpy evaluation (network.py) computes."""

import numpy as np
from onnx import helper, numpy_helper

from .errors import ExportError


def _conv_op(x, w, b, group, stride):
    N, C, T = x.shape
    cout, cin_g, k = w.shape
    frames = (T - k) // stride + 1
    taps = np.stack([x[:, :, j: j + stride * (frames - 1) + 1: stride] for j in range(k)], axis=3)  # N C F k
    out = np.zeros((N, cout, frames), dtype=x.dtype)
    og = cout // group
    for g in range(group):
        xs = taps[:, g * cin_g:(g + 1) * cin_g]                      # N cin_g F k
        ws = w[g * og:(g + 1) * og]                                   # og cin_g k
        out[:, g * og:(g + 1) * og] = np.einsum("nifk,oik->nof", xs, ws)
    if b is not None:
        out += b[None, :, None]
    return out


def _conv_transpose_op(x, w, group, stride):
    N, C, T = x.shape
    cin, og, k = w.shape
    cin_g = cin // group
    out = np.zeros((N, og * group, (T - 1) * stride + k), dtype=x.dtype)
    for g in range(group):
        for j in range(k):
            part = np.einsum("nit,io->not", x[:, g * cin_g:(g + 1) * cin_g], w[g * cin_g:(g + 1) * cin_g, :, j])
            out[:, g * og:(g + 1) * og, j: j + stride * (T - 1) + 1: stride] += part
    return out


def run_graph(model, feeds):
    """Evaluates an ONNX model of this tool's operator set; returns {output name: array}."""
    values = {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}
    values.update({n: np.asarray(v) for n, v in feeds.items()})
    values[""] = None
    for node in model.graph.node:
        a = {attr.name: helper.get_attribute_value(attr) for attr in node.attribute}
        x = [values[i] for i in node.input]
        op = node.op_type
        if op == "Conv":
            y = _conv_op(x[0], x[1], x[2] if len(x) > 2 else None, a.get("group", 1), a.get("strides", [1])[0])
        elif op == "ConvTranspose":
            y = _conv_transpose_op(x[0], x[1], a.get("group", 1), a.get("strides", [1])[0])
        elif op == "Concat":
            y = np.concatenate(x, axis=a["axis"])
        elif op == "Slice":
            sl = [slice(None)] * x[0].ndim
            for st, en, ax in zip(x[1], x[2], x[3]):
                sl[int(ax)] = slice(int(st), int(min(en, np.iinfo(np.int64).max // 2)))
            y = x[0][tuple(sl)]
        elif op == "AveragePool":
            f = a["kernel_shape"][0]
            y = x[0].reshape(x[0].shape[0], x[0].shape[1], -1, f).mean(axis=3, dtype=x[0].dtype)
        elif op == "Resize":
            y = np.repeat(x[0], int(x[2][-1]), axis=2)
        elif op == "Tanh":
            y = np.tanh(x[0])
        elif op == "Sigmoid":
            with np.errstate(over="ignore"):
                y = (1 / (1 + np.exp(-x[0]))).astype(x[0].dtype)
        elif op == "LeakyRelu":
            y = np.where(x[0] > 0, x[0], np.float32(a["alpha"]) * x[0])
        elif op == "Relu":
            y = np.maximum(x[0], 0)
        elif op in ("Mul", "Add", "Sub"):
            y = {"Mul": np.multiply, "Add": np.add, "Sub": np.subtract}[op](x[0], x[1])
        elif op == "ReduceSum":
            y = np.sum(x[0], dtype=x[0].dtype, keepdims=bool(a.get("keepdims", 1)))
        elif op == "Sum":
            y = np.sum(np.stack(np.broadcast_arrays(*x)), axis=0, dtype=x[0].dtype)
        elif op == "Abs":
            y = np.abs(x[0])
        elif op == "Identity":
            y = x[0]
        elif op == "IsNaN":
            y = np.isnan(x[0])
        elif op == "Where":
            y = np.where(x[0], x[1], x[2])
        elif op == "Clip":
            y = np.minimum(np.maximum(x[0], x[1]), x[2])
        elif op == "MatMul":
            y = np.matmul(x[0], x[1])
        elif op == "Reshape":
            y = x[0].reshape([int(d) for d in x[1]])
        else:
            raise ExportError(f"no interpreter for operator {op}")
        values[node.output[0]] = np.asarray(y, dtype=np.float32) if np.asarray(y).dtype == np.float64 else y
    return {o.name: values[o.name] for o in model.graph.output}
