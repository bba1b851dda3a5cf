#!/usr/bin/python3
"""How closely Learn and the corrections match a mix to a reference, on generated songs.

    bench/match_accuracy.py --build BUILD_DIR [--runs 3] [--parallel 2]
                            [--arrangements narrow,wide] [--routings flat,bus] [--keep DIR]

Run by hand (about two minutes of real-time playback per run). For each arrangement the
benchmark writes the parts of a short song - plain drum envelopes that decay to silence,
chords struck once a bar and left to decay, a voice with rests, a bass with sub-bass - and
mixes them twice: once as the user's mix, once, differently per stem (level, tilt,
presence, width), as the reference, whose stems add up to its mix as a separation would
give them. The reference's stems go into the master's state; the user's parts play in the
session host with a receiver on every track (flat routing), or with the drums through a
drum bus that carries a receiver of its own (bus routing); Learn runs, and the song plays
on with the corrections. Each track's corrected output is then measured against its
reference stem with numpy and scipy alone:

  balance   per stem, loudness under the mix (BS.1770, gated) against the reference's, LU RMS
  shape     per stem, third-octave spectrum with the level taken out, dB RMS, mean over stems
  width     per stem and width band (20-200, 200-3000, 3000-10000 Hz), side-to-mid ratio, dB RMS
  mix shape the whole mix's third-octave spectrum with the level taken out, dB RMS
  false carriers  receivers that Learn unmuted in another group's pass without carrying it
                  (read from the learn log)

The unmatched mix is measured the same way ("before"), so the figures have a baseline.
"""

import argparse
import concurrent.futures
import json
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import soundfile as sf
from scipy import signal

RATE = 48000
BAR = 2.0                       # 4/4 at 120 bpm
LOOP = 4 * BAR                  # the song is one loop of four bars
THIRDS = 1000.0 * 2.0 ** (np.arange(-15, 13) / 3.0)  # 31.5 Hz .. 16 kHz
WIDTH_BANDS = [(20.0, 200.0), (200.0, 3000.0), (3000.0, 10000.0)]
PARTS = ["kick", "snare", "hats", "bass", "keys", "vocals"]
GROUP_OF = {"kick": 0, "snare": 1, "hats": 2, "bass": 3, "keys": 4, "vocals": 5, "drums": 6}
TRACK_NAMES = {"kick": "Kick", "snare": "Snare", "hats": "HiHat", "bass": "Bass", "keys": "Keys",
               "vocals": "Lead Vocal"}


# ---------------------------------------------------------------- material

