#!/usr/bin/python3
"""Independent float64 oracles for the receiver's match engine.

Usage: match_engine_oracle.py CHECK DIR
DIR holds params.json and raw little-endian float32 arrays written by the C++ test.
Prints what it compared; exits 1 with the reason when a check fails.
"""
import json
import math
import os
import sys

import numpy as np
from scipy import signal


def load(d, name):
    return np.fromfile(os.path.join(d, name), dtype="<f4").astype(np.float64)


def fail(msg):
    print("FAIL: " + msg)
    sys.exit(1)


def impulse(n):
    x = np.zeros(n)
    x[0] = 1.0
    return x


def rbj_peaking(f, gain_db, q, fs):
    a = 10.0 ** (gain_db / 40.0)
    w = 2.0 * math.pi * f / fs
    alpha = math.sin(w) / (2.0 * q)
    b = np.array([1 + alpha * a, -2 * math.cos(w), 1 - alpha * a])
    den = np.array([1 + alpha / a, -2 * math.cos(w), 1 - alpha / a])
    return np.concatenate([b / den[0], den / den[0]])


def compare_ir(got, want, tol, what):
    err = np.max(np.abs(got - want))
    print(f"{what}: max |error| {err:.3g} (tolerance {tol})")
    if not err <= tol:
        fail(f"{what} differs by {err}")


def compare_response(got, sos, fs, fmin, fmax, tol_db, what):
    n = len(got)
    freqs = np.fft.rfftfreq(n, 1.0 / fs)
    mask = (freqs >= fmin) & (freqs <= fmax)
    got_db = 20 * np.log10(np.abs(np.fft.rfft(got))[mask])
    _, h = signal.sosfreqz(sos, worN=freqs[mask], fs=fs)
    want_db = 20 * np.log10(np.abs(h))
    err = np.max(np.abs(got_db - want_db))
    print(f"{what}: max magnitude error {err:.4g} dB (tolerance {tol_db})")
    if not err <= tol_db:
        fail(f"{what} magnitude differs by {err} dB")


def check_eq(d, p):
    fs = p["rate"]
    ir = load(d, "ir.f32")
    sos = []
    for k, g in enumerate(p["designedDb"]):
        if abs(g) < 0.05:
            continue
        f = float(np.float32(40.0) * np.float32(400.0) ** np.float32(k / 15.0))
        sos.append(rbj_peaking(f, g, 1.4, fs))
    sos = np.array(sos)
    want = signal.sosfilt(sos, impulse(len(ir)))
    compare_ir(ir, want, 2e-6, "EQ impulse response")
    compare_response(ir, sos, fs, 20.0, 20000.0, 0.01, "EQ response")


def check_butter(d, p):
    fs = p["rate"]
    ir = load(d, "ir.f32")
    sos = np.vstack([signal.butter(2, p["highPassHz"], "highpass", fs=fs, output="sos"),
                     signal.butter(2, p["lowPassHz"], "lowpass", fs=fs, output="sos")])
    want = signal.sosfilt(sos, impulse(len(ir)))
    compare_ir(ir, want, 2e-6, "high/low-pass impulse response")
    compare_response(ir, sos, fs, 30.0, 20000.0, 0.01, "high/low-pass response")


def linkwitz_riley(fc, btype, fs):
    # Fourth-order Linkwitz-Riley: a second-order Butterworth applied twice.
    s = signal.butter(2, fc, btype, fs=fs, output="sos")
    return np.vstack([s, s])


def check_split(d, p):
    fs = p["rate"]
    left = load(d, "left.f32")
    right = load(d, "right.f32")
    x = impulse(len(left))
    ap3000 = (signal.sosfilt(linkwitz_riley(3000, "lowpass", fs), x)
              + signal.sosfilt(linkwitz_riley(3000, "highpass", fs), x))
    # all-pass at 200 Hz after the all-pass at 3 kHz
    want = (signal.sosfilt(linkwitz_riley(200, "lowpass", fs), ap3000)
            + signal.sosfilt(linkwitz_riley(200, "highpass", fs), ap3000))
    compare_ir(left, want, 2e-5, "band split sum, left")
    compare_ir(right, want, 2e-5, "band split sum, right")
    mag = np.abs(np.fft.rfft(left))
    print(f"band split magnitude within {np.max(np.abs(20 * np.log10(mag))):.3g} dB of flat")


