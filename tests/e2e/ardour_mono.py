#!/usr/bin/python3
"""Mono and stereo routes keep their audio through the plug-ins in Ardour 7 (headless,
ardour7-lua, dummy backend), in the layouts Ardour gives them.

    ardour_mono.py --format VST3|LV2 --receiver BUNDLE --master BUNDLE [--attempts N]
                   [--budget SECONDS]

One session renders each route alone through Ardour's export, without and then with our
plug-in inserted: a mono track with strict I/O, a mono track without it, a stereo track
(each with a receiver), and a mono bus with strict I/O and one without (each with the
master). Every route listens to white noise from backend inputs of its own, so a render
is compared by level: each output channel's RMS with the plug-in must be within 0.1 dB of
the same channel without it, plus the pan law where the plug-in turns one channel into two
(Ardour pans a mono route to the stereo master at -3 dB, and passes a two-channel plug-in
output to it unpanned).

Ardour 7.3's export from Lua crashes Ardour by itself, with no plug-in of ours in the
session as often as with them: in our runs about every other session of ten renders, at
times more. A run whose Ardour dies of a signal before every render is written is run again
(up to --attempts times within --budget seconds) and counted apart from the rows' results.
"""

import argparse
import math
import os
import sys
import time

import numpy as np
import soundfile as sf

from ardour_env import ArdourEnvironment, fail

HERE = os.path.dirname(os.path.abspath(__file__))
TOLERANCE_DB = 0.1
PAN_LAW_DB = 20 * math.log10(math.sqrt(2))

# route, (plug-in input, output channels) Ardour must settle on, level change allowed
ROWS = [
    ("MonoStrict", (1, 1), 0.0),
    ("MonoLoose", (1, 2), PAN_LAW_DB),
    ("Stereo", (2, 2), 0.0),
    ("BusStrict", (1, 1), 0.0),
    ("BusLoose", (1, 2), PAN_LAW_DB),
]


def rms_db(samples):
    power = float(np.mean(np.square(samples.astype(np.float64))))
    return 10 * math.log10(power) if power > 0 else -math.inf


def render_of(folder, label):
    names = [n for n in os.listdir(folder) if n.startswith(label) and n.endswith(".wav")]
    if len(names) != 1:
        fail(f"expected one render {label}*.wav in {folder}, found {names}")
    audio, _ = sf.read(os.path.join(folder, names[0]), always_2d=True)
    return audio


def check_rows(renders, layouts):
    """Prints the table; returns the failed rows."""
    failed = []
    for name, expected_layout, allowed_db in ROWS:
        without = render_of(renders, name + "-off")
        with_plugin = render_of(renders, name + "-on")
        levels = [(rms_db(without[:, c]), rms_db(with_plugin[:, c])) for c in range(without.shape[1])]
        changes = [w - wo for wo, w in levels]
        layout = layouts.get(name)
        ok = layout == expected_layout and all(abs(d - allowed_db) <= TOLERANCE_DB for d in changes)
        shown = ", ".join(f"{wo:.2f} -> {w:.2f} dB" for wo, w in levels)
        print(f"{'ok  ' if ok else 'FAIL'} {name:<11} layout {layout} (expected {expected_layout}), "
              f"allowed change {allowed_db:+.2f} dB: {shown}")
        if not ok:
            failed.append(name)
    return failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--format", choices=["VST3", "LV2"], required=True)
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--master", required=True)
    ap.add_argument("--attempts", type=int, default=40)
    ap.add_argument("--budget", type=float, default=420, help="seconds for the attempts together")
    args = ap.parse_args()

    crashes = 0
    deadline = time.monotonic() + args.budget
    for attempt in range(1, args.attempts + 1):
        if time.monotonic() > deadline:
            fail(f"Ardour died in each of {attempt - 1} attempts in {args.budget:.0f} s before its "
                 "renders were written")
        ardour = ArdourEnvironment(args.format, [args.receiver, args.master], export=True)
        ardour.env["TQ_SESSION_DIR"] = session = os.path.join(ardour.work, "session")
        run = ardour.run(os.path.join(HERE, "ardour_mono.lua"), timeout=120)
        out = run.stdout + run.stderr
        ardour.fail_on_sanitizer_reports()
        if "all renders done" in out:
            break
        if run.returncode < 0:
            crashes += 1
            said = [line for line in out.splitlines() if "call-slot" not in line]
            print(f"attempt {attempt}: Ardour died (signal {-run.returncode}) before its renders "
                  f"were written; run again. Its last words:\n" + "\n".join(said[-5:]))
            ardour.remove()
            continue
        fail(f"the session did not finish (Ardour exit {run.returncode}):\n" + out[-4000:])
    else:
        fail(f"Ardour died in each of {args.attempts} attempts before its renders were written")

    layouts = {}
    for line in out.splitlines():
        if line.startswith("layout "):
            _, name, ins, outs = line.split()
            layouts[name] = (int(ins), int(outs))
    failed = check_rows(os.path.join(session, "renders"), layouts)
    print(f"{args.format}: Ardour crashes of its own, run again: {crashes}")
    if failed:
        fail(f"{len(failed)} of {len(ROWS)} rows changed their audio: {', '.join(failed)}")
    ardour.remove()
    print(f"{len(ROWS)} passed, 0 failed")


if __name__ == "__main__":
    main()
