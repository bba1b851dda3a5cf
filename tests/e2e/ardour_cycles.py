#!/usr/bin/python3
"""The plug-ins' whole life in a real DAW: Ardour 7, headless (ardour7-lua) on its dummy backend.

    ardour_cycles.py --format VST3|LV2 --receiver BUNDLE --master BUNDLE [--cycles N]
                     [--export]

A session with a receiver on two mono tracks and a stereo track and the master on the mix
bus is loaded, played, has one receiver removed, is played again and closed, N times in one
Ardour process. It must end with every cycle done, no plug-in thread left after each
close, and, for plug-ins built with the address sanitizer, no report from it.

--export adds an offline render through Session:simple_export() before and after the
removal. Ardour 7.3's own export from Lua corrupts its heap now and then with no plug-in of
ours installed, so that step is not part of the regular check.
"""

import argparse
import os
import time

from ardour_env import ArdourEnvironment, fail

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--format", choices=["VST3", "LV2"], required=True)
    ap.add_argument("--receiver", required=True)
    ap.add_argument("--master", required=True)
    ap.add_argument("--cycles", type=int, default=20)
    ap.add_argument("--export", action="store_true")
    args = ap.parse_args()
    ardour = ArdourEnvironment(args.format, [args.receiver, args.master], export=args.export)
    work = ardour.work
    ardour.env.update(TQ_SESSION_DIR=os.path.join(work, "session"), TQ_CYCLES=str(args.cycles))

    started = time.monotonic()
    run = ardour.run(os.path.join(HERE, "ardour_cycles.lua"), timeout=60 + 30 * args.cycles)
    seconds = time.monotonic() - started
    out = run.stdout + run.stderr
    done = [line for line in out.splitlines() if line.startswith("cycle ")]
    print("\n".join(done))
    print(f"{args.format}: {len(done)} of {args.cycles} cycles in {seconds:.1f} s, Ardour exit {run.returncode}")
    ardour.fail_on_sanitizer_reports()
    if run.returncode != 0 or "all cycles done" not in out:
        fail("Ardour did not finish every cycle:\n" + out[-4000:])
    leftover = [line for line in done if not line.endswith("left: 0 ")]
    if leftover:
        fail("plug-in threads still ran after a close: " + "; ".join(leftover))
    ardour.remove()
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