class JuceRandom:
    """JUCE's documented generator: 48-bit LCG, nextInt = seed >> 16."""

    def __init__(self, seed):
        self.seed = seed & 0xFFFFFFFFFFFFFFFF

    def next_int(self):
        self.seed = (self.seed * 0x5DEECE66D + 11) & 0xFFFFFFFFFFFF
        v = (self.seed >> 16) & 0xFFFFFFFF
        return v - (1 << 32) if v >= (1 << 31) else v

    def next_double(self):
        return (self.next_int() & 0xFFFFFFFF) / 4294967296.0

    def next_bool(self):
        return (self.next_int() & 0x40000000) != 0


def round_half_away(x):
    return int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)


def velvet(fs, taps, seed, t0, span, decay):
    rng = JuceRandom(seed)
    offsets, gains = [], []
    for i in range(taps):
        u = rng.next_double()
        sign = 1.0 if rng.next_bool() else -1.0
        t = max(t0 + (i + u) * span / taps, 0.0004)
        offsets.append(max(round_half_away(fs * t), 1))
        gains.append(math.exp(-t / decay) * sign)
    g = np.array(gains)
    energy = np.sum(g * g)
    if energy > 0:
        g = g / math.sqrt(energy)
    return offsets, g


FIXED_TABLES = {0: (24, 1101, 0.0, 0.010, 0.003), 1: (48, 2202, 0.0, 0.030, 0.010),
                2: (64, 3303, 0.008, 0.062, 0.025)}


def expected_table(fs, spec):
    if spec.startswith("auto:"):
        _, tech, ms = spec.split(":")
        tech, ms = int(tech), float(ms)
        dd = min(max(ms, 0.5), 60.0) / 1000.0
        if tech == 1:
            return [max(round_half_away(dd * fs), 1)], np.array([1.0])
        if tech in (2, 3):
            return velvet(fs, 24 if tech == 2 else 64, 4404, 0.0, min(max(3 * dd, 0.01), 0.09), dd)
        return [], np.array([])
    return velvet(fs, *FIXED_TABLES[int(spec)])


def check_velvet(d, p):
    for t in p["tables"]:
        offsets, gains = expected_table(t["rate"], t["table"])
        what = f"table {t['table']} at {t['rate']} Hz"
        if t["offsets"] != offsets:
            fail(f"{what}: offsets {t['offsets']} != {offsets}")
        err = np.max(np.abs(np.array(t["gains"]) - gains)) if len(gains) else 0.0
        if not err <= 1e-6:
            fail(f"{what}: gains differ by {err}")
        print(f"{what}: {len(offsets)} taps, offsets exact, gains within {err:.2g}")


def target_log_magnitude_db(curve, freqs):
    # The fine curve interpolated in band index, faded to 0 within half an octave outside.
    x = np.log(np.maximum(freqs, 1e-9) / 20.0) * 224.0 / math.log(1000.0) - 0.5
    t = np.clip(x, 0, 223)
    i = np.minimum(t.astype(int), 222)
    v = (1 - (t - i)) * curve[i] + (t - i) * curve[i + 1]
    fade = np.clip(1 - 2 * np.abs(x - t) * math.log2(1000.0) / 224.0, 0, 1)
    out = fade * v
    out[freqs <= 1.0] = 0.0
    return out


