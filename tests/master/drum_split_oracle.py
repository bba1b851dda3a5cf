#!/usr/bin/python3
"""Checks the import's crossover drum split against scipy.

    drum_split_oracle.py FOLDER

FOLDER holds float WAVs written by the test: "drums.wav" with the split's outputs
"kick.wav", "snare.wav", "cymbals.wav", and for each tone T in 50, 1000, 10000 Hz
"tone-T.wav" with its outputs "tone-T-kick.wav" and so on. The expected bands are the
fourth-order Linkwitz-Riley filters built from scipy's Butterworth sections: kick =
LP150 * (LP3000 + HP3000), snare = HP150 * LP3000, cymbals = HP150 * HP3000.
"""

import os
import sys

import numpy as np
import soundfile as sf
from scipy import signal

RATE = 44100


def lr4(kind, cutoff):
    sos = signal.butter(2, cutoff, btype=kind, fs=RATE, output="sos")
    return np.vstack([sos, sos])  # a Linkwitz-Riley filter is its Butterworth half twice


def run(sos, x):
    return signal.sosfilt(sos, x, axis=0)


def expected_bands(drums):
    low = run(lr4("lowpass", 150), drums)
    kick = run(lr4("lowpass", 3000), low) + run(lr4("highpass", 3000), low)
    high = run(lr4("highpass", 150), drums)
    return kick, run(lr4("lowpass", 3000), high), run(lr4("highpass", 3000), high)


def main(folder):
    read = lambda name: sf.read(os.path.join(folder, name), dtype="float64", always_2d=True)[0]
    failures = []

    drums = read("drums.wav")
    ours = [read(n + ".wav") for n in ("kick", "snare", "cymbals")]
    for name, got, want in zip(("kick", "snare", "cymbals"), ours, expected_bands(drums)):
        worst = np.max(np.abs(got - want))
        if worst > 1e-4:
            failures.append("%s differs from the Linkwitz-Riley band by %g" % (name, worst))

    # The bands sum to an all-pass: the transfer from the drums to the sum has unit
    # magnitude at every frequency.
    total = sum(ours)
    freqs, pxy = signal.csd(drums[:, 0], total[:, 0], fs=RATE, nperseg=8192)
    _, pxx = signal.welch(drums[:, 0], fs=RATE, nperseg=8192)
    gain_db = 20 * np.log10(np.abs(pxy) / pxx)
    audible = (freqs > 30) & (freqs < 18000)
    if np.max(np.abs(gain_db[audible])) > 0.1:
        failures.append("the bands' sum departs from the drums' magnitude by %.3f dB"
                        % np.max(np.abs(gain_db[audible])))

    for tone, home in ((50, "kick"), (1000, "snare"), (10000, "cymbals")):
        power = {}
        for band in ("kick", "snare", "cymbals"):
            x = read("tone-%d-%s.wav" % (tone, band))[RATE // 2:]  # past the filters' start
            power[band] = float(np.mean(x ** 2))
        share = power[home] / sum(power.values())
        if share < 0.9:
            failures.append("%d Hz: only %.1f %% lands in the %s" % (tone, 100 * share, home))

    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
