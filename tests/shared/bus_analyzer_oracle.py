#!/usr/bin/python3
"""Float64 numpy model of the bus analyzer's spectral measurements without rolling
averages (plain means over analysed frames).

At every rate the spectrum frames last as long as 2048 samples at 44.1 kHz and are read at
the bins a 2048-point transform has there, evaluated here by a plain DFT at those
frequencies.

usage: bus_analyzer_oracle.py SAMPLES.f32 CHANNELS SAMPLE_RATE FRAME_OFFSET

SAMPLES.f32 holds interleaved float32 frames. Prints one line per quantity:
a name followed by its values.
"""
import sys

import numpy as np

FRAME = 2048
GRID_RATE = 44100.0
GATE = 0.000316


def band_edges(count):
    k = np.arange(count + 1, dtype=np.float32)
    return np.float32(20.0) * np.power(np.float32(1000.0), k / np.float32(count))


def frames_of(x, offset, size, hop):
    """Frames as the analyzer sees them: the stream starts `offset` samples into the
    first frame, whose earlier samples are zero."""
    padded = np.concatenate([np.zeros((x.shape[0], offset)), x], axis=1)
    start = 0
    while start + size <= padded.shape[1]:
        yield padded[:, start:start + size]
        start += hop


def frame_length(fs):
    return max(16, int(np.floor(FRAME * fs / GRID_RATE + 0.5)))


