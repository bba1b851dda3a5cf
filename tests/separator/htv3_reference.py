#!/usr/bin/python3
"""Independent reference of the hybrid v3 network (drum separation) in PyTorch (float64).

Usage: htv3_reference.py DIR. DIR/jobs.txt holds one job a line: "<id> <op> <model file> <params...>",
inputs DIR/<id>_<name>.bin, results DIR/<id>_out<k>.bin, in the file format of ht_reference.py.

Ops: lstm e j (input m, T x H) | attention e j (input x) | pooled_norm groups gelu swap (inputs x,
weight, bias) | dconv branch level crop (input x) | deep_dconv e crop (input x) |
freq_encoder i | time_encoder i | time_encoder_4 | freq_encoder_4 (inputs x, xt) | shared_encoder_5 |
shared_decoder_0 (outputs y, before) | freq_decoder_1 (inputs x, skip; outputs y, before) |
time_decoder_0 length | common_decoder branch k size (inputs x, skip) | segment [32] (input mix).

Levels 0 to 3 are the hybrid transformer reference's own (their weights carry the v3 widths). The
LSTM is torch.nn.LSTM with the file's weights; the local attention is written from its
definition with einsum over whole score tensors; the normalisations divide by n - 1.
"""
import math
import os
import sys
import time

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ht_reference as ht  # noqa: E402

EPS = 1e-5


def dt():
    return ht.DT


def pooled_norm(x, weight, bias, groups=4):
    """x (B, C, L): one mean and variance per channel group over all B, L."""
    b, c, length = x.shape
    cg = c // groups
    y = torch.empty_like(x)
    for g in range(groups):
        blk = x[:, g * cg:(g + 1) * cg, :]
        y[:, g * cg:(g + 1) * cg, :] = (blk - blk.mean()) / torch.sqrt(blk.var(unbiased=True) + EPS)
    return y * weight[None, :, None] + bias[None, :, None]


def pooled_norm_2(x, weight, bias):
    """x channel-first (C, F, T)."""
    return pooled_norm(x.permute(1, 0, 2), weight, bias).permute(1, 0, 2)


def plain_dconv(m, x, branch, level, crop):
    w = m["w"]
    r = x
    for j, dilation in ((0, 1), (1, 2)):
        base = "%s%d.dconv.layers.%d." % (["encoder.", "tencoder."][branch], level, j)
        # The dilated layer delivers L + 2 steps (its length ignores the dilation), the last
        # two reading past the padding; torch's formula gives L, so two more zeros go on the right.
        extra = 2 if dilation == 2 else 0
        y = F.conv1d(F.pad(r, (dilation, dilation + extra)), w[base + "0.weight"], w[base + "0.bias"],
                     dilation=dilation)
        if j == 1:
            y = y[:, :, :crop]
        y = F.gelu(ht.group_norm1(y, w[base + "1.weight"], w[base + "1.bias"]))
        y = F.conv1d(y, w[base + "3.weight"], w[base + "3.bias"])
        y = ht.group_norm1(y, w[base + "4.weight"], w[base + "4.bias"])
        y = F.glu(y, dim=1) * w[base + "6.scale"][None, :, None]
        if r.shape[2] < y.shape[2]:
            r = F.pad(r, (0, y.shape[2] - r.shape[2]))
        r = y + r[:, :, :y.shape[2]]
    return r


def lstm(m, e, j, seq):
    """seq (T, H) -> (T, 2H), two layers, bidirectional, zero initial states."""
    h = seq.shape[1]
    net = torch.nn.LSTM(h, h, num_layers=2, bidirectional=True).to(dt())
    base = "encoder.%d.dconv.layers.%d.3.lstm." % (4 + e, j)
    with torch.no_grad():
        for name, p in net.named_parameters():
            p.copy_(m["w"][base + name].to(dt()))
    out, _ = net(seq[:, None, :])
    return out[:, 0, :]


def local_attention(m, base, x):
    """x (B, C, T) -> x + proj(attention(x))."""
    w = m["w"]
    b, c, t = x.shape
    d = c // 4
    q = F.conv1d(x, w[base + "query.weight"], w[base + "query.bias"]).view(b, 4, d, t)
    k = F.conv1d(x, w[base + "key.weight"], w[base + "key.bias"]).view(b, 4, d, t)
    v = F.conv1d(x, w[base + "content.weight"], w[base + "content.bias"]).view(b, 4, d, t)
    z = 0.5 * torch.sigmoid(F.conv1d(x, w[base + "query_decay.weight"], w[base + "query_decay.bias"]))
    pos = torch.arange(t, dtype=dt())
    dist = (pos[:, None] - pos[None, :]).abs()                       # [t, s]
    rates = torch.arange(1, 5, dtype=dt())
    kernel = -rates[:, None, None] * dist[None] / 2                  # [f, t, s]
    score = torch.einsum("bhct,bhcs->bhts", k, q) / math.sqrt(d)
    score = score + torch.einsum("fts,bhfs->bhts", kernel, z.view(b, 4, 4, t))
    eye = torch.eye(t, dtype=torch.bool)
    score = score.masked_fill(eye, -100.0)
    weights = torch.softmax(score, dim=2)
    out = torch.einsum("bhts,bhct->bhcs", weights, v).reshape(b, c, t)
    return x + F.conv1d(out, w[base + "proj.weight"], w[base + "proj.bias"])


