#!/usr/bin/python3
"""Independent oracle for the separation layers and the STFT.

Usage: layers_oracle.py DIR. DIR/jobs.txt holds one job a line: "<id> <op> <params...>".
Inputs are DIR/<id>_<name>.bin, results go to DIR/<id>_expected*.bin. A .bin file is an
int64 rank, int64 dims, then float32 values in column-major (Fortran) order, as the
tensors are stored on the C++ side. Everything is computed in float64 with PyTorch's own
layers or plain formulas.
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F
from scipy.special import erf

torch.set_num_threads(1)


def read(path):
    raw = open(path, "rb").read()
    rank = int(np.frombuffer(raw, dtype="<i8", count=1)[0])
    dims = tuple(int(d) for d in np.frombuffer(raw, dtype="<i8", count=rank, offset=8))
    data = np.frombuffer(raw, dtype="<f4", offset=8 + 8 * rank)
    return data.reshape(dims, order="F").astype(np.float64)


def write(path, array):
    array = np.asarray(array, dtype=np.float64)
    with open(path, "wb") as f:
        f.write(np.array([array.ndim] + list(array.shape), dtype="<i8").tobytes())
        f.write(array.astype("<f4").flatten(order="F").tobytes())


def gelu(v):
    v = np.asarray(v, dtype=np.float64)
    return 0.5 * v * (1.0 + erf(v / math.sqrt(2.0)))


def glu_channels(v, dim):
    """act 2 of the convolutions: torch's gated linear unit over the channel dimension."""
    return F.glu(torch.from_numpy(np.asarray(v, dtype=np.float64)), dim=dim).numpy()


