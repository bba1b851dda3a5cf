#!/usr/bin/python3
"""End-to-end checks of the built receiver plug-in in the session host.

    receiver_e2e.py slots --host HOST --receiver BUNDLE --master BUNDLE
    receiver_e2e.py state --host HOST --receiver BUNDLE
    receiver_e2e.py match --host HOST --receiver BUNDLE --master BUNDLE --reference-state TOOL [--rate HZ]

slots: a generated multitrack (kick, snare, hats, bass, keys, vocal, a drum bus) plays in
real time with a receiver on every track and on the bus and the master on the mix bus;
every receiver claims a slot of its own, publishes its track's name, names its group from
it and publishes a measured level and spectrum.
state: a receiver's state (amount and stem assignment) saved by the host comes back in a
new instance and is saved again byte for byte.
match: the same kind of multitrack, but mixed differently from a reference song of the same
parts: with the reference in the master's state, Learn runs to the end in the session host
and the receivers' corrections bring the mix's long-term spectrum closer to the
reference's, measured from the written mix with numpy. With --rate the session runs at that
rate, its tracks resampled to it, while the reference stays at 44.1 kHz as references are
measured: the match must hold, and the mix must not clip, at any session rate.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from master_e2e import bundle_of, fail, fresh_env, run_host  # noqa: E402
from spectrum_distance import band_levels, shape_distance  # noqa: E402

RATE = 48000
BLOCK_SIZE = 58120
SLOTS_OFFSET = 1400
SLOT_SIZE = 2328

# Track or bus name, expected group (0 Kick .. 6 Drum bus).
CHANNELS = [("Kick In", 0), ("Snare Top", 1), ("HiHat", 2), ("Bass DI", 3), ("Rhodes Keys", 4),
            ("Lead Vox 2", 5), ("Drum Bus", 6)]


def stems(seconds):
    """Six short stems with the character of their names, stereo float."""
    n = int(RATE * seconds)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(5)
    beat = (t % 0.5)
    kick = np.sin(2 * np.pi * (40 + 70 * np.exp(-beat * 30)) * beat) * np.exp(-beat * 12) * 0.5
    snare_t = (t + 0.5) % 1.0
    snare = rng.standard_normal(n) * np.exp(-snare_t * 25) * 0.25
    hats = np.diff(rng.standard_normal(n + 1)) * np.exp(-(t % 0.25) * 60) * 0.1
    bass = np.sign(np.sin(2 * np.pi * 55 * t)) * 0.15
    keys = sum(np.sin(2 * np.pi * f * t) for f in (220, 277.18, 329.63)) * 0.08
    vocal = np.sin(2 * np.pi * (440 + 20 * np.sin(2 * np.pi * 5.5 * t)) * t) * 0.2
    return {"kick": kick, "snare": snare, "hats": hats, "bass": bass, "keys": keys, "vocal": vocal}


def read_slots(folder):
    with open(os.path.join(folder, "data", "Tonequill", "shared-v14.shm"), "rb") as f:
        data = f.read()
    if len(data) != BLOCK_SIZE:
        fail("shared block is %d bytes" % len(data))
    slots = []
    for j in range(24):
        o = SLOTS_OFFSET + j * SLOT_SIZE
        name = data[o + 32:o + 96].split(b"\0")[0].decode("utf-8", "replace")
        resolved, guessed = struct.unpack_from("<ii", data, o + 20)
        meter = struct.unpack_from("<f", data, o + 100)[0]
        ltas = struct.unpack_from("<28f", data, o + 124)
        slots.append({"name": name, "resolved": resolved, "guessed": guessed, "meter": meter, "ltas": ltas,
                      "owner": struct.unpack_from("<i", data, o)[0]})
    return slots


def check_slots(args, folder):
    seconds = 3.0
    for name, audio in stems(seconds).items():
        sf.write(os.path.join(folder, name + ".wav"), np.stack([audio, audio], 1).astype(np.float32), RATE,
                 subtype="FLOAT")
    receiver = {"path": args.receiver}
    files = ["kick", "snare", "hats", "bass", "keys", "vocal"]
    tracks = [{"name": CHANNELS[i][0], "file": files[i] + ".wav", "plugins": [receiver],
               "output": "Drum Bus" if i < 3 else "mix"} for i in range(6)]
    session = {
        "sampleRate": RATE, "blockSize": 512, "realtime": True,
        "buses": [{"name": "Drum Bus", "output": "mix", "plugins": [receiver]}],
        "tracks": tracks,
        "mix": {"plugins": [{"path": args.master}], "write": "mix.wav"},
    }
    run_host(args.host, session, folder, fresh_env(folder))

    slots = [s for s in read_slots(folder) if s["name"]]
    by_name = {s["name"]: s for s in slots}
    if len(slots) != len(CHANNELS):
        fail("%d slots carry a name, expected %d: %s" % (len(slots), len(CHANNELS), [s["name"] for s in slots]))
    for name, group in CHANNELS:
        s = by_name.get(name)
        if s is None:
            fail("no slot published the name %r" % name)
        if s["guessed"] != group or s["resolved"] != group:
            fail("%r: guessed %d, resolved %d, expected %d" % (name, s["guessed"], s["resolved"], group))
        if not s["meter"] > -60.0:
            fail("%r: meter %.1f dB, the receiver measured nothing" % (name, s["meter"]))
        if max(s["ltas"]) <= -79.0:
            fail("%r: no long-term spectrum published" % name)
        if s["owner"] != 0:
            fail("%r: slot still owned after the host closed" % name)
    print("%d receivers claimed slots of their own and named their groups: %s"
          % (len(slots), ", ".join("%s=%d" % (n, g) for n, g in CHANNELS)))


JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def receiver_bytes_in_vst3_state(state):
    """The processor's own bytes inside a VST3 state file: the component block is written
    in JUCE's own memory-block text (size, '.', six bits per character, low bits first)."""
    text = state.decode("utf-8", "replace")
    start = text.find("<IComponent>")
    end = text.find("</IComponent>")
    if start < 0 or end < 0:
        fail("no component state in the VST3 state file")
    size, _, digits = text[start + len("<IComponent>"):end].partition(".")
    value = 0
    for i, c in enumerate(digits):
        value |= JUCE_BASE64.index(c) << (6 * i)
    data = value.to_bytes((6 * len(digits) + 7) // 8 + 1, "little")[: int(size)]
    at = data.find(b"VC2!")
    return data[at:] if at >= 0 else data


def check_state(args, folder):
    sf.write(os.path.join(folder, "in.wav"), np.zeros((RATE // 4, 2), np.float32), RATE, subtype="FLOAT")
    env = fresh_env(folder)
    first = {"tracks": [{"name": "Lead Vox", "file": "in.wav",
                         "plugins": [{"path": args.receiver, "parameters": {"localAmount": 0.35},
                                      "saveState": "a.state"}]}]}
    run_host(args.host, first, folder, env)
    second = {"tracks": [{"name": "Lead Vox", "file": "in.wav",
                          "plugins": [{"path": args.receiver, "loadState": "a.state", "saveState": "b.state"}]}],
              "report": "report.json"}
    run_host(args.host, second, folder, env)
    a = open(os.path.join(folder, "a.state"), "rb").read()
    b = open(os.path.join(folder, "b.state"), "rb").read()
    if a != b:
        fail("state saved after reload differs (%d vs %d bytes)" % (len(a), len(b)))
    report = json.load(open(os.path.join(folder, "report.json")))
    params = report["channels"][0]["plugins"][0]["parameters"]
    amount = [p["value"] for p in params if p["name"] == "Amount"]
    if not amount or abs(amount[0] - 0.35) > 1e-4:
        fail("Amount after reload is %r, expected 0.35" % amount)
    if args.receiver.endswith(".vst3"):
        inner = receiver_bytes_in_vst3_state(a)
        if not inner.startswith(b"VC2!") or b'assignedStem="-1"' not in inner or b'"localAmount"' not in inner:
            fail("the VST3 state does not carry the receiver's tree: %r" % inner[:120])
    print("receiver state round-trips through the host (%d bytes)" % len(a))


MATCH_RATE = 44100  # the rate references are measured at
LOOP_SECONDS = 4.0
FILES = ["kick", "snare", "hats", "bass", "keys", "vocal"]


def reference_and_user_stems():
    """The reference song's stems and the user's mix of the same parts: kick and bass 8 dB
    down, hats 8 dB up, the vocal dull (its highs 9 dB down) and the keys harsh (a
    high-passed copy added). Stereo float, one loop long.

    The drums are plain hits that decay to silence and the vocal sings with rests, as real
    parts do: Learn must find the drum bus among receivers whose own level comes and goes."""
    from scipy import signal

    n = int(MATCH_RATE * LOOP_SECONDS)
    t = np.arange(n) / MATCH_RATE
    rng = np.random.default_rng(11)

    def hits(period, offset, decay):
        since = (t - offset) % period
        return np.exp(-since * decay)

    beat = t % 0.5
    ref = {
        "kick": np.sin(2 * np.pi * (45 + 60 * np.exp(-beat * 30)) * beat) * hits(0.5, 0, 12) * 0.35,
        "snare": signal.sosfilt(signal.butter(2, [180, 6000], "bandpass", fs=MATCH_RATE, output="sos"),
                                rng.standard_normal(n)) * hits(1.0, 0.5, 25) * 0.12,
        "hats": signal.sosfilt(signal.butter(2, 6000, "highpass", fs=MATCH_RATE, output="sos"),
                               rng.standard_normal(n)) * hits(0.25, 0, 60) * 0.05,
        "bass": np.sign(np.sin(2 * np.pi * 55 * t)) * 0.15,
        # Keys with overtones and a vocal with harmonics and breath, so that tone shows.
        "keys": sum(np.sin(2 * np.pi * f * k * t) / k ** 1.5 for f in (220, 277.18, 329.63)
                    for k in range(1, 8)) * 0.05,
    }
    phase = 2 * np.pi * np.cumsum(220 + 8 * np.sin(2 * np.pi * 5.5 * t)) / MATCH_RATE
    in_bar = t % 2.0  # a phrase of 1.5 s in every bar, then a rest
    sung = np.clip(np.minimum(in_bar, 1.5 - in_bar) / 0.05, 0.0, 1.0)
    ref["vocal"] = (sum(np.sin(k * phase) / k for k in range(1, 24)) * 0.12 + rng.standard_normal(n) * 0.01) * sung

    def filtered(kind, hz, x):
        sos = signal.butter(4, hz, kind, fs=MATCH_RATE, output="sos")
        # Filtered over two loops so the loop's start carries its end's tail.
        return signal.sosfilt(sos, np.concatenate([x, x]))[len(x):]

    user = dict(ref)
    user["kick"] = ref["kick"] * 10 ** (-8 / 20)
    user["bass"] = ref["bass"] * 10 ** (-8 / 20)
    user["hats"] = ref["hats"] * 10 ** (8 / 20)
    user["vocal"] = filtered("lowpass", 2000, ref["vocal"]) + 0.35 * filtered("highpass", 2000, ref["vocal"])
    user["keys"] = ref["keys"] + 2.0 * filtered("highpass", 1500, ref["keys"])
    stereo = lambda d: {k: np.stack([v, v], 1).astype(np.float32) for k, v in d.items()}  # noqa: E731
    return stereo(ref), stereo(user)


def check_match(args, folder):
    from fractions import Fraction

    from scipy import signal

    ref, user = reference_and_user_stems()
    rate = args.rate
    if rate != MATCH_RATE:
        ratio = Fraction(rate, MATCH_RATE)
        user = {k: signal.resample_poly(v, ratio.numerator, ratio.denominator, axis=0).astype(np.float32)
                for k, v in user.items()}
    for name in FILES:
        sf.write(os.path.join(folder, name + ".wav"), user[name], rate, subtype="FLOAT")
        sf.write(os.path.join(folder, "ref-" + name + ".wav"), ref[name], MATCH_RATE, subtype="FLOAT")
    ref_drums = ref["kick"] + ref["snare"] + ref["hats"]
    ref_mix = ref_drums + ref["bass"] + ref["keys"] + ref["vocal"]
    sf.write(os.path.join(folder, "ref-drums.wav"), ref_drums, MATCH_RATE, subtype="FLOAT")
    sf.write(os.path.join(folder, "ref-mix.wav"), ref_mix, MATCH_RATE, subtype="FLOAT")

    env = fresh_env(folder)
    # Groups in code order: kick, snare, cymbals, bass, other, vocals, drum bus.
    refs = ["ref-mix", "ref-kick", "ref-snare", "ref-hats", "ref-bass", "ref-keys", "ref-vocal", "ref-drums"]
    tool = subprocess.run([args.reference_state, "reference.state", "Reference song"] + [r + ".wav" for r in refs],
                          cwd=folder, env=env, capture_output=True, text=True)
    if tool.returncode != 0:
        fail("the reference state was not written: " + tool.stderr.strip())

    receiver = {"path": args.receiver}
    tracks = [{"name": CHANNELS[i][0], "file": FILES[i] + ".wav", "loop": True, "plugins": [receiver],
               "output": "Drum Bus" if i < 3 else "mix"} for i in range(6)]
    at, then = 2 * LOOP_SECONDS, 4 * LOOP_SECONDS
    session = {
        "sampleRate": rate, "blockSize": 512,
        "buses": [{"name": "Drum Bus", "output": "mix", "plugins": [receiver]}],
        "tracks": tracks,
        "mix": {"plugins": [{"path": args.master, "loadPreset": "reference.state"}], "write": "mix.wav"},
        "report": "report.json",
        "learn": {"at": at, "then": then, "timeout": 240},
    }
    run_host(args.host, session, folder, env, timeout=420)

    report = json.load(open(os.path.join(folder, "report.json")))
    if report.get("timers") != "rendered":
        fail("the plug-ins' timers ran on the clock, not on the rendered audio: %r" % report.get("timers"))
    learn = report["learn"]
    status = learn["status"]
    if not (status.get("learned") and status.get("phase") == 4 and status.get("correctionsActive")):
        fail("Learn did not leave the master learned with corrections on: %r" % status)
    # The drums reach the mix only through the drum bus: Learn must have found the bus's
    # receiver carrying each of them, and played all three in the bus's own pass.
    kick, snare, cymbals, drum_bus = 0, 1, 2, 6
    groups = status.get("groups", [])
    found = {g: (groups[g]["carrierGroups"], groups[g]["includedGroups"]) for g in range(len(groups))}
    expected = {g: (0, 0) for g in range(7)}
    for g in (kick, snare, cymbals):
        expected[g] = (1 << drum_bus, 0)
    expected[drum_bus] = (0, (1 << kick) | (1 << snare) | (1 << cymbals))
    if found != expected:
        fail("Learn found other routes than the session's (group: carrier groups, included groups): %r, "
             "expected %r" % (found, expected))
    mix = sf.read(os.path.join(folder, "mix.wav"), dtype="float32", always_2d=True)[0]
    loop = int(LOOP_SECONDS * rate)
    # Whole loops: the one before Learn began, and the last two, heard well after it ended.
    before = mix[loop:2 * loop]
    after = mix[-2 * loop:]
    if learn["finishSample"] + 2 * loop > mix.shape[0] - 2 * loop:
        fail("the session did not play long enough after Learn")

    target = band_levels(np.concatenate([ref_mix, ref_mix]), MATCH_RATE)
    d_before, offset_before = shape_distance(band_levels(before, rate), target)
    d_after, offset_after = shape_distance(band_levels(after, rate), target)
    over = int((np.abs(mix) > 1.0).sum())
    print("At %d Hz Learn took %.1f s of audio; mix spectrum vs reference (third-octave RMS, level taken "
          "out): %.2f dB before, %.2f dB after (level %+.1f dB before, %+.1f dB after); %d samples over 0 dBFS"
          % (rate, (learn["finishSample"] - learn["startSample"]) / rate, d_before, d_after,
             offset_before, offset_after, over))
    if over > 0:
        fail("the mix clipped: %d samples over 0 dBFS" % over)
    if not d_after < 0.5 * d_before:
        fail("the corrections did not bring the mix's spectrum toward the reference: %.2f dB -> %.2f dB"
             % (d_before, d_after))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["slots", "state", "match"])
    parser.add_argument("--host", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--master")
    parser.add_argument("--reference-state")
    parser.add_argument("--rate", type=int, default=MATCH_RATE, help="the session's sample rate (match)")
    args = parser.parse_args()
    args.receiver = bundle_of(args.receiver)
    if args.reference_state:
        args.reference_state = os.path.abspath(args.reference_state)
    if args.master:
        args.master = bundle_of(args.master)
    with tempfile.TemporaryDirectory(prefix="tq-receiver-e2e-") as folder:
        {"slots": check_slots, "state": check_state, "match": check_match}[args.check](args, folder)


if __name__ == "__main__":
    main()