def check_detail(d, p):
    fs = p["rate"]
    curve = load(d, "curve.f32")
    ir = load(d, "ir.f32")
    n = len(ir)
    pad = 4 * n
    freqs = np.fft.rfftfreq(pad, 1.0 / fs)
    got_db = 20 * np.log10(np.abs(np.fft.rfft(ir, pad)))
    want_db = target_log_magnitude_db(curve, freqs)
    mask = (freqs >= 10.0) & (freqs <= 0.49 * fs)
    err = np.max(np.abs(got_db - want_db)[mask])
    print(f"detail filter magnitude: max error {err:.4f} dB from 10 Hz to {0.49 * fs:.0f} Hz")
    if not err <= 0.1:
        fail(f"detail filter magnitude off by {err} dB")

    # Minimum phase: the homomorphic minimum-phase filter of the same magnitude, in float64.
    log_mag = target_log_magnitude_db(curve, np.fft.fftfreq(pad, 1.0 / fs).__abs__()) * math.log(10) / 20
    cep = np.fft.ifft(log_mag).real
    fold = np.zeros(pad)
    fold[0] = cep[0]
    fold[1:pad // 2] = 2 * cep[1:pad // 2]
    fold[pad // 2] = cep[pad // 2]
    minphase = np.fft.ifft(np.exp(np.fft.fft(fold))).real[:n]
    err_t = np.max(np.abs(ir[: n - n // 8] - minphase[: n - n // 8])) / np.max(np.abs(minphase))
    print(f"detail filter against float64 minimum phase: max relative error {err_t:.3g}")
    if not err_t <= 1e-3:
        fail(f"detail filter is not the minimum-phase filter (error {err_t})")
    energy = np.cumsum(ir * ir)
    early = energy[n // 64] / energy[-1]
    print(f"energy in the first {n // 64} samples: {early:.6f}")
    if not early >= 0.99:
        fail("energy is not concentrated at the start")


def check_loudness(d, p):
    eq = load(d, "eq.f32")
    ltas = load(d, "ltas.f32")
    fine = load(d, "fine.f32")
    curve = load(d, "curve.f32")

    def kweight(f):
        return (f * f / (f * f + 1444.0)) ** 2 * 10 ** (0.4 * f * f / (f * f + 2825761.0))

    def eq_db(f):
        total = 0.0
        q = float(np.float32(1.4))
        for l, g in enumerate(eq):
            if abs(g) <= 0.001:
                continue
            fl = 40.0 * 400.0 ** (l / 15.0)
            a = 10 ** (g / 40.0)
            # analog peaking prototype s^2 + s A/Q + 1 over s^2 + s/(A Q) + 1
            _, h = signal.freqs([1.0, a / q, 1.0], [1.0, 1.0 / (a * q), 1.0], worN=[f / fl])
            total += 20 * np.log10(np.abs(h[0]))
        return total

    num = den = 0.0
    for k in range(28):
        if ltas[k] > -79:
            f = 20 * 1000 ** ((k + 0.5) / 28)
            # the spectra hold mean bin powers: a band's power grows with its width, i.e. with f
            w = kweight(f) * f * 10 ** (ltas[k] / 10)
            num += 10 ** (eq_db(f) / 10) * w
            den += w
    c = min(max(10 * math.log10(num / den), -12), 12) if den > 0 else 0.0
    if np.any(fine > -79):
        num2 = den2 = 0.0
        for m in range(224):
            if fine[m] > -79:
                f = 20 * 1000 ** ((m + 0.5) / 224)
                v = kweight(f) * f * 10 ** ((fine[m] + eq_db(f)) / 10)
                num2 += 10 ** (curve[m] / 10) * v
                den2 += v
        cfine = 10 * math.log10(num2 / den2) if num2 > 0 and den2 > 0 else 0.0
        c = min(max(c + cfine, -12), 12)
    err = abs(c - p["compensationDb"])
    print(f"loudness compensation {p['compensationDb']:.5f} dB, oracle {c:.5f} dB")
    if not err <= 1e-3:
        fail(f"loudness compensation off by {err} dB")


def check_decorrelation(d, p):
    # Mono input, every band decorrelated by the same settled amount a: the mid is the
    # all-pass-split input, the side is a times the velvet table applied to that mid.
    fs = p["rate"]
    left = load(d, "left.f32")
    right = load(d, "right.f32")
    x = impulse(len(left))
    ap3000 = (signal.sosfilt(linkwitz_riley(3000, "lowpass", fs), x)
              + signal.sosfilt(linkwitz_riley(3000, "highpass", fs), x))
    mid = (signal.sosfilt(linkwitz_riley(200, "lowpass", fs), ap3000)
           + signal.sosfilt(linkwitz_riley(200, "highpass", fs), ap3000))
    offsets, gains = expected_table(fs, p["table"])
    side = np.zeros(len(mid))
    for o, g in zip(offsets, gains):
        side[o:] += g * mid[: len(mid) - o]
    if p["table"] == "2":  # one-pole low-pass at 5 kHz on the decorrelated signal
        k = float(np.float32(math.exp(-2 * math.pi * 5000.0 / fs)))
        side = signal.lfilter([1 - k], [1, -k], side)
    side *= p["amount"]
    compare_ir((left + right) / 2, mid, 2e-5, "decorrelated mid")
    compare_ir((left - right) / 2, side, 2e-5, f"decorrelated side, table {p['table']}")


CHECKS = {"decorrelation": check_decorrelation, "eq": check_eq, "butter": check_butter, "split": check_split, "velvet": check_velvet,
          "detail": check_detail, "loudness": check_loudness}

if __name__ == "__main__":
    check, directory = sys.argv[1], sys.argv[2]
    with open(os.path.join(directory, "params.json")) as fh:
        params = json.load(fh)
    CHECKS[check](directory, params)
    print("OK")