def grid_spectra(frames, fs):
    """Bins 0..1024 at k x 44100/2048 Hz of windowed frames (rows), scaled to 2048 points;
    bins above the rate's Nyquist frequency are 0."""
    length = frames.shape[-1]
    k = np.arange(FRAME // 2 + 1)
    out = np.zeros(frames.shape[:-1] + (len(k),), dtype=complex)
    for start in range(0, length, 1024):
        n = np.arange(start, min(start + 1024, length))
        basis = np.exp(-2j * np.pi * np.outer(n, k) * (GRID_RATE / FRAME) / fs)
        out += frames[..., n] @ basis
    out *= FRAME / length
    out[..., k * (GRID_RATE / FRAME) > fs / 2] = 0.0
    return out


def gated(frame):
    rms = np.sqrt(np.sum(frame * frame) / frame.size)
    return np.isfinite(rms) and rms >= GATE


def to_db(values, floor):
    out = np.full(len(values), floor)
    pos = values > 0
    out[pos] = np.maximum(floor, 10.0 * np.log10(values[pos]))
    return out


def ratio_db(side, mid, lo, hi):
    if mid > 1e-12 and side > 0:
        return float(np.clip(10.0 * np.log10(side / mid), lo, hi))
    return -60.0


def main():
    path, channels, rate, offset = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
    fs = GRID_RATE  # the bin tables and lags are those of 44.1 kHz
    x = np.fromfile(path, dtype=np.float32).reshape(-1, channels).T.astype(np.float64)
    k = min(2, channels)
    x = x[:k]
    half = FRAME // 2

    # Long-term spectrum bins.
    edges = band_edges(28) * np.float32(FRAME)
    ltas_bins = []
    for b in range(28):
        first = min(max(int(np.trunc(float(edges[b]) / fs)), 0), half)
        end = min(int(np.trunc(float(edges[b + 1]) / fs)), half)
        ltas_bins.append((first, max(end, first + 1)))

    width_of_bin = np.full(half + 1, -1)
    for j, (lo, hi) in enumerate([(20.0, 200.0), (200.0, 3000.0), (3000.0, 10000.0)]):
        first = int(np.trunc(lo * FRAME / fs))
        first = min(0 if first < 1 else first, half)
        end = min(int(np.trunc(hi * FRAME / fs)), half)
        end = max(end, first + 1)
        width_of_bin[max(1, first):end] = j

    octave_edges = [40, 120, 250, 500, 1000, 2000, 4000, 8000, 16000]
    octave_of_bin = np.full(half + 1, -1)
    for b in range(1, half + 1):
        f = float(np.float32(fs) * np.float32(b) / np.float32(FRAME))
        for o in range(8):
            if octave_edges[o] <= f < octave_edges[o + 1]:
                octave_of_bin[b] = o

    d_first = min(max(int(np.ceil(300.0 * FRAME / fs)), 1), half)
    d_end = max(min(int(np.trunc(8000.0 * FRAME / fs)), half), d_first + 1)

    length = frame_length(rate)
    n = np.arange(length)
    window = 0.5 - 0.5 * np.cos(2 * np.pi * n / (length - 1))
    window *= length / window.sum()

    ltas_sum = np.zeros(28)
    mid_sum = np.zeros(3)
    side_sum = np.zeros(3)
    oct_mid = np.zeros(8)
    oct_side = np.zeros(8)
    oct_cross = np.zeros(8)
    phase = np.zeros(half + 1, dtype=complex)
    frames = 0
    for frame in frames_of(x, offset % length, length, length):
        if not gated(frame):
            continue
        frames += 1
        spectra = grid_spectra(frame * window, rate)
        power = np.sum(np.abs(spectra) ** 2, axis=0)
        for b, (first, end) in enumerate(ltas_bins):
            ltas_sum[b] += power[first:end].sum() / ((end - first) * k)
        if k < 2:
            continue
        left, right = spectra
        m, s = (left + right) / 2, (left - right) / 2
        pm, ps = np.abs(m) ** 2, np.abs(s) ** 2
        cross = m.real * s.real + m.imag * s.imag
        for j in range(3):
            sel = width_of_bin == j
            if sel.any():
                mid_sum[j] += pm[sel].mean()
                side_sum[j] += ps[sel].mean()
        for o in range(8):
            sel = octave_of_bin == o
            oct_mid[o] += pm[sel].sum()
            oct_side[o] += ps[sel].sum()
            oct_cross[o] += cross[sel].sum()
        q = left[d_first:d_end] * np.conj(right[d_first:d_end])
        mag = np.abs(q)
        unit = np.where(mag > 1e-12, q / np.where(mag > 1e-12, mag, 1.0), 0.0)
        phase[d_first:d_end] += unit

    ltas = to_db(ltas_sum / max(frames, 1), -80.0)
    print("frames", frames)
    print("ltas", *ltas)
    if k == 2 and frames > 0:
        mid, side = mid_sum / frames, side_sum / frames
        print("width", *[ratio_db(side[j], mid[j], -60, 12) for j in range(3)])
        om, osd, oc = oct_mid / frames, oct_side / frames, oct_cross / frames
        print("octave", *[ratio_db(osd[o], om[o], -60, 12) for o in range(8)])
        num = den = 0.0
        for o in range(2, 7):
            if om[o] > 1e-12:
                num += min(oc[o] ** 2 / om[o], osd[o])
                den += osd[o]
        print("coherence", float(np.clip(num / den, 0, 1)) if den > 1e-12 else 0.0)

        ph = phase[d_first:d_end] / frames
        bins = np.arange(d_first, d_end)
        best, best_lag = 0.0, 0
        min_lag = max(1, int(np.ceil(0.0006 * fs)))
        max_lag = min(1023, int(np.trunc(0.02 * fs)))
        for lag in range(min_lag, max_lag + 1):
            theta = 2 * np.pi * bins * lag / FRAME
            a = np.sum(ph.real * np.cos(theta) - ph.imag * np.sin(theta)) / len(bins)
            b = np.sum(ph.real * np.cos(theta) + ph.imag * np.sin(theta)) / len(bins)
            if a > best:
                best, best_lag = a, lag
            if b > best:
                best, best_lag = b, lag
        print("delay", best_lag * 1000.0 / fs if best_lag else 0.0, float(np.clip(best, 0, 1)))

    # Fine spectrum.
    fs = rate
    size = 8192 * (2 if fs > 60000 else 1) * (2 if fs > 120000 else 1)
    fine_window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(size) / size)
    fine_edges = band_edges(224) * np.float32(size)
    fine_sum = np.zeros(224)
    fine_frames = 0
    for frame in frames_of(x, offset % size, size, size // 2):
        if not gated(frame):
            continue
        fine_frames += 1
        power = np.sum(np.abs(np.fft.rfft(frame * fine_window, axis=1)) ** 2, axis=0)
        for i in range(224):
            lo = float(fine_edges[i]) / fs
            hi = float(fine_edges[i + 1]) / fs
            first = min(max(int(np.ceil(lo)), 1), size // 2)
            end = min(max(int(np.ceil(hi)), 1), size // 2 + 1)
            if end - first < 2:
                c = float(np.float32(min(max(np.sqrt(lo * hi), 1.0), size // 2 - 0.001)))
                base = int(c)
                frac = c - base
                p = power[base] * (1 - frac) + power[base + 1] * frac
            else:
                p = power[first:end].mean()
            fine_sum[i] += p * 8192.0 / (size * k)
    print("fineframes", fine_frames)
    print("fine", *to_db(fine_sum / max(fine_frames, 1), -80.0))


if __name__ == "__main__":
    main()
