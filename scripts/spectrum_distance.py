#!/usr/bin/python3
"""How far a mix's long-term spectrum lies from a reference's.

    spectrum_distance.py REFERENCE.wav MIX.wav [--start SECONDS] [--end SECONDS]

(negative times count from the end of the mix)

Prints the RMS difference of the two third-octave spectra (31.5 Hz to 16 kHz, mid signal,
Welch averages) once the overall level difference is taken out, and that level difference.
The main job uses it, and so does the end-to-end check of the match.
"""

import argparse

import numpy as np
import soundfile as sf
from scipy import signal

THIRD_OCTAVES = 1000.0 * 2.0 ** (np.arange(-15, 13) / 3.0)  # 31.5 Hz .. 16 kHz


def band_levels(audio, rate):
    """Long-term power in third-octave bands (dB) of the mid signal."""
    mid = audio.mean(axis=1) if audio.ndim == 2 else audio
    freqs, psd = signal.welch(mid, fs=rate, nperseg=8192 * rate // 44100)
    df = freqs[1] - freqs[0]
    levels = []
    for centre in THIRD_OCTAVES:
        band = (freqs >= centre * 2 ** (-1 / 6)) & (freqs < centre * 2 ** (1 / 6))
        levels.append(10 * np.log10(psd[band].sum() * df + 1e-20))
    return np.array(levels)


def shape_distance(levels, reference):
    """(RMS of the band differences with their mean taken out, the mean difference), over
    the bands where the reference has content."""
    used = reference > reference.max() - 60
    d = levels[used] - reference[used]
    return float(np.sqrt(np.mean((d - d.mean()) ** 2))), float(d.mean())


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("reference")
    parser.add_argument("mix")
    parser.add_argument("--start", type=float, default=0.0)
    parser.add_argument("--end", type=float)
    args = parser.parse_args()
    ref, ref_rate = sf.read(args.reference, dtype="float32", always_2d=True)
    mix, rate = sf.read(args.mix, dtype="float32", always_2d=True)

    def at(seconds):  # a negative time counts from the end
        n = int(round(seconds * rate))
        return n if n >= 0 else mix.shape[0] + n

    part = mix[at(args.start):mix.shape[0] if args.end is None else at(args.end)]
    distance, level = shape_distance(band_levels(part, rate), band_levels(ref, ref_rate))
    print("%.2f dB from the reference's spectrum (level %+.1f dB)" % (distance, level))


if __name__ == "__main__":
    main()
