#!/usr/bin/python3
"""Checks WAV files written by the separators' writer against an independent model.

Usage: wav_writer_oracle.py MANIFEST.json

The manifest lists cases: {"wav", "input" (raw little-endian float32, interleaved),
"inChannels", "outChannels", "format", "dither", "rate"}. For each case the header must
equal a struct.pack of the RIFF layout, the sample bytes must equal numpy's float32
arithmetic rounded half away from zero (wrapping, never saturating; triangular dither
from MT19937 with seed 5489), and libsndfile must read the file back. Exits 1 on any
mismatch, naming the case.
"""
import json
import struct
import sys

import numpy as np
import soundfile as sf

BITS = {"unsigned8": 8, "signed8": 8, "signed16": 16, "signed24": 24, "signed32": 32, "float32": 32}
SCALE = {"unsigned8": (127, 128), "signed8": (127, 0), "signed16": (32767, 0), "signed24": (8388608, 0),
         "signed32": (2147483648, 0)}


def channel_change(x, cin, cout):
    if cin == cout:
        return x
    if cin == 1 and cout == 2:
        return np.repeat(x, 2)
    frames = x.reshape(-1, 2)
    return (frames[:, 0] + frames[:, 1]) * np.float32(0.5)


def expected_integers(x, fmt, dither):
    scale, offset = SCALE[fmt]
    with np.errstate(over="ignore"):  # 3e30 × 2^31 is infinite in single precision too
        v = x * np.float32(scale) + np.float32(offset)
    wide = v.astype(np.float64)
    rounded = np.where(wide >= 0, np.floor(wide + 0.5), np.ceil(wide - 0.5)).astype(np.float32)
    if dither:
        gen = np.random.MT19937()
        gen._legacy_seeding(5489)
        r = gen.random_raw(len(x)).astype(np.float32) * np.float32(2.0 ** -32) - np.float32(0.5)
        previous = np.concatenate([[np.float32(0)], r[:-1]]).astype(np.float32)
        rounded = np.trunc((rounded + r) - previous)
    # Wrap around: the low bits of the integer. A float of magnitude 2^62 or more is a
    # multiple of 2^32 and contributes nothing to them.
    big = np.abs(rounded.astype(np.float64)) >= 2.0 ** 62
    ints = np.where(big, 0, rounded).astype(np.int64)
    bits = BITS[fmt]
    return ints & ((1 << bits) - 1)


def packed(unsigned_values, bits):
    width = bits // 8
    as_u32 = unsigned_values.astype("<u4")
    return as_u32.view(np.uint8).reshape(-1, 4)[:, :width].tobytes()


def check(case):
    fmt = case["format"]
    bits = BITS[fmt]
    cin, cout, rate = case["inChannels"], case["outChannels"], case["rate"]
    x = channel_change(np.fromfile(case["input"], dtype="<f4"), cin, cout)
    is_float = fmt == "float32"
    data_size = len(x) * bits // 8
    block_align = bits // 8 * cout
    header_size = 56 if is_float else 44
    pad = data_size & 1

    layout = "<4sI4s4sIHHIIHH"
    fields = [b"RIFF", header_size - 8 + data_size + pad, b"WAVE", b"fmt ", 16, 3 if is_float else 1, cout, rate,
              rate * block_align, block_align, bits]
    if is_float:
        layout += "4sII"
        fields += [b"fact", 4, len(x) // cout]
    layout += "4sI"
    fields += [b"data", data_size]
    want_header = struct.pack(layout, *fields)

    with open(case["wav"], "rb") as f:
        blob = f.read()
    problems = []
    if blob[:header_size] != want_header:
        problems.append(f"header {blob[:header_size].hex()} != {want_header.hex()}")
    if len(blob) != header_size + data_size + pad:
        problems.append(f"file size {len(blob)} != {header_size + data_size + pad}")
    if pad and blob[-1:] != b"\0":
        problems.append("pad byte is not zero")

    body = blob[header_size:header_size + data_size]
    if is_float:
        want_body = x.astype("<f4").tobytes()
    else:
        ints = expected_integers(x, fmt, case["dither"])
        want_body = packed(ints, bits)
    if body != want_body:
        got = np.frombuffer(body, dtype=np.uint8)
        want = np.frombuffer(want_body, dtype=np.uint8)
        n = min(len(got), len(want))
        first = int(np.argmax(got[:n] != want[:n])) if n else 0
        problems.append(f"sample bytes differ from byte {first} (sample {first // (bits // 8)}, "
                        f"input {x[first // (bits // 8)]!r})")

    # libsndfile must take the file as it is.
    info = sf.info(case["wav"])
    if (info.samplerate, info.channels, info.frames) != (rate, cout, len(x) // cout):
        problems.append(f"libsndfile sees {info.samplerate} Hz, {info.channels} ch, {info.frames} frames")
    elif is_float:
        back = sf.read(case["wav"], dtype="float32", always_2d=True)[0].ravel()
        if not np.array_equal(back, x, equal_nan=True):
            problems.append("libsndfile reads other floats back")
    else:
        back = sf.read(case["wav"], dtype="int32", always_2d=True)[0].ravel().astype(np.int64) >> (32 - bits)
        stored = expected_integers(x, fmt, case["dither"])
        # 8-bit WAV is unsigned to every reader; wider formats are two's complement.
        want_back = stored - 128 if bits == 8 else np.where(stored >= 1 << (bits - 1), stored - (1 << bits), stored)
        if not np.array_equal(back, want_back):
            problems.append("libsndfile reads other integers back")
    return problems


def main(manifest):
    with open(manifest) as f:
        cases = json.load(f)
    failed = 0
    for case in cases:
        for problem in check(case):
            failed += 1
            print(f"{case['wav']}: {problem}")
    print(f"{len(cases)} writer cases checked, {failed} problems")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
