#!/usr/bin/python3
"""Independent float64 reference for the match mathematics, written with numpy from the
formulas alone. Reads one JSON request on standard input and writes one JSON answer.

Requests (field "op"):
  solve      {"targets": [[16 floats], ...]}            -> {"gains": [...], "reached": [...]}
  roundtrip  {"count": n, "seed": s, "limit": dB}       -> {"gains": [...], "targets": [...]}
  targets    {"cases": [{ref, learned, refMix|null, smoothing, fromHz, toHz}, ...]}
                                                        -> {"targets": [[16] or null, ...]}
  smoothfine {"cases": [{"gains": [16], "smoothing": s}, ...]}  -> {"curves": [[224], ...]}
  nested     {"bus": group, "nested": [group + {"included": bool}, ...],
              "refStem": {"ltas", "lufs"}, "refNested": [{"ltas", "lufs"}, ...]}
             with group = {"spectrum": [28], "soloLufs", "eq": [16], "gain"}
                                                        -> {"predicted": [28], "lufs", "refLtas": [28], "refLufs"}
  detailfine {"cases": [{"ref": [224], "learned": [224], "smoothing": s, "bus": bool,
              "fromHz": f, "toHz": t}, ...]}            -> {"curves": [[224], ...]}
             (or "refLtas"/"learnedLtas" with 28 values, spread over the fine grid)
"""
import json
import sys

import numpy as np
from scipy.optimize import lsq_linear

F32 = np.float32
Q = F32(1.4)
CENTRES = np.array([F32(40) * F32(400) ** (F32(k) / F32(15)) for k in range(16)], dtype=F32)
LTAS_CENTRES = np.array([F32(20) * F32(1000) ** ((F32(i) + F32(0.5)) / F32(28)) for i in range(28)], dtype=F32)
FINE_STEP = 0.0444901


def band_db(f, fc, gain_db):
    """Analog peaking band; the frequency ratio is formed in single precision."""
    w = np.float64(F32(f) / F32(fc))
    a = 10.0 ** (np.float64(gain_db) / 40.0)
    q = np.float64(Q)
    d = (1.0 - w * w) ** 2
    return 20.0 * np.log10(np.sqrt(d + (w * a / q) ** 2) / np.sqrt(d + (w / (a * q)) ** 2))


def summed_db(gains, f):
    return sum(band_db(f, CENTRES[k], g) for k, g in enumerate(gains) if abs(g) > 0.001)


UNIT = np.array([[np.float64(F32(band_db(CENTRES[i], CENTRES[k], 1.0))) for k in range(16)] for i in range(16)])


def clamp_gains(x):
    return np.clip(x.astype(F32), F32(-30), F32(30))


def solve(targets):
    t = np.asarray(targets, dtype=F32)
    x = np.linalg.solve(UNIT, t.astype(np.float64))
    g = clamp_gains(x)
    for _ in range(2):
        reached = np.array([F32(summed_db(g, CENTRES[j])) for j in range(16)], dtype=F32)
        x = x + np.linalg.solve(UNIT, (t - reached).astype(np.float64))
        g = clamp_gains(x)
    return g


def range_weight(c, lo, hi):
    w = 1.0
    if lo > 0:
        w = 0.0 if c <= lo else min(max(np.log(c / lo) / 0.3435897, 0.0), 1.0)
    if hi < 1e8:
        w *= 0.0 if c >= hi else min(max(np.log(hi / c) / 0.3435897, 0.0), 1.0)
    return w


def eq_targets(case):
    ref = np.asarray(case["ref"], dtype=np.float64)
    learned = np.asarray(case["learned"], dtype=np.float64)
    mix = case.get("refMix")
    c = LTAS_CENTRES.astype(np.float64)
    ref_ok = (ref > max(-200.0, ref.max()) - 50) & (ref > -65) & (c >= 25)
    if mix is not None:
        ref_ok &= ref > np.asarray(mix) - 24
    learned_ok = (learned > max(-200.0, learned.max()) - 50) & (learned > -65) & (c >= 25)
    both = ref_ok & learned_ok
    if both.sum() < 4:
        return None
    diff = (ref - ref[both].mean()) - (learned - learned[both].mean())
    d = np.where(both, diff, np.where(learned_ok & (ref > -65), np.minimum(diff, 0.0), 0.0))
    d = d * np.array([range_weight(ci, case["fromHz"], case["toHz"]) for ci in c])
    s_in = case["smoothing"]
    width = 1.0 if s_in < 0 else 1.0 + 3.0 * min(1.0, s_in)
    n = int(width)
    frac = width - n
    offsets = np.arange(-n - 1, n + 2)
    weights = np.where(np.abs(offsets) <= n, 1.0, frac)
    s = np.zeros(28)
    for j in range(28):
        idx = j + offsets
        keep = (idx >= 0) & (idx < 28) & (weights > 0)
        s[j] = np.sum(weights[keep] * d[idx[keep]]) / np.sum(weights[keep]) if keep.any() else 0.0
    x = np.log(CENTRES.astype(np.float64) / 20.0) * 28.0 / np.log(1000.0) - 0.5
    i0 = np.clip(np.floor(x).astype(int), 0, 27)
    t = np.clip(x - i0, 0.0, 1.0)
    targets = (1 - t) * s[i0] + t * s[np.minimum(i0, 26) + 1]
    return np.clip(targets, -30, 30).tolist()