def deep_dconv(m, x, e, crop):
    w = m["w"]
    r = x
    for j, dilation in ((0, 1), (1, 2)):
        base = "encoder.%d.dconv.layers.%d." % (4 + e, j)
        y = F.conv1d(r, w[base + "0.weight"], w[base + "0.bias"], padding=dilation, dilation=dilation)
        if j == 1:
            y = y[:, :, :crop]
        y = F.gelu(ht.group_norm1(y, w[base + "1.weight"], w[base + "1.bias"]))
        seq = y[0].t()
        o = F.linear(lstm(m, e, j, seq), w[base + "3.linear.weight"], w[base + "3.linear.bias"]) + seq
        y = local_attention(m, base + "4.", o.t()[None])
        y = F.conv1d(y, w[base + "5.weight"], w[base + "5.bias"])
        y = ht.group_norm1(y, w[base + "6.weight"], w[base + "6.bias"])
        y = F.glu(y, dim=1) * w[base + "8.scale"][None, :, None]
        r = y + r[:, :, :y.shape[2]]
    return r


def time_encoder_4(m, x):
    w = m["w"]
    return F.conv1d(x, w["tencoder.4.conv.weight"], w["tencoder.4.conv.bias"], stride=4, padding=2)


def freq_encoder_4(m, x, xt):
    w = m["w"]
    y = F.conv2d(x[None], w["encoder.4.conv.weight"], w["encoder.4.conv.bias"], stride=(4, 1))[0]
    z = y.permute(1, 0, 2) + xt
    z = F.gelu(pooled_norm(z, w["encoder.4.norm1.weight"], w["encoder.4.norm1.bias"]))
    z = deep_dconv(m, z, 0, z.shape[2])
    z = F.conv1d(z, w["encoder.4.rewrite.weight"], w["encoder.4.rewrite.bias"])
    z = pooled_norm(z, w["encoder.4.norm2.weight"], w["encoder.4.norm2.bias"])
    return F.glu(z.permute(1, 0, 2), dim=0)


def shared_encoder_5(m, x):
    w = m["w"]
    z = F.conv1d(x.permute(1, 0, 2), w["encoder.5.conv.weight"], w["encoder.5.conv.bias"], stride=2, padding=1)
    z = F.gelu(pooled_norm(z, w["encoder.5.norm1.weight"], w["encoder.5.norm1.bias"]))
    z = deep_dconv(m, z, 1, z.shape[2])
    z = F.conv1d(z, w["encoder.5.rewrite.weight"], w["encoder.5.rewrite.bias"])
    z = pooled_norm(z, w["encoder.5.norm2.weight"], w["encoder.5.norm2.bias"])
    return F.glu(z, dim=1)


def shared_decoder_0(m, x):
    w = m["w"]
    y = F.conv1d(x, w["decoder.0.rewrite.weight"], w["decoder.0.rewrite.bias"], padding=1)
    before = F.glu(pooled_norm(y, w["decoder.0.norm1.weight"], w["decoder.0.norm1.bias"]), dim=1)
    y = F.conv_transpose1d(before, w["decoder.0.conv_tr.weight"], w["decoder.0.conv_tr.bias"], stride=2)
    y = F.gelu(pooled_norm(y, w["decoder.0.norm2.weight"], w["decoder.0.norm2.bias"]))
    return y[:, :, 1:y.shape[2] - 1], before


def freq_decoder_1(m, x, skip):
    w = m["w"]
    y = x.permute(1, 0, 2) + skip
    y = F.conv2d(y[None], w["decoder.1.rewrite.weight"], w["decoder.1.rewrite.bias"], padding=1)[0]
    before = F.glu(pooled_norm_2(y, w["decoder.1.norm1.weight"], w["decoder.1.norm1.bias"]), dim=0)
    y = F.conv_transpose2d(before[None], w["decoder.1.conv_tr.weight"], w["decoder.1.conv_tr.bias"],
                           stride=(4, 1))[0]
    return F.gelu(pooled_norm_2(y, w["decoder.1.norm2.weight"], w["decoder.1.norm2.bias"])), before


