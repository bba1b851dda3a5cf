#!/usr/bin/python3
"""A reference stem auditioned on the master in the session host, checked against an
oracle written here with numpy: which passages play (100 ms activity blocks, short gaps
bridged, short runs dropped), the loop over them, and the 10 ms fades at every edge.

    master_audition_e2e.py --host HOST --plugin BUNDLE --receiver BUNDLE --decoder PROGRAM

The stem is asked for on the master's page, as its stem button asks, so a receiver lives on
a silent kick track: the page auditions nothing while no receiver carries a group. Stems are
decoded in the decoder program, found in the data folder's "separator" folder here.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

STEM_RATE = 44100


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def bundle_of(path):
    p = os.path.abspath(path)
    while p != "/" and not p.endswith((".vst3", ".lv2")):
        p = os.path.dirname(p)
    return p


def make_stem():
    """Blocks of 100 ms: 10 sounding, 2 quiet (bridged), 5 sounding, 3 quiet (a real gap),
    6 sounding, 3 quiet, 2 sounding (too short to keep), 4 quiet."""
    B = STEM_RATE // 10
    pattern = "1" * 10 + "0" * 2 + "1" * 5 + "0" * 3 + "1" * 6 + "0" * 3 + "1" * 2 + "0" * 4
    n = B * len(pattern)
    t = np.arange(n) / STEM_RATE
    # A sweep in each channel, so any shift of a sample shows.
    left = 0.4 * np.sin(2 * np.pi * (200 * t + 300 * t * t))
    right = 0.3 * np.sin(2 * np.pi * (330 * t + 150 * t * t) + 0.5)
    on = np.repeat(np.array([c == "1" for c in pattern]), B)
    stem = np.stack([left * on, right * on], axis=1)
    # The file holds 16-bit samples: the oracle starts from what the file holds.
    pcm = np.round(stem * 32767).astype(np.int16)
    return pcm, pattern, B


def oracle_segments(audio, rate):
    """Activity per 100 ms block from every fourth sample of both channels."""
    B = int(0.1 * rate)
    blocks = len(audio) // B
    active = []
    for b in range(blocks):
        part = audio[b * B:(b + 1) * B:4]
        rms = np.sqrt(np.sum(part.astype(np.float64) ** 2) / (2 * (B // 4)))
        active.append(rms > 0.005623)
    for b in range(1, blocks - 1):
        after = active[b + 1] or (b + 2 < blocks and active[b + 2])
        if not active[b] and active[b - 1] and after:
            active[b] = True
    segments, b = [], 0
    while b < blocks:
        if not active[b]:
            b += 1
            continue
        e = b
        while e < blocks and active[e]:
            e += 1
        if (e - b) * B >= int(0.4 * rate):
            segments.append((b * B, e * B))
        b = e
    return segments or [(0, len(audio))]


def looped(audio, segments, rate, length):
    """The segments one after the other, each faded in and out linearly over 10 ms,
    repeated until `length` samples."""
    fade = int(0.01 * rate)
    pieces = []
    for s, e in segments:
        piece = audio[s:e].astype(np.float64)
        o = np.arange(e - s)
        gain = np.ones(e - s)
        gain[o < fade] = o[o < fade] / fade
        tail = (e - s - o) < fade
        gain[tail & (o >= fade)] = (e - s - o[tail & (o >= fade)]) / fade
        pieces.append(piece * gain[:, None])
    period = np.concatenate(pieces)
    reps = length // len(period) + 1
    return np.tile(period, (reps, 1))[:length], period


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--decoder", required=True)
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="tq-audition-") as folder:
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = os.path.join(folder, "data")
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
        stems = os.path.join(folder, "data", "Tonequill", "stems")
        os.makedirs(stems)
        programs = os.path.join(folder, "data", "Tonequill", "separator")
        os.makedirs(programs)
        shutil.copy(args.decoder, os.path.join(programs, "tonequill-decode"))
        os.chmod(os.path.join(programs, "tonequill-decode"), 0o755)
        pcm, pattern, B = make_stem()
        sf.write(os.path.join(stems, "kick.wav"), pcm, STEM_RATE, subtype="PCM_16")
        sf.write(os.path.join(stems, "snare.wav"), np.zeros((10, 2), np.int16), STEM_RATE, subtype="PCM_16")
        with open(os.path.join(stems, "bass.wav"), "w") as f:
            f.write("not audio")

        # The stem is decoded in the decoder program and plays once that is done, whenever that
        # is: the 15 s before the next command are a hang guard, not a speed the test expects.
        rate, block, at, then, seconds = STEM_RATE, 256, 0.5, 15.5, 16.5
        sf.write(os.path.join(folder, "silence.wav"), np.zeros((int(seconds * rate), 2), np.int16), rate,
                 subtype="PCM_16")
        session = {
            "sampleRate": rate, "blockSize": block, "seconds": seconds,
            "tracks": [{"name": "Kick", "file": "silence.wav",
                        "plugins": [{"path": bundle_of(args.receiver)}]}],
            "mix": {"plugins": [{"path": bundle_of(args.plugin)}], "write": "out.wav"},
            "report": "report.json",
            "commands": [
                {"at": at, "command": "auditionStem", "argument": 0},
                {"at": then, "command": "auditionStem", "argument": 3},
            ],
        }
        path = os.path.join(folder, "session.json")
        with open(path, "w") as f:
            json.dump(session, f, indent=1)
        result = subprocess.run([args.host, path], env=env, capture_output=True, text=True, timeout=120)
        if result.returncode != 0:
            fail("host failed (%d): %s" % (result.returncode, result.stderr.strip()))
        with open(os.path.join(folder, "report.json")) as f:
            report = json.load(f)
        out, out_rate = sf.read(os.path.join(folder, "out.wav"), dtype="float64", always_2d=True)
        if out_rate != rate:
            fail("output rate %d" % out_rate)

        commands = report["commands"]
        if not commands[0]["answer"].get("auditionStarted"):
            fail("the master refused the kick stem: %s" % commands[0])
        # The unreadable bass stem: the master gives the mix back (mode 0).
        if not commands[1]["answer"].get("auditionStarted"):
            fail("the bass stem exists and should start loading: %s" % commands[1])

        audio = pcm.astype(np.float64) / 32768.0
        segments = oracle_segments(audio, rate)
        expected_segments = [(0, 17 * B), (20 * B, 26 * B)]
        if segments != expected_segments:
            fail("oracle segments %s, construction says %s" % (segments, expected_segments))

        sent = commands[0]["sample"]
        stop = commands[1]["sample"]
        # The stem starts at a block boundary after the command: find which by the best fit.
        want, period = looped(audio, segments, rate, stop - sent)
        best = None
        for start in range((sent // block) * block, stop - len(period), block):
            n = min(len(period), stop - start)
            err = np.max(np.abs(out[start:start + n] - want[:n]))
            if best is None or err < best[1]:
                best = (start, err)
            if err < 1e-6:
                break
        start, err = best
        if err > 1e-6:
            fail("no block boundary after the command starts the expected loop (best error %g)" % err)
        print("stem starts %d samples (%.1f ms) after the command" % (start - sent, 1000.0 * (start - sent) / rate))

        if np.max(np.abs(out[:start])) != 0.0:
            fail("sound before the stem was handed over (the mix is silent, loading is silent)")

        # Segment by segment over every whole loop before the next command.
        end = start
        loops = 0
        while True:
            ok = True
            for s, e in segments:
                n = e - s
                if end + n > stop:
                    ok = False
                    break
                got = out[end:end + n]
                ref = want[end - start:end - start + n]
                seg_err = np.max(np.abs(got - ref))
                if seg_err > 1e-6:
                    fail("loop %d, segment %d..%d: error %g" % (loops, s, e, seg_err))
                # The 10 ms fades: silent first sample, full level in the middle.
                if got[0].any():
                    fail("segment %d..%d does not fade in from silence" % (s, e))
                end += n
            if not ok:
                break
            loops += 1
        if loops < 1:
            fail("no whole loop was heard")
        print("%d whole loops, %d segments each, match the oracle" % (loops, len(segments)))

        # After the unreadable stem: back to the (silent) mix, and the reason is kept.
        tail = out[stop + int(0.3 * rate):]
        if np.max(np.abs(tail)) != 0.0:
            fail("the output did not go back to the mix after an unreadable stem")
    print("ok")


if __name__ == "__main__":
    main()
