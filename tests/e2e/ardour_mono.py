#!/usr/bin/python3
"""Mono and stereo routes keep their audio through the plug-ins in Ardour 7 (headless,
ardour7-lua, dummy backend), in the layouts Ardour gives them.

    ardour_mono.py --format VST3|LV2 --receiver BUNDLE --master BUNDLE [--attempts N]

One session measures what each route sends out, without and then with our plug-in inserted:
a mono track with strict I/O, a mono track without it, a stereo track (each with a
receiver), and a mono bus with strict I/O and one without (each with the master). Every
route listens to white noise from backend inputs of its own, and a probe on a bus of its own
keeps the mean square of each of its two outputs over a few seconds. Each output channel's
level with the plug-in must be within 0.1 dB of the same channel without it, plus the pan
law where the plug-in turns one channel into two (Ardour pans a mono route to its two
outputs at -3 dB, and passes a two-channel plug-in output on unpanned).

The levels are read inside Ardour's process graph rather than from exported files: Ardour
7.3's export from Lua crashed about every other session by itself. Without it a session
still dies of a signal now and then on a loaded machine (a few in a hundred), early, while
the routes are being wired: the dummy backend's thread walks a port's connections for its
latency update while the script's thread changes them. No plug-in of ours is inserted by
then; such a run is made again (up to --attempts times, about 3 s each) and counted apart
from the rows' results. The session prints its stages, so the last words of a run that died
say how far it got.
"""

import argparse
import math
import os
import shutil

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


def to_db(mean_square):
    return 10 * math.log10(mean_square) if mean_square > 0 else -math.inf


def parse(out):
    """The layouts and levels (dB per output channel) the session printed."""
    layouts, levels = {}, {}
    for line in out.splitlines():
        words = line.split()
        if words[:1] == ["layout"] and len(words) == 4:
            layouts[words[1]] = (int(words[2]), int(words[3]))
        elif words[:1] == ["level"] and len(words) == 5:
            levels[(words[1], words[2])] = [to_db(float(w)) for w in words[3:]]
    return layouts, levels


def check_rows(layouts, levels):
    """Prints the table; returns the failed rows."""
    failed = []
    for name, expected_layout, allowed_db in ROWS:
        without, with_plugin = levels.get((name, "off")), levels.get((name, "on"))
        if without is None or with_plugin is None:
            fail(f"no levels for {name}")
        changes = [w - wo for wo, w in zip(without, with_plugin)]
        layout = layouts.get(name)
        ok = layout == expected_layout and all(abs(d - allowed_db) <= TOLERANCE_DB for d in changes)
        shown = ", ".join(f"{wo:.2f} -> {w:.2f} dB" for wo, w in zip(without, with_plugin))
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
    ap.add_argument("--attempts", type=int, default=5)
    args = ap.parse_args()

    crashes = 0
    for attempt in range(1, args.attempts + 1):
        ardour = ArdourEnvironment(args.format, [args.receiver, args.master])
        ardour.env["TQ_SESSION_DIR"] = os.path.join(ardour.work, "session")
        scripts = os.path.join(ardour.env["XDG_CONFIG_HOME"], "ardour7", "scripts")
        os.makedirs(scripts)
        shutil.copy(os.path.join(HERE, "ardour_mono_probe.lua"), scripts)
        run = ardour.run(os.path.join(HERE, "ardour_mono.lua"), timeout=120)
        out = run.stdout + run.stderr
        ardour.fail_on_sanitizer_reports()
        if "all levels measured" in out:
            break
        if run.returncode < 0:
            crashes += 1
            said = [line for line in out.splitlines() if "call-slot" not in line]
            print(f"attempt {attempt}: Ardour died (signal {-run.returncode}) before every level "
                  f"was measured; run again. Its last words:\n" + "\n".join(said[-5:]))
            ardour.remove()
            continue
        fail(f"the session did not finish (Ardour exit {run.returncode}):\n" + out[-4000:])
    else:
        fail(f"Ardour died in each of {args.attempts} attempts before every level was measured")

    layouts, levels = parse(out)
    failed = check_rows(layouts, levels)
    print(f"{args.format}: Ardour crashes of its own, run again: {crashes}")
    if failed:
        fail(f"{len(failed)} of {len(ROWS)} rows changed their audio: {', '.join(failed)}")
    ardour.remove()
    print(f"{len(ROWS)} passed, 0 failed")


if __name__ == "__main__":
    main()