def ceil_div(a, b):
    return -((-a) // b)


def conv_axis(n, k, s, p, d):
    """Output size (rounded-up quotient, no dilation), filled size, and the right padding
    torch needs to produce the filled positions with its floor formula."""
    out = ceil_div(n + 2 * p - k, s) + 1
    filled = ceil_div(n + 2 * p - d * (k - 1) - 1, s) + 1
    filled = max(min(filled, out), 0)
    extra = max((filled - 1) * s + d * (k - 1) + 1 - (n + 2 * p), 0)
    return max(out, 0), filled, extra


def conv2d(job, d, x, w, b):
    sh, sw, ph, pw, dh, dw, act = (int(v) for v in job)
    cin, h, wd = x.shape
    cout, _, kh, kw = w.shape
    oh, fh, eh = conv_axis(h, kh, sh, ph, dh)
    ow, fw, ew = conv_axis(wd, kw, sw, pw, dw)
    out = np.zeros((cout, oh, ow))
    if fh > 0 and fw > 0:
        xt = F.pad(torch.from_numpy(x)[None], (pw, pw + ew, ph, ph + eh))
        y = F.conv2d(xt, torch.from_numpy(w), torch.from_numpy(b), stride=(sh, sw), dilation=(max(dh, 1), max(dw, 1)))
        y = y[0].numpy()[:, :fh, :fw]
        out[:, :fh, :fw] = gelu(y) if act == 1 else y
    return glu_channels(out, 0) if act == 2 else out


def conv1d(job, d, x, w, b):
    s, p, dil, act = (int(v) for v in job)
    n, cin, length = x.shape
    cout, _, k = w.shape
    ol, fl, el = conv_axis(length, k, s, p, dil)
    out = np.zeros((n, cout, ol))
    if fl > 0 and n > 0:
        xt = F.pad(torch.from_numpy(x), (p, p + el))
        y = F.conv1d(xt, torch.from_numpy(w), torch.from_numpy(b), stride=s, dilation=max(dil, 1))
        y = y.numpy()[:, :, :fl]
        out[:, :, :fl] = gelu(y) if act == 1 else y
    return glu_channels(out, 1) if act == 2 else out


def conv2d_tr(job, d, x, w, b):
    sh, sw, act = (int(v) for v in job)
    y = F.conv_transpose2d(torch.from_numpy(x)[None], torch.from_numpy(w), torch.from_numpy(b), stride=(sh, sw))
    y = y[0].numpy()
    return gelu(y) if act else y


def conv1d_tr(job, d, x, w, b):
    s, act = (int(v) for v in job)
    y = F.conv_transpose1d(torch.from_numpy(x), torch.from_numpy(w), torch.from_numpy(b), stride=s).numpy()
    return gelu(y) if act else y


def im2col(job, d, x):
    kh, kw, sh, sw, ph, pw, dh, dw = (int(v) for v in job)
    c, h, wd = x.shape
    _, fh, eh = conv_axis(h, kh, sh, ph, dh)
    _, fw, ew = conv_axis(wd, kw, sw, pw, dw)
    xt = F.pad(torch.from_numpy(x)[None], (pw, pw + ew, ph, ph + eh))
    cols = F.unfold(xt, (kh, kw), dilation=(max(dh, 1), max(dw, 1)), stride=(sh, sw))[0]
    # unfold gives (C*KH*KW, positions) with positions row-major over (oh, ow)
    grid = cols.reshape(c * kh * kw, -1, fw)[:, :fh, :]
    return grid.reshape(c * kh * kw, fh * fw).T.numpy()


def normalise(v, weight, bias, eps):
    mean = v.mean()
    sd = math.sqrt(((v - mean) ** 2).sum() / (v.size - 1) + eps) if v.size > 1 else float("nan")
    return (v - mean) / sd


def group_norm(job, d, x, weight, bias):
    groups, eps, act = int(job[0]), float(job[1]), int(job[2])
    b_, c, t = x.shape
    per = c // groups
    out = np.zeros_like(x)
    for b in range(b_):
        for g in range(groups):
            block = x[b, g * per:(g + 1) * per, :]
            y = normalise(block, None, None, eps)
            out[b, g * per:(g + 1) * per, :] = y * weight[g * per:(g + 1) * per, None] + bias[g * per:(g + 1) * per, None]
    return gelu(out) if act else out


def layer_norm(job, d, x, weight, bias):
    eps = float(job[0])
    out = np.zeros_like(x)
    for a in range(x.shape[0]):
        for b in range(x.shape[1]):
            out[a, b, :] = normalise(x[a, b, :], None, None, eps) * weight + bias
    return out


def glu(job, d, x):
    return F.glu(torch.from_numpy(x), int(job[0])).numpy()


def gelu_op(job, d, x):
    return gelu(x)


def hann():
    return torch.hann_window(4096, periodic=True, dtype=torch.float64)


def stft(job, d, wave):
    padded = np.pad(wave, ((0, 0), (2048, 2048)), mode="symmetric")
    spec = torch.stft(torch.from_numpy(padded), 4096, hop_length=1024, window=hann(), center=False,
                      return_complex=True).numpy() / 64.0
    return spec.real, spec.imag


def istft(job, d, re, im):
    length = int(job[0])
    spec = torch.from_numpy((re + 1j * im) * 64.0)
    return torch.istft(spec, 4096, hop_length=1024, window=hann(), center=True, length=length).numpy()


OPS = {
    "conv2d": (conv2d, ["x", "w", "b"]),
    "conv1d": (conv1d, ["x", "w", "b"]),
    "conv2d_tr": (conv2d_tr, ["x", "w", "b"]),
    "conv1d_tr": (conv1d_tr, ["x", "w", "b"]),
    "im2col": (im2col, ["x"]),
    "group_norm": (group_norm, ["x", "w", "b"]),
    "layer_norm": (layer_norm, ["x", "w", "b"]),
    "glu": (glu, ["x"]),
    "gelu": (gelu_op, ["x"]),
    "stft": (stft, ["x"]),
    "istft": (istft, ["re", "im"]),
}


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "jobs.txt")) as jobs:
        for line in jobs:
            parts = line.split()
            if not parts:
                continue
            ident, op, params = parts[0], parts[1], parts[2:]
            fn, names = OPS[op]
            inputs = [read(os.path.join(folder, f"{ident}_{n}.bin")) for n in names]
            result = fn(params, folder, *inputs)
            if isinstance(result, tuple):
                for i, part in enumerate(result):
                    write(os.path.join(folder, f"{ident}_expected{i}.bin"), part)
            else:
                write(os.path.join(folder, f"{ident}_expected0.bin"), result)


if __name__ == "__main__":
    main()
