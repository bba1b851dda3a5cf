#!/usr/bin/python3
"""Independent reference of the hybrid transformer network in PyTorch (float64).

Usage: ht_reference.py DIR. DIR/jobs.txt holds one job a line: "<id> <op> <model file> <params...>".
Inputs are DIR/<id>_<name>.bin, results go to DIR/<id>_out<k>.bin. A .bin file is an int64 rank,
int64 dims, then float32 values in column-major (Fortran) order, the storage order of the C++
tensors, so an element keeps its index meaning on both sides.

Ops: freq_encoder i | time_encoder i | freq_decoder i | time_decoder i (inputs x, skip) |
dconv branch is_decoder level crop (input x in row layout) | self_layer branch k (input q) |
cross_layer branch k (inputs q, kv) | crosstransformer (inputs x, xt; outputs x, xt) |
segment [32] (input mix; output source waves; 32 runs it in single precision).

The network is written with torch's own layers (functional convolutions, GELU, GLU,
nn.MultiheadAttention, stft/istft) and plain code only where this network differs from torch:
the normalisations divide variances by n - 1, the STFT input is mirrored with its edge sample
repeated, and the position tables are computed in single precision as the network defines them.
"""
import math
import os
import struct
import sys
import time

import numpy as np
import torch
import torch.nn.functional as F

torch.set_num_threads(int(os.environ.get("HT_REFERENCE_THREADS", "1")))
DT = torch.float64
EPS = 1e-5
TIME_LENGTHS = [343980, 85995, 21499, 5375, 1344]


def read(path):
    """Stored tensor in float64 (cast to the run's precision by the caller)."""
    raw = open(path, "rb").read()
    rank = int(np.frombuffer(raw, dtype="<i8", count=1)[0])
    dims = tuple(int(d) for d in np.frombuffer(raw, dtype="<i8", count=rank, offset=8))
    data = np.frombuffer(raw, dtype="<f4", offset=8 + 8 * rank)
    return torch.from_numpy(data.reshape(dims, order="F").astype(np.float64))


def write(path, t):
    a = t.detach().cpu().numpy().astype(np.float64)
    with open(path, "wb") as f:
        f.write(np.array([a.ndim] + list(a.shape), dtype="<i8").tobytes())
        f.write(a.astype("<f4").flatten(order="F").tobytes())


_models = {}


def load_model(path):
    """Records of a model file: magic, then (dim count, name length, dims, name, binary16 values
    in row-major order) until the end. binary16 values are exact in either precision."""
    key = (path, DT)
    if key in _models:
        return _models[key]
    raw = open(path, "rb").read()
    magic = struct.unpack_from("<I", raw, 0)[0]
    pos = 4
    w = {}
    while pos + 8 <= len(raw):
        n, length = struct.unpack_from("<ii", raw, pos)
        pos += 8
        dims = struct.unpack_from("<%di" % n, raw, pos)
        pos += 4 * n
        name = raw[pos:pos + length].decode("ascii")
        pos += length
        count = int(np.prod(dims))
        values = np.frombuffer(raw, dtype="<f2", count=count, offset=pos).astype(np.float64)
        pos += 2 * count
        w[name] = torch.from_numpy(values.reshape(dims).copy()).to(DT)
    model = {"w": w, "four": magic == 0x646D6334}
    _models[key] = model
    return model


# Normalisations with the n - 1 variance.
def group_norm1(x, weight, bias):
    """x (B, C, L): one group per item b."""
    b = x.shape[0]
    flat = x.reshape(b, -1)
    mean = flat.mean(dim=1, keepdim=True)
    var = flat.var(dim=1, unbiased=True, keepdim=True)
    y = ((flat - mean) / torch.sqrt(var + EPS)).reshape(x.shape)
    return y * weight[None, :, None] + bias[None, :, None]


def layer_norm(x, weight, bias):
    mean = x.mean(dim=-1, keepdim=True)
    var = x.var(dim=-1, unbiased=True, keepdim=True)
    return (x - mean) / torch.sqrt(var + EPS) * weight + bias


