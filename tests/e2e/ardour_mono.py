#!/usr/bin/python3
"""Mono and stereo routes keep their audio through the plug-ins in Ardour 7 (headless,
ardour7-lua, dummy backend), in the layouts Ardour gives them, and a mono track takes no
width change.

    ardour_mono.py --format VST3|LV2 --receiver BUNDLE --master BUNDLE [--attempts N]

One session measures what each route sends out, without and then with our plug-in inserted:
a mono track with strict I/O, a mono track without it, a stereo track, a stereo track whose
second channel carries only a quiet source 40 dB down (each with a receiver), and a mono bus
with strict I/O and one without (each with the master). Every route listens to white noise
from backend inputs of its own, and a probe on a bus of its own keeps the mean square of
each of its two outputs over a few seconds. Each output channel's level with the plug-in
must be within 0.1 dB of the same channel without it, plus the pan law where the plug-in
turns one channel into two (Ardour pans a mono route to its two outputs at -3 dB, and passes
a two-channel plug-in output on unpanned).

Then this script stands in for the master: it keeps the master's heartbeat in the shared
block and writes a correction into every receiver's slot, as the master sends one, three
times: "flat" (+3 dB of gain, the width amount at 0), "narrower" (every width band's side
-12 dB) and "wider" (side +6 dB, decorrelation and side EQ). With strict I/O Ardour hands a
mono track's plug-in a second input pin wired to nothing; such a track must play the flat
correction 3 dB up and both width changes at the flat correction's level (within 0.1 dB),
and its receiver must publish no width (below -30 dB in every band). The stereo track whose
second channel is live, however quiet, keeps the width it measures (above -3 dB: two
unrelated noises read 0 dB).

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
import glob
import math
import mmap
import os
import shutil
import struct
import subprocess
import threading
import time

from ardour_env import ArdourEnvironment, fail

HERE = os.path.dirname(os.path.abspath(__file__))
TOLERANCE_DB = 0.1
PAN_LAW_DB = 20 * math.log10(math.sqrt(2))
GAIN_DB = 3.0
MONO_WIDTH_DB = -30.0
ONE_SIDED_WIDTH_DB = -3.0

# route, (plug-in input, output channels) Ardour must settle on, level change allowed
ROWS = [
    ("MonoStrict", (1, 1), 0.0),
    ("MonoLoose", (1, 2), PAN_LAW_DB),
    ("Stereo", (2, 2), 0.0),
    ("StereoOneSided", (2, 2), 0.0),
    ("BusStrict", (1, 1), 0.0),
    ("BusLoose", (1, 2), PAN_LAW_DB),
]
# route, correction, the correction it is compared with, level change: mono tracks whose
# second pin Ardour leaves silent take no width change.
CORRECTION_ROWS = [
    ("MonoStrict", "flat", "on", GAIN_DB),
    ("MonoStrict", "narrower", "flat", 0.0),
    ("MonoStrict", "wider", "flat", 0.0),
]
# route, published width must lie below (True) or above (False) the limit in every band
WIDTH_ROWS = [
    ("MonoStrict", True, MONO_WIDTH_DB),
    ("StereoOneSided", False, ONE_SIDED_WIDTH_DB),
]


class BlockMaster:
    """The master's side of the shared block, written from its layout tables: the heartbeat,
    the corrections switch, and a slot's correction under its sequence counter."""

    SLOTS, SLOT_BASE, SLOT_SIZE = 24, 1400, 2328
    HEARTBEAT, CORRECTIONS_ACTIVE = 8, 36
    APPLIED_GAIN, ANALYSIS_SEQ, WIDTH = 116, 120, 236
    CORRECTION_SEQ, CORRECTION, CORRECTIONS_PRESENT = 1220, 1224, 2320
    # corrEqDb[16] corrFineDb[224] corrGainDb corrSideDb[3] corrSynthDb[3] corrDynamicsDb
    # corrSpreadDb hpHz lpHz widthAlgo trimDb eqAmount balanceAmount widthAmount
    # dynamicsAmount autoSideDb[3] autoSynthDb[3] autoTech autoParamMs autoSideEqDb[8] sideEq
    CORRECTION_FORMAT = "<16f224ff3f3fffffifffff3f3fif8fi"

    def __init__(self, path):
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), 0)
        self.stop = threading.Event()
        self.beat = threading.Thread(target=self.keep_alive, daemon=True)
        self.beat.start()

    def keep_alive(self):
        # Heartbeats are whole wall-clock seconds times 1000.
        while not self.stop.wait(0.2):
            struct.pack_into("<q", self.map, self.HEARTBEAT, int(time.time()) * 1000)
            struct.pack_into("<i", self.map, self.CORRECTIONS_ACTIVE, 1)

    def slot(self, index, offset):
        return self.SLOT_BASE + self.SLOT_SIZE * index + offset

    def word(self, fmt, index, offset):
        return struct.unpack_from(fmt, self.map, self.slot(index, offset))[0]

    def write_correction(self, index, gain_db, width_amount, side_db, synth_db, side_eq_db):
        words = ([0.0] * 16 + [0.0] * 224 + [gain_db] + [0.0] * 3 + [-100.0] * 3 + [0.0, 0.0, 0.0, 0.0]
                 + [3, 0.0, 1.0, 1.0, width_amount, 0.0] + side_db + synth_db + [2, 4.0] + side_eq_db
                 + [1 if any(side_eq_db) else 0])
        data = struct.pack(self.CORRECTION_FORMAT, *words)
        seq = self.slot(index, self.CORRECTION_SEQ)
        count = struct.unpack_from("<I", self.map, seq)[0] & ~1
        struct.pack_into("<I", self.map, seq, count + 1)
        self.map[self.slot(index, self.CORRECTION):self.slot(index, self.CORRECTION) + len(data)] = data
        struct.pack_into("<I", self.map, seq, count + 2)

    def set_present(self, index, present):
        struct.pack_into("<i", self.map, self.slot(index, self.CORRECTIONS_PRESENT), 1 if present else 0)

    def applied_gain(self, index):
        return self.word("<f", index, self.APPLIED_GAIN)

    def widths(self, index):
        """The slot's published width bands, read whole under its sequence counter."""
        while True:
            before = self.word("<I", index, self.ANALYSIS_SEQ)
            values = struct.unpack_from("<3f", self.map, self.slot(index, self.WIDTH))
            if before % 2 == 0 and self.word("<I", index, self.ANALYSIS_SEQ) == before:
                return values
            time.sleep(0.01)

    def close(self):
        self.stop.set()
        self.beat.join()
        self.map.close()
        self.file.close()


