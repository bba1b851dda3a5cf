#!/usr/bin/python3
"""One signal at several sample rates, for the check that the analyzer's spectrum does not
depend on the rate.

usage: rate_signals.py KIND SECONDS OUT_PREFIX RATE...

KIND is pink (pink noise from 10 Hz to 20 kHz), sweep (an exponential sine sweep from 20 to
200 Hz) or kick (a falling sine on every beat, decaying); each is the same function of time
sampled at each rate. Writes OUT_PREFIX-RATE.f32, mono float32.
"""
import sys
import numpy as np

def pink(seconds, rate):
    # A random spectrum on the loop's frequency grid (1/seconds apart), 1/f in power from
    # 10 Hz to 20 kHz and nothing above: the same band-limited periodic signal, sampled
    # exactly at every rate that takes whole samples per second.
    rng = np.random.default_rng(50)
    top = int(20000 * seconds)
    f = np.arange(top + 1) / seconds
    spectrum = rng.standard_normal(top + 1) + 1j * rng.standard_normal(top + 1)
    spectrum[f < 10.0] = 0.0
    spectrum[f >= 10.0] /= np.sqrt(f[f >= 10.0])
    n = int(seconds * rate)
    full = np.zeros(n // 2 + 1, dtype=complex)
    full[:top + 1] = spectrum
    x = np.fft.irfft(full, n) * n
    return x * (0.1 / np.sqrt(2.0 * np.sum(np.abs(spectrum) ** 2)))


def sweep(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    k = np.log(200.0 / 20.0) / seconds
    return 0.5 * np.sin(2 * np.pi * 20.0 * (np.exp(k * t) - 1.0) / k)


def kick(seconds, rate):
    t = np.arange(int(seconds * rate)) / rate
    beat = t % 0.5
    # Phase of a sine falling from 115 to 45 Hz: the integral of 45 + 70 e^(-30 t).
    phase = 2 * np.pi * (45.0 * beat + 70.0 * (1.0 - np.exp(-30.0 * beat)) / 30.0)
    return 0.5 * np.sin(phase) * np.exp(-9.0 * beat)


def main():
    kind, seconds, prefix = sys.argv[1], float(sys.argv[2]), sys.argv[3]
    make = {"pink": pink, "sweep": sweep, "kick": kick}[kind]
    for rate in (int(r) for r in sys.argv[4:]):
        make(seconds, rate).astype(np.float32).tofile("%s-%d.f32" % (prefix, rate))


if __name__ == "__main__":
    main()