def fine_hz(x):
    return 20.0 * 1000.0 ** ((np.asarray(x, dtype=np.float64) + 0.5) / 224.0)


def smooth_fine(gains, smoothing):
    sigma = min(max((smoothing - 0.5) * 2.0, 0.0), 1.0) * 0.5
    n = int(np.ceil(3 * sigma / FINE_STEP))
    e = np.array([summed_db(gains, f) for f in fine_hz(np.arange(-n, 224 + n))])
    d = np.arange(-n, n + 1)
    w = np.exp(-0.5 * (d * FINE_STEP / sigma) ** 2)
    smoothed = np.convolve(e, w[::-1] / w.sum(), mode="valid")
    return (smoothed - e[n:n + 224]).tolist()


def ltas_on_fine_grid(ltas):
    ltas = np.asarray(ltas, dtype=np.float64)
    x = (np.arange(224) + 0.5) * 0.125 - 0.5
    i0 = np.clip(np.floor(x).astype(int), 0, 27)
    t = np.clip(x - i0, 0.0, 1.0)
    return (1 - t) * ltas[i0] + t * ltas[np.minimum(i0, 26) + 1]


def detail_fine(req):
    if "refLtas" in req:
        r = ltas_on_fine_grid(req["refLtas"])
        l = ltas_on_fine_grid(req["learnedLtas"])
    else:
        r = np.asarray(req["ref"], dtype=np.float64)
        l = np.asarray(req["learned"], dtype=np.float64)
    f = fine_hz(np.arange(224))
    ok = (f >= 25) & (r > -70) & (r > max(-200.0, r.max()) - 80) & (l > -70) & (l > max(-200.0, l.max()) - 80)
    curve = np.zeros(224)
    if ok.sum() < 32:
        return curve.tolist()
    diff = np.where(ok, r - l, 0.0)
    use = ok.astype(np.float64)
    s = req["smoothing"]
    floor = float(F32(0.02) * F32(30.0) ** F32(2 * s))
    if req["bus"]:
        floor = max(floor, 0.08)
    idx = np.arange(224)

    def window(j, sig):
        half = max(1, int(np.ceil(3 * sig / FINE_STEP)))
        k = idx[max(0, j - half):min(j + half, 223) + 1]
        return k, np.exp(-0.5 * ((k - j) * FINE_STEP / sig) ** 2)

    def mean(j, sig):
        k, w = window(j, sig)
        ww = w * use[k]
        return np.sum(ww * diff[k]) / ww.sum() if ww.sum() > 1e-6 else 0.0

    for j in range(224):
        res = max(np.log2(1 + 3 / f[j]), 0.12)
        k, w = window(j, res)
        cov = np.sum(w * use[k]) / w.sum()
        c = min(max(2 * (cov - 0.5), 0.0), 1.0) * range_weight(f[j], req["fromHz"], req["toHz"])
        if c > 0:
            curve[j] = min(max(c * (mean(j, max(res, floor)) - mean(j, max(res, 0.6))), -24), 24)
    return curve.tolist()


def k_weight(f):
    f2 = np.float64(f) ** 2
    return (f2 / (f2 + 1444.0)) ** 2 * 10.0 ** (0.4 * f2 / (f2 + 2825761.0))