CORRECTIONS = {
    # name: width amount, side (dB per width band), decorrelation (dB), side EQ (dB per octave)
    "flat": (0.0, [-12.0] * 3, [-100.0] * 3, [0.0] * 8),
    "narrower": (1.0, [-12.0] * 3, [-100.0] * 3, [0.0] * 8),
    "wider": (1.0, [6.0] * 3, [-100.0, -6.0, -6.0], [3.0, -3.0] * 4),
}


def wait_for(what, done, timeout=60):
    deadline = time.monotonic() + timeout
    while not done():
        if time.monotonic() > deadline:
            fail(f"{what} within {timeout} s")
        time.sleep(0.02)


def apply_correction(master, slots, name):
    """Takes the receivers' corrections away, then gives them `name`; answers once every
    receiver has taken it (its applied gain leaves 0, where it stays while not correcting)."""
    for index in slots.values():
        master.set_present(index, False)
    wait_for("the receivers let their corrections go",
             lambda: all(master.applied_gain(i) == 0.0 for i in slots.values()))
    amount, side, synth, side_eq = CORRECTIONS[name]
    for index in slots.values():
        master.write_correction(index, GAIN_DB, amount, side, synth, side_eq)
        master.set_present(index, True)
    wait_for(f"the receivers took the correction {name}",
             lambda: all(master.applied_gain(i) != 0.0 for i in slots.values()))


def to_db(mean_square):
    return 10 * math.log10(mean_square) if mean_square > 0 else -math.inf


