#!/usr/bin/python3
"""The hybrid transformer network run by PyTorch over a whole recording, for the separator
programs benchmark: the same segments the program cuts (length 343980, stride 257985, the
recording zero-padded by 22050 samples on each side), in single precision with torch's own
layers, each segment through the test reference's network code.

Usage: torch_reference_run.py MODEL INPUT.wav THREADS
Prints "network_s <seconds> segments <count>": the time of the segments alone, after the
model file is read and the recording decoded."""
import math
import os
import sys
import time

import numpy as np
import soundfile
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "separator"))
import ht_reference  # noqa: E402

SEGMENT, STRIDE, SHIFT = 343980, 257985, 22050


def main():
    model_path, input_path, threads = sys.argv[1], sys.argv[2], int(sys.argv[3])
    torch.set_num_threads(threads)
    ht_reference.DT = torch.float32
    model = ht_reference.load_model(model_path)
    audio, _ = soundfile.read(input_path, dtype="float32", always_2d=True)
    mix = audio.T
    mix = (mix - mix.mean()) / mix.std()
    padded = np.zeros((2, mix.shape[1] + 2 * SHIFT), dtype=np.float32)
    padded[:, SHIFT:SHIFT + mix.shape[1]] = mix
    count = math.ceil((mix.shape[1] + SHIFT) / STRIDE)
    started = time.perf_counter()
    with torch.inference_mode():
        for k in range(count):
            chunk = np.zeros((2, SEGMENT), dtype=np.float32)
            part = padded[:, k * STRIDE:k * STRIDE + SEGMENT]
            chunk[:, :part.shape[1]] = part
            out = ht_reference.segment(model, torch.from_numpy(chunk))
            if not torch.isfinite(out).all():
                raise SystemExit("the reference gave values that are not finite")
    print("network_s %.3f segments %d" % (time.perf_counter() - started, count))


if __name__ == "__main__":
    main()