def nested_bus(req):
    """A bus predicted from its own pass plus its nested groups after their corrections."""
    c = LTAS_CENTRES
    kw = np.array([k_weight(f) for f in c])

    width = np.diff(20.0 * 1000.0 ** (np.arange(29) / 28.0))  # band power = mean bin power x width

    def raw(group):
        s = np.asarray(group["spectrum"], dtype=np.float64)
        return np.where(s <= -79, 0.0, 10.0 ** (s / 10.0)), s

    def scale(group):
        p, _ = raw(group)
        total = np.sum(kw * p * width)
        return 10.0 ** (group["soloLufs"] / 10.0) / total if total != 0 else 0.0

    def powers(group):
        return raw(group)[0] * width * scale(group)

    acc = powers(req["bus"])
    bus_scale = scale(req["bus"])
    delta = np.zeros(28)
    # pieces that sounded in the bus's pass are rescaled to the bus where they add up to
    # more than half of it (and never exceed it)
    # each of them first scaled by how much of the bus's time it fills: the factors (1/16
    # to 1) that best make the pieces add up to the bus, in relative error, over the bands
    # where they make up more than half of it
    included = [x for x in req["nested"] if x["included"]]
    inc = sum((powers(x) for x in included), np.zeros(28))
    fill = {}
    fitted = (acc > 0) & (inc > 0.5 * acc)
    if included and fitted.any():
        a = np.array([powers(x)[fitted] / acc[fitted] for x in included]).T
        used = np.any(a > 0, axis=0)
        f = np.ones(len(included))
        if used.any():
            f[used] = lsq_linear(a[:, used], np.ones(a.shape[0]), bounds=(1.0 / 16.0, 1.0),
                                 tol=1e-12).x
        fill = {id(x): v for x, v in zip(included, f)}
    inc = sum((powers(x) * fill.get(id(x), 1.0) for x in included), np.zeros(28))
    share = np.where((inc > 0) & (inc > 0.5 * acc), acc / np.where(inc > 0, inc, 1.0), 1.0)
    for x in req["nested"]:
        px = powers(x) * (share * fill.get(id(x), 1.0) if x["included"] else 1.0)
        if not x["included"]:
            acc = acc + px
        resp = np.array([summed_db(x["eq"], f) for f in c])
        p, s = raw(x)
        keep = s > -79
        # weighted by band power, as the receivers weigh the EQ's loudness they take back
        den = np.sum(kw[keep] * p[keep] * width[keep])
        eq_loud = 0.0 if den == 0 else np.clip(
            10 * np.log10(np.sum(10 ** (resp[keep] / 10) * kw[keep] * p[keep] * width[keep]) / den), -12, 12)
        delta += px * (10.0 ** ((resp - eq_loud + x["gain"]) / 10.0) - 1.0)
    predicted = np.maximum(0.001 * acc, acc + delta)
    mean = predicted / width / (bus_scale if bus_scale > 0 else 1.0)  # on the bus's own scale
    level = np.where(mean <= 1e-12, -80.0, np.maximum(-80.0, 10 * np.log10(np.maximum(mean, 1e-300))))
    total = np.sum(kw * predicted)  # the bus's loudness, weighted as the powers were scaled
    ref_ltas = 10.0 ** (np.asarray(req["refStem"]["ltas"], dtype=np.float64) / 10.0)
    ref_lufs = req["refStem"]["lufs"]
    for stem in req["refNested"]:
        ref_ltas = ref_ltas + 10.0 ** (np.asarray(stem["ltas"]) / 10.0)
        if stem["lufs"] > -60:
            ref_lufs = 10 * np.log10(10 ** (ref_lufs / 10) + 10 ** (stem["lufs"] / 10))
    return {"predicted": level.tolist(), "lufs": 10 * np.log10(total) if total > 0 else -70.0,
            "refLtas": (10 * np.log10(ref_ltas)).tolist(), "refLufs": ref_lufs}


def main():
    req = json.load(sys.stdin)
    op = req["op"]
    if op == "solve":
        gains = [solve(t) for t in req["targets"]]
        reached = [[summed_db(g, CENTRES[j]) for j in range(16)] for g in gains]
        out = {"gains": [g.tolist() for g in gains], "reached": reached}
    elif op == "roundtrip":
        rng = np.random.default_rng(req["seed"])
        gains = rng.uniform(-req["limit"], req["limit"], size=(req["count"], 16))
        targets = [[summed_db(g, CENTRES[j]) for j in range(16)] for g in gains]
        out = {"gains": gains.tolist(), "targets": targets}
    elif op == "targets":
        out = {"targets": [eq_targets(c) for c in req["cases"]]}
    elif op == "smoothfine":
        out = {"curves": [smooth_fine(c["gains"], c["smoothing"]) for c in req["cases"]]}
    elif op == "nested":
        out = nested_bus(req)
    elif op == "detailfine":
        out = {"curves": [detail_fine(c) for c in req["cases"]]}
    else:
        raise SystemExit("unknown op " + op)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