def session(ardour, handshake):
    """Runs the session, writing the corrections it asks for; answers (exit code, output,
    the receivers' published widths by route)."""
    folder = os.path.join(ardour.env["XDG_DATA_HOME"], "Tonequill")
    env = dict(ardour.env, TQ_HANDSHAKE=handshake, TQ_BLOCK_FOLDER=folder)
    run = subprocess.Popen(["ardour7-lua", os.path.join(HERE, "ardour_mono.lua")], env=env,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    timer = threading.Timer(180, run.kill)
    timer.start()
    out, slots, widths, master = [], {}, {}, None
    try:
        for line in run.stdout:
            out.append(line.rstrip("\n"))
            words = line.split()
            if words[:1] == ["slot"] and len(words) == 3:
                slots[words[1]] = int(words[2])
            elif words[:1] == ["correction"] and len(words) == 2:
                if master is None:
                    found = glob.glob(os.path.join(folder, "shared-v*.shm"))
                    if len(found) != 1:
                        fail(f"not one shared block in the data folder: {found}")
                    master = BlockMaster(found[0])
                apply_correction(master, slots, words[1])
                open(os.path.join(handshake, words[1] + ".go"), "w").close()
            elif line.startswith("all levels measured"):
                widths = {route: master.widths(index) for route, index in slots.items()}
        run.wait()
    finally:
        timer.cancel()
        if master is not None:
            master.close()
    return run.returncode, "\n".join(out), widths


def parse(out):
    """The layouts, plug-in pins and levels (dB per output channel) the session printed."""
    layouts, pins, levels = {}, {}, {}
    for line in out.splitlines():
        words = line.split()
        if words[:1] in (["layout"], ["pins"]) and len(words) == 4:
            (layouts if words[0] == "layout" else pins)[words[1]] = (int(words[2]), int(words[3]))
        elif words[:1] == ["level"] and len(words) == 5:
            levels[(words[1], words[2])] = [to_db(float(w)) for w in words[3:]]
    return layouts, pins, levels


def compare(name, levels, state, base, allowed_db):
    """Answers (ok, shown) for the levels of `name` in `state` against those in `base`."""
    before, after = levels.get((name, base)), levels.get((name, state))
    if before is None or after is None:
        fail(f"no levels for {name} {base} and {state}")
    ok = all(abs(a - b - allowed_db) <= TOLERANCE_DB for b, a in zip(before, after))
    return ok, ", ".join(f"{b:.2f} -> {a:.2f} dB" for b, a in zip(before, after))


def check_rows(layouts, pins, levels, widths):
    """Prints the tables; returns the failed rows."""
    failed = []
    for name, expected_layout, allowed_db in ROWS:
        ok, shown = compare(name, levels, "on", "off", allowed_db)
        layout = layouts.get(name)
        ok = ok and layout == expected_layout
        print(f"{'ok  ' if ok else 'FAIL'} {name:<14} layout {layout} (expected {expected_layout}), "
              f"plug-in pins {pins.get(name)}, allowed change {allowed_db:+.2f} dB: {shown}")
        if not ok:
            failed.append(name)
    for name, state, base, allowed_db in CORRECTION_ROWS:
        ok, shown = compare(name, levels, state, base, allowed_db)
        print(f"{'ok  ' if ok else 'FAIL'} {name:<14} {state} against {base}, "
              f"allowed change {allowed_db:+.2f} dB: {shown}")
        if not ok:
            failed.append(f"{name} {state}")
    for name, below, limit in WIDTH_ROWS:
        published = widths.get(name)
        if published is None:
            fail(f"no published width for {name}")
        ok = all((w < limit) if below else (w > limit) for w in published)
        print(f"{'ok  ' if ok else 'FAIL'} {name:<14} published width "
              f"{', '.join(f'{w:.1f}' for w in published)} dB, {'below' if below else 'above'} {limit:.0f} dB")
        if not ok:
            failed.append(f"{name} width")
    for name in sorted(set(widths) - {n for n, _, _ in WIDTH_ROWS}):
        print(f"     {name:<14} published width {', '.join(f'{w:.1f}' for w in widths[name])} dB")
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
        handshake = os.path.join(ardour.work, "handshake")
        os.makedirs(handshake)
        returncode, out, widths = session(ardour, handshake)
        ardour.fail_on_sanitizer_reports()
        if "all levels measured" in out:
            break
        if returncode < 0:
            crashes += 1
            said = [line for line in out.splitlines() if "call-slot" not in line]
            print(f"attempt {attempt}: Ardour died (signal {-returncode}) before every level "
                  f"was measured; run again. Its last words:\n" + "\n".join(said[-5:]))
            ardour.remove()
            continue
        fail(f"the session did not finish (Ardour exit {returncode}):\n" + out[-4000:])
    else:
        fail(f"Ardour died in each of {args.attempts} attempts before every level was measured")

    layouts, pins, levels = parse(out)
    failed = check_rows(layouts, pins, levels, widths)
    print(f"{args.format}: Ardour crashes of its own, run again: {crashes}")
    total = len(ROWS) + len(CORRECTION_ROWS) + len(WIDTH_ROWS)
    if failed:
        fail(f"{len(failed)} of {total} rows failed: {', '.join(failed)}")
    ardour.remove()
    print(f"{total} passed, 0 failed")


if __name__ == "__main__":
    main()