def time_decoder_0(m, x, length):
    w = m["w"]
    y = F.conv_transpose1d(x.permute(1, 0, 2), w["tdecoder.0.conv_tr.weight"], w["tdecoder.0.conv_tr.bias"],
                           stride=4)
    y = F.gelu(pooled_norm(y, w["tdecoder.0.norm2.weight"], w["tdecoder.0.norm2.bias"]))
    return y[:, :, 2:2 + length]


def common_decoder(m, branch, k, x, skip, size):
    w = m["w"]
    if branch == 0:
        p = "decoder.%d." % (2 + k)
        y = F.conv2d((x + skip)[None], w[p + "rewrite.weight"], w[p + "rewrite.bias"], padding=1)
        y = F.glu(y, dim=1)
        y = F.conv_transpose2d(y, w[p + "conv_tr.weight"], w[p + "conv_tr.bias"], stride=(4, 1))[0]
        if k < 3:
            y = F.gelu(y)
        return y[:, 2:2 + size, :]
    p = "tdecoder.%d." % (1 + k)
    y = F.glu(F.conv1d(x + skip, w[p + "rewrite.weight"], w[p + "rewrite.bias"], padding=1), dim=1)
    y = F.conv_transpose1d(y, w[p + "conv_tr.weight"], w[p + "conv_tr.bias"], stride=4)
    if k < 3:
        y = F.gelu(y)
    return y[:, :, 2:2 + size]


def segment(m, mix):
    ends = ht.SegmentEnds(m, mix)
    x, xt = ends.freq[3], ends.tim[3]
    xt4 = time_encoder_4(m, xt)
    x4 = freq_encoder_4(m, x, xt4)
    shared = shared_encoder_5(m, x4)
    y, _ = shared_decoder_0(m, shared)
    x, before = freq_decoder_1(m, y, x4)
    xt = time_decoder_0(m, before, ends.tim[3].shape[2])
    for k in range(4):
        x = common_decoder(m, 0, k, x, ends.freq[3 - k], 2048 if k == 3 else ends.freq[2 - k].shape[1])
        xt = common_decoder(m, 1, k, xt, ends.tim[3 - k], ends.n if k == 3 else ends.tim[2 - k].shape[2])
    return ends.sources(x, xt, 4)


def run(directory):
    for line in open(os.path.join(directory, "jobs.txt")):
        parts = line.split()
        if not parts:
            continue
        job, op, model_path = parts[0], parts[1], parts[2]
        p = [int(v) for v in parts[3:]]
        ht.DT = torch.float32 if op == "segment" and p and p[0] == 32 else torch.float64
        m = ht.load_model(model_path)

        def inp(name):
            return ht.read(os.path.join(directory, "%s_%s.bin" % (job, name))).to(dt())

        started = time.perf_counter()
        with torch.no_grad():
            if op == "lstm":
                outputs = [lstm(m, p[0], p[1], inp("m"))]
            elif op == "attention":
                outputs = [local_attention(m, "encoder.%d.dconv.layers.%d.4." % (4 + p[0], p[1]), inp("x"))]
            elif op == "pooled_norm":
                x, weight, bias = inp("x"), inp("weight"), inp("bias")
                norm = pooled_norm_2 if p[2] else (lambda a, b, c: pooled_norm(a, b, c, p[0]))
                y = norm(x, weight, bias)
                outputs = [F.gelu(y) if p[1] else y]
            elif op == "dconv":
                outputs = [plain_dconv(m, inp("x"), *p)]
            elif op == "deep_dconv":
                outputs = [deep_dconv(m, inp("x"), *p)]
            elif op == "freq_encoder":
                outputs = [ht.freq_encoder(m, p[0], inp("x"))]
            elif op == "time_encoder":
                outputs = [ht.time_encoder(m, p[0], inp("x"))]
            elif op == "time_encoder_4":
                outputs = [time_encoder_4(m, inp("x"))]
            elif op == "freq_encoder_4":
                outputs = [freq_encoder_4(m, inp("x"), inp("xt"))]
            elif op == "shared_encoder_5":
                outputs = [shared_encoder_5(m, inp("x"))]
            elif op == "shared_decoder_0":
                outputs = list(shared_decoder_0(m, inp("x")))
            elif op == "freq_decoder_1":
                outputs = list(freq_decoder_1(m, inp("x"), inp("skip")))
            elif op == "time_decoder_0":
                outputs = [time_decoder_0(m, inp("x"), p[0])]
            elif op == "common_decoder":
                outputs = [common_decoder(m, p[0], p[1], inp("x"), inp("skip"), p[2])]
            elif op == "segment":
                outputs = [segment(m, inp("mix"))]
                print("reference v3 segment: %.1f s" % (time.perf_counter() - started))
            else:
                raise SystemExit("unknown op " + op)
        for k, t in enumerate(outputs):
            ht.write(os.path.join(directory, "%s_out%d.bin" % (job, k)), t)


if __name__ == "__main__":
    run(sys.argv[1])