def parts(arrangement, seed):
    """The song's parts, stereo float, one loop long. `seed` moves noise and phases only."""
    n = int(LOOP * RATE)
    t = np.arange(n) / RATE
    rng = np.random.default_rng(seed)
    beat = t % 0.5
    out = {}
    # Kick: a falling sine on every beat, decaying to nothing - no steady floor.
    sweep = 2 * np.pi * np.cumsum(45 + 70 * np.exp(-beat * 30)) / RATE
    kick = np.sin(sweep) * np.exp(-beat * 9) * 0.5
    out["kick"] = np.stack([kick, kick], 1)
    # Snare on beats two and four: a band of noise and a body tone, decaying.
    since = (t + 0.5) % 1.0
    body = signal.sosfilt(signal.butter(2, [200, 8000], "bandpass", fs=RATE, output="sos"), rng.standard_normal(n))
    snare = (body * 0.5 + np.sin(2 * np.pi * 190 * since) * 0.4) * np.exp(-since * 18) * 0.5
    out["snare"] = np.stack([snare, snare], 1)
    # Hats on every eighth: high noise, its two sides partly independent.
    eighth = t % 0.25
    hp = signal.butter(4, 7000, "highpass", fs=RATE, output="sos")
    common, own_l, own_r = (signal.sosfilt(hp, rng.standard_normal(n)) for _ in range(3))
    spread = 0.8 if arrangement == "wide" else 0.35
    env = np.exp(-eighth * 40) * 0.25
    out["hats"] = np.stack([(common + spread * own_l) * env, (common + spread * own_r) * env], 1)
    # Bass: a note a bar, a saw through a low-pass, down into the sub-bass.
    notes = [41.2, 55.0, 43.65, 49.0]
    f = np.array([notes[int(x // BAR) % 4] for x in t])
    phase = np.cumsum(f) / RATE + rng.random()
    saw = 2 * (phase % 1.0) - 1
    bass = signal.sosfilt(signal.butter(2, 500, "lowpass", fs=RATE, output="sos"), saw)
    bass *= np.exp(-(t % BAR) * 0.6) * 0.35
    out["bass"] = np.stack([bass, bass], 1)
    # Keys: a chord struck once a bar and left to decay; stereo with detuned voices in
    # the wide arrangement, mono in the narrow one.
    chords = [(220, 277.18, 329.63), (164.81, 207.65, 246.94), (174.61, 220, 261.63), (196, 246.94, 293.66)]
    keys = np.zeros((n, 2))
    lp = signal.butter(2, 3000, "lowpass", fs=RATE, output="sos")
    for bar in range(4):
        at = slice(int(bar * BAR * RATE), int((bar + 1) * BAR * RATE))
        tb = t[at] - bar * BAR
        for side, detune in enumerate((1.0, 1.0) if arrangement != "wide" else (1.004, 0.996)):
            v = sum(2 * ((f0 * detune * tb + rng.random()) % 1.0) - 1 for f0 in chords[bar])
            keys[at, side] = v * np.exp(-tb * 1.6) * 0.12
    keys = signal.sosfilt(lp, keys, axis=0)
    if arrangement != "wide":
        keys[:, 1] = keys[:, 0]
    out["keys"] = keys
    # Voice: a sung line with vibrato, one and a half seconds of every bar, rests between.
    ph = 2 * np.pi * np.cumsum(220 * (1 + 0.25 * ((t // BAR) % 2)) + 6 * np.sin(2 * np.pi * 5.5 * t)) / RATE
    inbar = t % BAR
    gate = np.clip(np.minimum(inbar, 1.5 - inbar) / 0.05, 0, 1) * (inbar < 1.5)
    voice = sum(np.sin(k * ph) / k for k in range(1, 30)) * 0.15 + rng.standard_normal(n) * 0.004
    voice *= gate
    out["vocals"] = np.stack([voice, voice], 1)
    return out


def shelf(x, hz, gain_db, kind):
    """RBJ shelf, applied twice over the loop so that its start carries its end's tail."""
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * hz / RATE
    al = np.sin(w) / 2 * np.sqrt(2)
    c = np.cos(w)
    if kind == "high":
        b = [a * ((a + 1) + (a - 1) * c + 2 * np.sqrt(a) * al), -2 * a * ((a - 1) + (a + 1) * c),
             a * ((a + 1) + (a - 1) * c - 2 * np.sqrt(a) * al)]
        d = [(a + 1) - (a - 1) * c + 2 * np.sqrt(a) * al, 2 * ((a - 1) - (a + 1) * c),
             (a + 1) - (a - 1) * c - 2 * np.sqrt(a) * al]
    else:
        b = [a * ((a + 1) - (a - 1) * c + 2 * np.sqrt(a) * al), 2 * a * ((a - 1) - (a + 1) * c),
             a * ((a + 1) - (a - 1) * c - 2 * np.sqrt(a) * al)]
        d = [(a + 1) + (a - 1) * c + 2 * np.sqrt(a) * al, -2 * ((a - 1) + (a + 1) * c),
             (a + 1) + (a - 1) * c - 2 * np.sqrt(a) * al]
    return looped(b, d, x)


def peak(x, hz, gain_db, q=1.0):
    a = 10 ** (gain_db / 40)
    w = 2 * np.pi * hz / RATE
    al = np.sin(w) / (2 * q)
    b = [1 + al * a, -2 * np.cos(w), 1 - al * a]
    d = [1 + al / a, -2 * np.cos(w), 1 - al / a]
    return looped(b, d, x)


def looped(b, a, x):
    y = signal.lfilter(b, a, np.concatenate([x, x]), axis=0)
    return y[len(x):]


def mixed(part, level=0.0, tilt=0.0, presence=0.0, width=1.0, sub=0.0):
    """One part as a mixer leaves it: level (dB), tilt (dB, half as a low cut and half as
    a high boost about 1 kHz), presence (dB at 3 kHz), sub-bass (dB, a shelf below 60 Hz)
    and a side scaled by `width`."""
    x = part
    if sub:
        x = shelf(x, 60, sub, "low")
    if tilt:
        x = shelf(shelf(x, 1000, tilt / 2, "high"), 1000, -tilt / 2, "low")
    if presence:
        x = peak(x, 3000, presence)
    if width != 1.0:
        mid, side = (x[:, 0] + x[:, 1]) / 2, (x[:, 0] - x[:, 1]) / 2
        x = np.stack([mid + width * side, mid - width * side], 1)
    return 0.5 * x * 10 ** (level / 20)  # headroom: the user mix peaks near -3 dBFS


# How the user mixed the parts, and how the reference mixed the same parts.
USER = {"kick": dict(level=-5), "snare": dict(presence=-3), "hats": dict(level=4, width=0.6),
        "bass": dict(level=-4, tilt=3), "keys": dict(tilt=4, width=0.55), "vocals": dict(presence=-4, level=1)}
REFERENCE = {"kick": dict(level=1), "snare": dict(presence=4, level=-1), "hats": dict(level=-3),
             "bass": dict(level=1, tilt=-3, sub=4), "keys": dict(level=-2, tilt=-2), "vocals": dict(presence=5)}


# ---------------------------------------------------------------- measures

def k_filter():
    """The BS.1770 pre-filter and RLB high-pass at 48 kHz (the standard's coefficients)."""
    pre = ([1.53512485958697, -2.69169618940638, 1.19839281085285], [1.0, -1.69065929318241, 0.73248077421585])
    rlb = ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621])
    return pre, rlb


def loudness(x):
    """Integrated loudness, BS.1770 with its absolute and relative gates (LUFS)."""
    (b1, a1), (b2, a2) = k_filter()
    y = signal.lfilter(b2, a2, signal.lfilter(b1, a1, x, axis=0), axis=0)
    block, hop = int(0.4 * RATE), int(0.1 * RATE)
    powers = np.array([np.sum(np.mean(y[i:i + block] ** 2, axis=0)) for i in range(0, len(y) - block + 1, hop)])
    lk = -0.691 + 10 * np.log10(powers + 1e-30)
    powers = powers[lk > -70]
    if len(powers) == 0:
        return -100.0
    rel = -0.691 + 10 * np.log10(np.mean(powers)) - 10
    kept = powers[-0.691 + 10 * np.log10(powers) > rel]
    return float(-0.691 + 10 * np.log10(np.mean(kept)))


def thirds(x):
    mid = x.mean(axis=1)
    f, p = signal.welch(mid, fs=RATE, nperseg=8192)
    df = f[1] - f[0]
    return np.array([10 * np.log10(p[(f >= c * 2 ** (-1 / 6)) & (f < c * 2 ** (1 / 6))].sum() * df + 1e-20)
                     for c in THIRDS])


def shape_diff(x, ref):
    """Third-octave differences (dB), level taken out, over the bands the reference fills
    (within 40 dB of its loudest); NaN elsewhere."""
    a, r = thirds(x), thirds(ref)
    used = r > r.max() - 40
    d = np.full(len(r), np.nan)
    d[used] = a[used] - r[used]
    return d - np.nanmean(d)


def shape_db(x, ref):
    """RMS of the third-octave differences, level taken out."""
    return float(np.sqrt(np.nanmean(shape_diff(x, ref) ** 2)))


def widths(x):
    mid, side = (x[:, 0] + x[:, 1]) / 2, (x[:, 0] - x[:, 1]) / 2
    f, pm = signal.welch(mid, fs=RATE, nperseg=4096)
    _, ps = signal.welch(side, fs=RATE, nperseg=4096)
    out = []
    for lo, hi in WIDTH_BANDS:
        band = (f >= lo) & (f < hi)
        out.append((10 * np.log10(ps[band].sum() + 1e-20), 10 * np.log10(pm[band].sum() + 1e-20)))
    return out


def width_errors(x, ref):
    """Side-to-mid ratio differences (dB) in the width bands where the reference is stereo
    (ratio above -30 dB) and has content (mid within 30 dB of its loudest band)."""
    a, r = widths(x), widths(ref)
    top = max(m for _, m in r)
    errs = []
    for (s1, m1), (s0, m0) in zip(a, r):
        if m0 > top - 30 and s0 - m0 > -30:
            errs.append(max(s1 - m1, -40) - (s0 - m0))
    return errs


def measure(stems, mix, ref_stems, ref_mix):
    ref_mix_l, mix_l = loudness(ref_mix), loudness(mix)
    balance, shapes, werrs, per = [], [], [], {}
    for name, ref in ref_stems.items():
        b = (loudness(stems[name]) - mix_l) - (loudness(ref) - ref_mix_l)
        s = shape_db(stems[name], ref)
        w = width_errors(stems[name], ref)
        balance.append(b)
        shapes.append(s)
        werrs += w
        per[name] = {"balance": b, "shape": s, "width": w,
                     "bands": [None if np.isnan(v) else float(v) for v in shape_diff(stems[name], ref)]}
    return {"balance": float(np.sqrt(np.mean(np.square(balance)))), "shape": float(np.mean(shapes)),
            "width": float(np.sqrt(np.mean(np.square(werrs)))) if werrs else 0.0,
            "mix": shape_db(mix, ref_mix), "stems": per,
            "mixBands": [None if np.isnan(v) else float(v) for v in shape_diff(mix, ref_mix)]}


# ---------------------------------------------------------------- one run

def false_carriers(log_text, routing):
    """Receivers unmuted in a group's measuring run that neither belong to it, nor carry
    it (the drum bus for the drum pieces), nor are carried by it (the pieces in the drum
    bus's pass)."""
    passes = {}
    for line in log_text.splitlines():
        m = re.match(r"\S+ (.+?) phase=(\d) .* passMask=([0-9a-f]+) slots:(.*)", line)
        if not m or m.group(2) != "3":
            continue
        group, mask = m.group(1), int(m.group(3), 16)
        stems = {int(a): int(b) for a, b in re.findall(r"\[(\d+) stem=(-?\d+)", m.group(4))}
        passes.setdefault(group, set()).update((slot, stems.get(slot, -1)) for slot in range(24) if mask >> slot & 1)
    names = ["Kick", "Snare", "Cym/Hats", "Bass", "Everything else", "Vocals", "Drum bus"]
    wrong = []
    for group, members in passes.items():
        g = names.index(group) if group in names else -1
        for slot, stem in members:
            if stem == g:
                continue
            if routing == "bus" and ((g <= 2 and stem == 6) or (g == 6 and stem <= 2)):
                continue
            wrong.append("%s carried by slot %d (group %d)" % (group, slot, stem))
    return wrong


def run_once(args, arrangement, routing, run):
    seed = 1000 * run + (7 if arrangement == "wide" else 3)
    raw = parts(arrangement, seed)
    user = {k: mixed(v, **USER[k]) for k, v in raw.items()}
    ref = {k: mixed(v, **REFERENCE[k]) for k, v in raw.items()}
    ref["drums"] = ref["kick"] + ref["snare"] + ref["hats"]
    ref_mix = ref["drums"] + ref["bass"] + ref["keys"] + ref["vocals"]
    with tempfile.TemporaryDirectory(prefix="tq-match-bench-") as scratch:
        folder = tempfile.mkdtemp(prefix="%s-%s-%d-" % (arrangement, routing, run), dir=args.keep) if args.keep \
            else scratch
        env = dict(os.environ, XDG_DATA_HOME=os.path.join(folder, "data"),
                   XDG_CONFIG_HOME=os.path.join(folder, "config"))
        for k, v in user.items():
            sf.write(os.path.join(folder, k + ".wav"), v.astype(np.float32), RATE, subtype="FLOAT")
        # References are measured at 44.1 kHz, as the import measures them.
        for k, v in list(ref.items()) + [("mix", ref_mix)]:
            v44 = signal.resample_poly(np.concatenate([v, v]), 147, 160, axis=0)[len(v) * 147 // 160:]
            sf.write(os.path.join(folder, "ref-" + k + ".wav"), v44.astype(np.float32), 44100, subtype="FLOAT")
        order = ["mix", "kick", "snare", "hats", "bass", "keys", "vocals", "drums"]
        tool = subprocess.run([os.path.join(args.build, "tools", "tq-reference-state"), "reference.state",
                               "Bench reference"] + ["ref-%s.wav" % k for k in order], cwd=folder, env=env,
                              capture_output=True, text=True)
        if tool.returncode != 0:
            return {"error": "reference state: " + tool.stderr.strip()}
        receiver = {"path": args.receiver}
        bus = routing == "bus"
        tracks = [{"name": TRACK_NAMES[k], "file": k + ".wav", "loop": True, "plugins": [receiver],
                   "output": "Drum bus" if bus and k in ("kick", "snare", "hats") else "mix", "write": "out-%s.wav" % k}
                  for k in PARTS]
        session = {"sampleRate": RATE, "blockSize": 512, "tracks": tracks,
                   "buses": [{"name": "Drum bus", "output": "mix", "plugins": [receiver], "write": "out-drums.wav"}]
                   if bus else [],
                   "mix": {"plugins": [{"path": args.master, "loadPreset": "reference.state", "saveState": "master.state"}],
                           "write": "mix.wav"},
                   "report": "report.json", "learn": {"at": 2 * LOOP, "then": 3 * LOOP, "timeout": 300}}
        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump(session, f)
        host = subprocess.run([args.host, "session.json"], cwd=folder, env=env, capture_output=True, text=True,
                              timeout=600)
        if host.returncode != 0:
            return {"error": host.stderr.strip()[-400:]}
        report = json.load(open(os.path.join(folder, "report.json")))
        n = int(LOOP * RATE)
        outs = {k: sf.read(os.path.join(folder, "out-%s.wav" % k), dtype="float64", always_2d=True)[0]
                for k in PARTS}
        mix = sf.read(os.path.join(folder, "mix.wav"), dtype="float64", always_2d=True)[0]
        loops = mix.shape[0] // n
        last = slice((loops - 1) * n, loops * n)  # a whole loop, long after Learn ended
        first = slice(n, 2 * n)                     # a whole loop before Learn began
        if report["learn"]["finishSample"] > (loops - 1) * n - n:
            return {"error": "the session did not play long enough after Learn"}

        def stems_at(part):
            s = {k: outs[k][part] for k in PARTS}
            s["drums"] = (sf.read(os.path.join(folder, "out-drums.wav"), dtype="float64", always_2d=True)[0][part]
                          if bus else s["kick"] + s["snare"] + s["hats"])
            return s

        ref_stems = {k: ref[k] for k in PARTS + ["drums"]}
        before = measure(stems_at(first), mix[first], ref_stems, ref_mix)
        after = measure(stems_at(last), mix[last], ref_stems, ref_mix)
        logs = [os.path.join(folder, d, "Tonequill", "learn-log.txt") for d in ("config", "data")]
        log_text = "".join(open(p, errors="replace").read() for p in logs if os.path.exists(p))
        if not log_text:
            return {"error": "no learn log to read the carriers from"}
        carriers = false_carriers(log_text, routing)
        return {"before": before, "after": after, "falseCarriers": carriers,
                "learnSeconds": (report["learn"]["finishSample"] - report["learn"]["startSample"]) / RATE,
                "status": report["learn"]["status"]}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", required=True)
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--parallel", type=int, default=2)
    p.add_argument("--arrangements", default="narrow,wide")
    p.add_argument("--routings", default="flat,bus")
    p.add_argument("--keep", help="keep each run's folder under this directory")
    p.add_argument("--json", help="write every figure to this file")
    args = p.parse_args()
    b = os.path.abspath(args.build)
    args.build = b
    args.host = os.path.join(b, "host", "tonequill-host")
    args.receiver = os.path.join(b, "receiver", "TonequillReceiver_artefacts", "Release", "VST3",
                                 "TonequillReceiver.vst3")
    args.master = os.path.join(b, "master", "TonequillMaster_artefacts", "Release", "VST3", "TonequillMaster.vst3")
    for path in (args.host, args.receiver, args.master):
        if not os.path.exists(path):
            sys.exit("match_accuracy: %s is missing (build the release first)" % path)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)

    jobs = [(a, r, i) for a in args.arrangements.split(",") for r in args.routings.split(",")
            for i in range(args.runs)]
    results = {}
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        futures = {pool.submit(run_once, args, *job): job for job in jobs}
        for fut in concurrent.futures.as_completed(futures):
            job = futures[fut]
            res = fut.result()
            results[job] = res
            if "error" in res:
                print("%s/%s run %d: FAILED: %s" % (job[0], job[1], job[2] + 1, res["error"]), flush=True)
            else:
                a = res["after"]
                print("%s/%s run %d: balance %.2f LU, shape %.2f dB, width %.2f dB, mix %.2f dB, false carriers %d"
                      " (before: %.2f, %.2f, %.2f, %.2f)" % (job[0], job[1], job[2] + 1, a["balance"], a["shape"],
                                                            a["width"], a["mix"], len(res["falseCarriers"]),
                                                            res["before"]["balance"], res["before"]["shape"],
                                                            res["before"]["width"], res["before"]["mix"]), flush=True)
                for c in res["falseCarriers"]:
                    print("    false carrier: " + c)

    print("\n%-8s %-5s %9s %9s %9s %9s %8s   goals: <=1.0 LU, <=1.0 dB, <=0.5 dB, <=0.8 dB, 0"
          % ("arrange", "route", "balance", "shape", "width", "mix", "carriers"))
    for a in args.arrangements.split(","):
        for r in args.routings.split(","):
            ok = [results[(a, r, i)] for i in range(args.runs) if "error" not in results[(a, r, i)]]
            if not ok:
                print("%-8s %-5s  no successful run" % (a, r))
                continue
            m = lambda key: np.mean([x["after"][key] for x in ok])  # noqa: E731
            mb = lambda key: np.mean([x["before"][key] for x in ok])  # noqa: E731
            print("%-8s %-5s %9.2f %9.2f %9.2f %9.2f %8d   (%d runs; before %.2f %.2f %.2f %.2f)"
                  % (a, r, m("balance"), m("shape"), m("width"), m("mix"),
                     sum(len(x["falseCarriers"]) for x in ok), len(ok),
                     mb("balance"), mb("shape"), mb("width"), mb("mix")))
            stems = {}
            for x in ok:
                for name, v in x["after"]["stems"].items():
                    stems.setdefault(name, []).append(v)
            print("           per stem: " + ", ".join(
                "%s %+.1f LU/%.1f dB%s" % (name, np.mean([v["balance"] for v in vs]), np.mean([v["shape"] for v in vs]),
                                           "" if not vs[0]["width"] else "/w%+.1f" % np.mean(vs[0]["width"]))
                for name, vs in stems.items()))
    # The bass's lowest third-octaves: how much of the reference's sub-bass came back.
    print("\nbass, third-octave error after matching (dB, level taken out), before -> after:")
    for a in args.arrangements.split(","):
        for r in args.routings.split(","):
            ok = [results[(a, r, i)] for i in range(args.runs) if "error" not in results[(a, r, i)]]
            if not ok:
                continue
            cells = []
            for j, c in enumerate(THIRDS[:6]):
                bef = [x["before"]["stems"]["bass"]["bands"][j] for x in ok]
                aft = [x["after"]["stems"]["bass"]["bands"][j] for x in ok]
                if None in bef or None in aft:
                    continue
                cells.append("%.0f Hz %+.1f -> %+.1f" % (c, np.mean(bef), np.mean(aft)))
            print("  %-8s %-5s %s" % (a, r, ", ".join(cells)))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"%s/%s/%d" % k: v for k, v in results.items()}, f, indent=1)


if __name__ == "__main__":
    main()
