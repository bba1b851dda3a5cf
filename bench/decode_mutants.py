#!/usr/bin/python3
"""Mutation tally of the song decoder (run by hand): seeded mutants of WAV (16-bit, 32- and
64-bit float), AIFF, AIFC (32-bit float), FLAC, Ogg (one stream, and two chained at different
rates and channel counts), MP3 (MPEG-1 and MPEG-2), M4A and ADTS files, each decoded by
tonequill-decode as the import runs it.

    bench/decode_mutants.py DECODER [--count 2000] [--jobs 3] [--seed 1]

Each mutant is a real song file with a few bytes changed, a range overwritten, cut short or
with header fields forged. Every decode runs with a 20 s time limit. The tally counts:
runs; crashes (the child ended by a signal: contained, the import reports the file as
unreadable); refused (any other non-zero status); stored (decoded and written); and of the
stored, silent (no sample 60 dB below full scale away from its channel's mean) and padded
(ends in more than 0.5 s of exact zeros). Peak memory is the largest resident size of any decode.
"""
import argparse
import collections
import concurrent.futures
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile


def make_sources(folder):
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    src = os.path.join(folder, "source.wav")
    run("sox", "-R", "-n", "-r", "44100", "-c", "2", "-b", "16", src, "synth", "6", "sine", "220",
        "synth", "6", "pinknoise", "mix", "gain", "-8")
    j = lambda name: os.path.join(folder, name)
    run("sox", src, "-e", "floating-point", "-b", "32", j("float.wav"))
    run("sox", src, "-e", "floating-point", "-b", "64", j("double.wav"))
    run("sox", src, j("song.aiff"))
    run("ffmpeg", "-loglevel", "error", "-y", "-i", src, "-c:a", "pcm_f32be", j("float.aifc"))
    run("sox", src, j("song.flac"))
    run("oggenc", "-Q", src, "-o", j("song.ogg"))
    run("sox", src, "-r", "22050", "-c", "1", j("mono22k.wav"))
    run("oggenc", "-Q", j("mono22k.wav"), "-o", j("mono22k.ogg"))
    with open(j("chained.ogg"), "wb") as chained:
        chained.write(open(j("mono22k.ogg"), "rb").read() + open(j("song.ogg"), "rb").read())
    run("lame", "--quiet", "-b", "128", src, j("song.mp3"))
    run("lame", "--quiet", "--resample", "22.05", src, j("mpeg2.mp3"))
    run("ffmpeg", "-loglevel", "error", "-y", "-i", src, "-c:a", "aac", "-b:a", "128k", j("song.m4a"))
    run("ffmpeg", "-loglevel", "error", "-y", "-i", src, "-c:a", "aac", "-b:a", "128k", "-f", "adts", j("song.aac"))
    return [src, j("float.wav"), j("double.wav"), j("song.aiff"), j("float.aifc"), j("song.flac"), j("song.ogg"),
            j("chained.ogg"), j("song.mp3"), j("mpeg2.mp3"), j("song.m4a"), j("song.aac")]


def mutate(data, rng):
    data = bytearray(data)
    kind = rng.choice(["bytes", "header", "range", "cut", "fields"])
    head = min(len(data), 256)
    if kind == "bytes":
        for _ in range(rng.randint(1, 16)):
            data[rng.randrange(len(data))] = rng.randrange(256)
    elif kind == "header":
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(head)] = rng.randrange(256)
    elif kind == "range":
        at = rng.randrange(len(data))
        n = rng.randint(1, 4096)
        data[at:at + n] = bytes([rng.choice([0, 0xFF, rng.randrange(256)])]) * len(data[at:at + n])
    elif kind == "cut":
        data = data[:rng.choice([rng.randrange(head), rng.randrange(len(data))])]
    else:  # a 32-bit field near the start set to an extreme
        at = rng.randrange(max(1, head - 4))
        data[at:at + 4] = rng.choice([b"\xff\xff\xff\x7f", b"\x00\x00\x00\x80", b"\x40\x42\x0f\x00", b"\0\0\0\0"])
    return bytes(data), kind


def decode(decoder, mutant, out):
    script = ("import resource, subprocess, sys\n"
              "try:\n    r = subprocess.run(sys.argv[1:], capture_output=True, timeout=20).returncode\n"
              "except subprocess.TimeoutExpired:\n    r = 'hang'\n"
              "print(r, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
    line = subprocess.run([sys.executable, "-c", script, decoder, mutant, out, "1200"], capture_output=True,
                          text=True).stdout.split()
    status = line[0] if line[0] == "hang" else int(line[0])
    outcome = {"peak": int(line[1])}
    if status == "hang":
        outcome["result"] = "hang"
    elif status < 0:
        outcome["result"] = "crash"
    elif status != 0:
        outcome["result"] = "refused"
    else:
        outcome["result"] = "stored"
        audio, _ = soundfile.read(out, dtype="float32", always_2d=True)
        outcome["silent"] = bool(np.max(np.abs(audio - audio.mean(axis=0))) < 1e-3)
        nonzero = np.nonzero(np.any(audio != 0, axis=1))[0]
        tail = len(audio) - (nonzero[-1] + 1 if len(nonzero) else 0)
        outcome["padded"] = tail > 22050
        outcome["nonfinite"] = not bool(np.all(np.isfinite(audio)))
        os.remove(out)
    return outcome


def summary(tally, peak):
    return ("runs %d, crashes (in the child) %d, hangs (over 20 s) %d, refused %d, stored %d, silent %d, padded %d, "
            "non-finite %d, peak memory %.0f MB" % (
                tally["runs"], tally["crash"], tally["hang"], tally["refused"], tally["stored"], tally["silent"],
                tally["padded"], tally["nonfinite"], peak / 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("decoder")
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="tq-mutants-")
    try:
        sources = make_sources(folder)
        originals = [(s, open(s, "rb").read()) for s in sources]
        rng = random.Random(args.seed)
        work = []
        for i in range(args.count):
            source, data = originals[i % len(originals)]
            mutant, kind = mutate(data, rng)
            name = os.path.join(folder, f"m{i:05d}-{os.path.basename(source)}")
            with open(name, "wb") as f:
                f.write(mutant)
            work.append((name, kind))
        tally = collections.Counter()
        by_format = collections.defaultdict(collections.Counter)
        peak = 0
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = {pool.submit(decode, args.decoder, name, name + ".out.wav"): name for name, _ in work}
            for future in concurrent.futures.as_completed(futures):
                o = future.result()
                source = os.path.basename(futures[future]).split("-", 1)[1]
                tally["runs"] += 1
                tally[o["result"]] += 1
                by_format[source][o["result"]] += 1
                for flag in ("silent", "padded", "nonfinite"):
                    if o.get(flag):
                        tally[flag] += 1
                peak = max(peak, o["peak"])
                os.remove(futures[future])
                if tally["runs"] % 50 == 0:  # a loaded machine may not let the tally finish
                    print("so far: " + summary(tally, peak), flush=True)
        print(summary(tally, peak))
        for source in sorted(by_format):
            print("  %-12s %s" % (source, dict(by_format[source])))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