def pad_for_ceil(length, k, s, p):
    """Right padding that gives torch's floor formula the ceil((L + 2p - k) / s) + 1 outputs."""
    out = -((-(length + 2 * p - k)) // s) + 1
    return (out - 1) * s + k - (length + 2 * p)


def dconv(m, x, branch, is_decoder, level, crop):
    """x (W, C, L) in row layout."""
    w = m["w"]
    prefix = [["encoder.", "decoder."], ["tencoder.", "tdecoder."]][branch][is_decoder]
    index = 3 - level if is_decoder else level
    r = x
    for j, dilation in ((0, 1), (1, 2)):
        base = "%s%d.dconv.layers.%d." % (prefix, index, j)
        y = F.conv1d(r, w[base + "0.weight"], w[base + "0.bias"], padding=dilation, dilation=dilation)
        if j == 1:
            y = y[:, :, :crop]
        y = F.gelu(group_norm1(y, w[base + "1.weight"], w[base + "1.bias"]))
        y = F.conv1d(y, w[base + "3.weight"], w[base + "3.bias"])
        y = group_norm1(y, w[base + "4.weight"], w[base + "4.bias"])
        y = F.glu(y, dim=1)
        y = y * w[base + "6.scale"][None, :, None]
        r = y + r[:, :, :y.shape[2]]
    return r


def freq_dconv(m, y, is_decoder, level):
    """y (C, F, T): every frequency row is its own sequence."""
    rows = y.permute(1, 0, 2)
    return dconv(m, rows, 0, is_decoder, level, rows.shape[2]).permute(1, 0, 2)


def freq_encoder(m, i, x):
    w = m["w"]
    p = "encoder.%d." % i
    extra = pad_for_ceil(x.shape[1], 8, 4, 2)
    xp = F.pad(x[None], (0, 0, 2, 2 + extra))
    y = F.gelu(F.conv2d(xp, w[p + "conv.weight"][..., None], w[p + "conv.bias"], stride=(4, 1)))[0]
    y = freq_dconv(m, y, 0, i)
    y = F.conv2d(y[None], w[p + "rewrite.weight"][..., None], w[p + "rewrite.bias"])
    return F.glu(y, dim=1)[0]


def time_encoder(m, i, x):
    w = m["w"]
    p = "tencoder.%d." % i
    extra = pad_for_ceil(x.shape[2], 8, 4, 2)
    y = F.gelu(F.conv1d(F.pad(x, (2, 2 + extra)), w[p + "conv.weight"], w[p + "conv.bias"], stride=4))
    y = dconv(m, y, 1, 0, i, TIME_LENGTHS[i + 1])
    y = F.conv1d(y, w[p + "rewrite.weight"], w[p + "rewrite.bias"])
    return F.glu(y, dim=1)


def freq_decoder(m, i, x, skip):
    w = m["w"]
    p = "decoder.%d." % i
    y = F.conv2d((x + skip)[None], w[p + "rewrite.weight"], w[p + "rewrite.bias"], padding=1)
    y = F.glu(y, dim=1)[0]
    y = freq_dconv(m, y, 1, 3 - i)
    y = F.conv_transpose2d(y[None], w[p + "conv_tr.weight"], w[p + "conv_tr.bias"], stride=(4, 1))[0]
    if i < 3:
        y = F.gelu(y)
    f = x.shape[1]
    return y[:, 2:2 + 4 * f, :]


def time_decoder(m, i, x, skip):
    w = m["w"]
    p = "tdecoder.%d." % i
    y = F.conv1d(x + skip, w[p + "rewrite.weight"], w[p + "rewrite.bias"], padding=1)
    y = F.glu(y, dim=1)
    y = dconv(m, y, 1, 1, 3 - i, TIME_LENGTHS[4 - i])
    y = F.conv_transpose1d(y, w[p + "conv_tr.weight"], w[p + "conv_tr.bias"], stride=4)
    if i < 3:
        y = F.gelu(y)
    return y[:, :, 2:2 + TIME_LENGTHS[3 - i]]


# Cross-domain transformer.
def table_2d(c, rows, frames):
    """(F * T1, C), position t * F + f, in single precision."""
    f32 = np.float32
    quarter, half = c // 4, c // 2
    a = f32(-9.2103405) / f32(half)
    div = np.exp(np.arange(0, 2 * quarter, 2, dtype=f32) * a).astype(f32)
    t = np.repeat(np.arange(frames, dtype=f32), rows)[:, None]
    f = np.tile(np.arange(rows, dtype=f32), frames)[:, None]
    p = np.zeros((rows * frames, c), dtype=f32)
    p[:, 0:half:2] = np.sin(t * div)
    p[:, 1:half:2] = np.cos(t * div)
    p[:, half::2] = np.sin(f * div)
    p[:, half + 1::2] = np.cos(f * div)
    return torch.from_numpy(p.astype(np.float64)).to(DT)


def table_1d(c, frames):
    f32 = np.float32
    half = c // 2
    e = np.arange(half, dtype=f32) / f32(half - 1)
    omega = np.power(f32(10000.0), e).astype(f32)
    angle = (np.arange(frames, dtype=f32)[:, None] / omega).astype(f32)
    return torch.from_numpy(np.concatenate([np.cos(angle), np.sin(angle)], axis=1).astype(np.float64)).to(DT)


def transformer_layer(m, branch, layer, q, kv=None):
    """q (Lq, C), kv (Lk, C) or None for self-attention; layer is the model-file layer number."""
    w = m["w"]
    p = "crosstransformer.layers%s.%d." % ("_t" if branch else "", layer)
    cross = layer % 2 == 1
    attn_name = "cross_attn" if cross else "self_attn"
    ffn_norm = "norm3" if cross else "norm2"
    c = q.shape[1]
    attention = torch.nn.MultiheadAttention(c, 8, bias=True, batch_first=True, dtype=DT)
    with torch.no_grad():
        attention.in_proj_weight.copy_(w[p + attn_name + ".in_proj_weight"])
        attention.in_proj_bias.copy_(w[p + attn_name + ".in_proj_bias"])
        attention.out_proj.weight.copy_(w[p + attn_name + ".out_proj.weight"])
        attention.out_proj.bias.copy_(w[p + attn_name + ".out_proj.bias"])
        qn = layer_norm(q, w[p + "norm1.weight"], w[p + "norm1.bias"])
        kn = qn if not cross else layer_norm(kv, w[p + "norm2.weight"], w[p + "norm2.bias"])
        a = attention(qn[None], kn[None], kn[None], need_weights=False)[0][0]
        x = q + a * w[p + "gamma_1.scale"]
        n = layer_norm(x, w[p + ffn_norm + ".weight"], w[p + ffn_norm + ".bias"])
        f = F.linear(F.gelu(F.linear(n, w[p + "linear1.weight"], w[p + "linear1.bias"])),
                     w[p + "linear2.weight"], w[p + "linear2.bias"])
        x = x + f * w[p + "gamma_2.scale"]
        return group_norm1(x.t()[None], w[p + "norm_out.weight"], w[p + "norm_out.bias"])[0].t()


def crosstransformer(m, x, xt):
    """x (C, F, T1) -> (C, F * T1) with position t * F + f; xt (1, C, T2) -> (1, C, T2)."""
    w = m["w"]
    c, rows, frames = x.shape
    seq = x.permute(2, 1, 0).reshape(frames * rows, c)
    seq = layer_norm(seq, w["crosstransformer.norm_in.weight"], w["crosstransformer.norm_in.bias"]) + \
        table_2d(c, rows, frames)
    tseq = xt[0].t()
    tseq = layer_norm(tseq, w["crosstransformer.norm_in_t.weight"], w["crosstransformer.norm_in_t.bias"]) + \
        table_1d(c, tseq.shape[0])
    for layer in range(5):
        if layer % 2 == 0:
            seq = transformer_layer(m, 0, layer, seq)
            tseq = transformer_layer(m, 1, layer, tseq)
        else:
            seq, tseq = transformer_layer(m, 0, layer, seq, tseq), transformer_layer(m, 1, layer, tseq, seq)
    return seq.t(), tseq.t()[None]


# One segment.
def normalise(t):
    mean = t.mean()
    sd = t.std(unbiased=True)
    return (t - mean) / (sd + EPS), mean, sd


def positions_to_grid(t, rows):
    """(C, F * T) with position f + F * t -> (C, F, T)."""
    return t.reshape(t.shape[0], -1, rows).permute(0, 2, 1)


def grid_to_positions(t):
    return t.permute(0, 2, 1).reshape(t.shape[0], -1)


class SegmentEnds:
    """The two ends of a segment that both networks share: the reflect-padded STFT input, the
    normalised branch inputs, encoder levels 0 to 3 of both branches with the frequency
    embedding after level 0, and on the way out the sources back to waveforms."""

    def __init__(self, m, mix):
        self.n = n = mix.shape[1]
        frames_kept = math.ceil(n / 1024)
        self.pad_left, pad_right = 1536, frames_kept * 1024 - n + 1536
        padded = np.pad(mix.numpy(), ((0, 0), (self.pad_left, pad_right)), mode="symmetric")
        self.padded_length = padded.shape[1]
        self.window = torch.hann_window(4096, periodic=True, dtype=DT)
        framed = torch.from_numpy(np.pad(padded, ((0, 0), (2048, 2048)), mode="symmetric")).to(DT)
        spec = torch.stft(framed, 4096, hop_length=1024, window=self.window, center=False, normalized=True,
                          onesided=True, return_complex=True)
        z = spec[:, :2048, 2:spec.shape[2] - 2]
        x = torch.stack([z[0].real, z[0].imag, z[1].real, z[1].imag])
        x, self.m_f, self.s_f = normalise(x)
        xt, self.m_t, self.s_t = normalise(mix[None].clone())

        self.freq, self.tim = [], []
        for level in range(4):
            xt = time_encoder(m, level, xt)
            x = freq_encoder(m, level, x)
            if level == 0:
                x = x + 2.0 * m["w"]["freq_emb.embedding.weight"].t()[:, :, None]
            self.freq.append(x)
            self.tim.append(xt)

    def sources(self, x, xt, count):
        """The branch outputs de-normalised, the spectra back to waveforms plus the time branch."""
        v = x * self.s_f + self.m_f
        wt = xt[0] * self.s_t + self.m_t
        out = torch.zeros(count, 2, self.n, dtype=DT)
        for s in range(count):
            spec_s = torch.complex(v[4 * s + torch.tensor([0, 2])], v[4 * s + torch.tensor([1, 3])])
            spec_s = F.pad(spec_s, (2, 2, 0, 1))
            wave = torch.istft(spec_s, 4096, hop_length=1024, window=self.window, center=True, normalized=True,
                               length=self.padded_length)
            out[s] = wave[:, self.pad_left:self.pad_left + self.n] + wt[2 * s:2 * s + 2]
        return out


def segment(m, mix):
    w = m["w"]
    ends = SegmentEnds(m, mix)
    x, xt = ends.freq[3], ends.tim[3]

    rows = x.shape[1]
    if m["four"]:
        up = F.conv1d(grid_to_positions(x)[None], w["channel_upsampler.weight"], w["channel_upsampler.bias"])[0]
        xt = F.conv1d(xt, w["channel_upsampler_t.weight"], w["channel_upsampler_t.bias"])
        x, xt = crosstransformer(m, positions_to_grid(up, rows), xt)
        x = F.conv1d(x[None], w["channel_downsampler.weight"], w["channel_downsampler.bias"])[0]
        xt = F.conv1d(xt, w["channel_downsampler_t.weight"], w["channel_downsampler_t.bias"])
    else:
        x, xt = crosstransformer(m, x, xt)
    x = positions_to_grid(x, rows)

    for i in range(4):
        x = freq_decoder(m, i, x, ends.freq[3 - i])
        xt = time_decoder(m, i, xt, ends.tim[3 - i])
    return ends.sources(x, xt, 4 if m["four"] else 6)


def run(directory):
    global DT
    for line in open(os.path.join(directory, "jobs.txt")):
        parts = line.split()
        if not parts:
            continue
        job, op, model_path = parts[0], parts[1], parts[2]
        params = [int(p) for p in parts[3:]]
        # Whole segments may run in single precision: torch's float64 attention and
        # convolutions take minutes over a segment.
        DT = torch.float32 if op == "segment" and params and params[0] == 32 else torch.float64
        m = load_model(model_path)

        def inp(name):
            return read(os.path.join(directory, "%s_%s.bin" % (job, name))).to(DT)

        outputs = []
        started = time.perf_counter()
        with torch.no_grad():
            if op == "freq_encoder":
                outputs = [freq_encoder(m, params[0], inp("x"))]
            elif op == "time_encoder":
                outputs = [time_encoder(m, params[0], inp("x"))]
            elif op == "freq_decoder":
                outputs = [freq_decoder(m, params[0], inp("x"), inp("skip"))]
            elif op == "time_decoder":
                outputs = [time_decoder(m, params[0], inp("x"), inp("skip"))]
            elif op == "dconv":
                outputs = [dconv(m, inp("x"), *params)]
            elif op == "self_layer":
                q = inp("q")
                outputs = [transformer_layer(m, params[0], 2 * params[1], q[0])[None]]
            elif op == "cross_layer":
                q, kv = inp("q"), inp("kv")
                outputs = [transformer_layer(m, params[0], 2 * params[1] + 1, q[0], kv[0])[None]]
            elif op == "crosstransformer":
                x, xt = crosstransformer(m, inp("x"), inp("xt"))
                outputs = [x[None], xt]
            elif op == "segment":
                outputs = [segment(m, inp("mix"))]
                print("reference segment (%s sources): %.1f s" % (4 if m["four"] else 6,
                                                                 time.perf_counter() - started))
            else:
                raise SystemExit("unknown op " + op)
        for k, t in enumerate(outputs):
            write(os.path.join(directory, "%s_out%d.bin" % (job, k)), t)


if __name__ == "__main__":
    run(sys.argv[1])
