#!/usr/bin/python3
"""What the master's page costs: CPU and memory of an editor and every process it starts.

Run by hand, under its own Xvfb display:

  bench/page_cost.py --master build/release/master/TonequillMaster_artefacts/Release/Standalone/TonequillMaster \\
      --host build/release/host/tonequill-host \\
      --receiver build/release/receiver/TonequillReceiver_artefacts/Release/VST3/TonequillReceiver.vst3 \\
      --receivers 24 --playing --seconds 60
  bench/page_cost.py --command "some-host --open-editor session" --seconds 600

The editor (the Standalone master showing its window, or any command that opens the
plug-in's editor) is started with DISPLAY set to a fresh Xvfb. The receivers run beside it in
the session host, without windows, each on a track of its own that loops in real time: a
tone with a beat when `--playing`, silence otherwise (so the page has nothing to move). They
and the editor share a data folder of the run's own. Every `--interval` seconds the tool
walks the editor's process tree (its children, the web view's program and WebKit's
processes) and reads their CPU time and memory from /proc. It prints the mean CPU in percent
of one core, the peak resident and proportional set sizes, and the growth of the
proportional size between the first and the last fifth of the run (a leak shows as growth).

Goals it reports against: idle at most 10 % of one core, playing with 24 receivers at most
50 %, at most 400 MB resident, no growth over 10 minutes.
"""

import argparse
import json
import math
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
from process_tools import end_groups, write_stereo16  # noqa: E402
from xvfb import start_display  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def children_of(pid):
    """Every descendant of `pid` (and `pid`), found through /proc/*/stat."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            parents.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(parents.get(p, []))
    return tree


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / TICKS
    except OSError:
        return None


def memory_kb(pid):
    """(resident, proportional) in kB; shared pages count once in the proportional size."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def sample(root):
    tree = children_of(root)
    cpu = {p: cpu_seconds(p) for p in tree}
    mem = [memory_kb(p) for p in tree]
    return {p: c for p, c in cpu.items() if c is not None}, sum(m[0] for m in mem), sum(m[1] for m in mem)


def write_track(path, freq, seconds=2.0, rate=48000):
    """A stereo 16-bit WAV: a tone whose level drops by 30 dB every other quarter second (so
    meters move), or silence for freq 0."""
    write_stereo16(path, lambda i: 0.3 * (0.03 if (4 * i // rate) % 2 else 1.0) * math.sin(2 * math.pi * freq * i / rate)
                   if freq > 0 else 0.0, int(seconds * rate), rate)


def start_receivers(host, receiver, count, playing, folder, env):
    """The session host with `count` receivers on looping tracks, in real time, until its
    standard input closes."""
    names = ["Kick", "Snare", "HiHat", "Bass", "Keys", "Lead Vox", "Guitar", "Pad"]
    tracks = []
    for i in range(count):
        path = os.path.join(folder, f"track{i}.wav")
        write_track(path, (55 * (1 + i % 12)) if playing else 0)
        tracks.append({"name": f"{names[i % len(names)]} {i + 1}", "file": path, "loop": True,
                       "plugins": [{"path": receiver}]})
    session = os.path.join(folder, "session.json")
    with open(session, "w") as f:
        json.dump({"sampleRate": 48000, "blockSize": 512, "realtime": True, "tracks": tracks,
                   "mix": {"plugins": []}}, f)
    log = os.path.join(folder, "host.log")
    process = subprocess.Popen([host, session, "--serve"], env={k: v for k, v in env.items() if k != "DISPLAY"},
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=open(log, "w"),
                               start_new_session=True, text=True)
    ready = ""
    while not ready.startswith("{"):  # the plug-ins may print lines of their own first
        ready = process.stdout.readline()
        if not ready:
            raise SystemExit("the session host ended before it was ready:\n" + open(log).read()[-2000:])
    if not json.loads(ready).get("ready"):
        raise SystemExit(f"the session host did not start: {ready}")
    return process


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--master", help="the Standalone master program")
    ap.add_argument("--command", help="any command that opens the master's editor (instead of --master)")
    ap.add_argument("--host", help="the session host (tonequill-host), which runs the receivers")
    ap.add_argument("--receiver", help="the receiver plug-in (its VST3 bundle)")
    ap.add_argument("--receivers", type=int, default=0)
    ap.add_argument("--playing", action="store_true", help="the receivers' tracks play (else silence)")
    ap.add_argument("--seconds", type=float, default=60)
    ap.add_argument("--warmup", type=float, default=15, help="seconds before measuring (the page loads)")
    ap.add_argument("--interval", type=float, default=1.0)
    ap.add_argument("--label", default="")
    ap.add_argument("--per-process", action="store_true", help="also print each process's share")
    ap.add_argument("--trace", help="also write every sample (seconds, CPU seconds, resident and "
                                    "proportional kB) to this CSV file, to tell a leak from late collection")
    args = ap.parse_args()
    if not args.master and not args.command:
        ap.error("--master or --command is required")

    if args.receivers and not (args.host and args.receiver):
        ap.error("--receivers needs --host and --receiver")
    # The session host reads its session from the run's own folder.
    args.receiver = args.receiver and os.path.abspath(args.receiver)
    args.host = args.host and os.path.abspath(args.host)

    started_display = start_display(range(140, 200), "1280x800x24")
    if started_display is None:
        raise SystemExit("no free display number")
    xvfb, display = started_display
    folder = tempfile.mkdtemp(prefix="tq-page-cost-")
    env = dict(os.environ, DISPLAY=display, HOME=folder, XDG_DATA_HOME=os.path.join(folder, "data"),
               XDG_CONFIG_HOME=os.path.join(folder, "config"), XDG_CACHE_HOME=os.path.join(folder, "cache"))
    os.makedirs(os.path.join(folder, "config", "Tonequill"))
    with open(os.path.join(folder, "config", "Tonequill", "tutorial.json"), "w") as f:
        f.write('{"firstRunSeen": true}')  # the page as a user sees it after the tour
    started = []
    try:
        if args.receivers:
            started.append(start_receivers(args.host, args.receiver, args.receivers, args.playing, folder, env))
        command = shlex.split(args.command) if args.command else [args.master]
        editor = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  start_new_session=True)
        started.append(editor)
        time.sleep(args.warmup)

        first_cpu, _, _ = sample(editor.pid)
        t0 = time.monotonic()
        seen_cpu = dict(first_cpu)
        base_cpu = dict(first_cpu)
        rows = []
        while time.monotonic() - t0 < args.seconds:
            time.sleep(args.interval)
            if editor.poll() is not None:
                raise SystemExit(f"the editor ended ({editor.returncode})")
            cpu, rss, pss = sample(editor.pid)
            for p, c in cpu.items():
                base_cpu.setdefault(p, 0.0)  # a process born while measuring counts from zero
                seen_cpu[p] = c
            used = sum(seen_cpu[p] - base_cpu[p] for p in seen_cpu)
            rows.append((time.monotonic() - t0, used, rss, pss, len(cpu)))

        if args.trace:
            with open(args.trace, "w") as f:
                f.write("seconds,cpu_seconds,rss_kb,pss_kb,processes\n")
                f.writelines(",".join(f"{v:.2f}" if isinstance(v, float) else str(v) for v in r) + "\n" for r in rows)
        span = rows[-1][0]
        fifth = max(1, len(rows) // 5)
        early = sum(r[3] for r in rows[:fifth]) / fifth
        late = sum(r[3] for r in rows[-fifth:]) / fifth
        cpu_pct = 100.0 * rows[-1][1] / span
        state = "playing" if args.playing else "idle"
        print(f"{args.label or 'page'}: receivers {args.receivers} {state}, {span:.0f} s, processes {rows[-1][4]}")
        print(f"  cpu            {cpu_pct:6.1f} % of one core")
        print(f"  resident peak  {max(r[2] for r in rows) / 1024:6.0f} MB (shared pages counted per process)")
        print(f"  proportional   {max(r[3] for r in rows) / 1024:6.0f} MB peak")
        print(f"  growth         {(late - early) / 1024:+6.1f} MB (last fifth against first fifth)")
        if args.per_process:
            for p in sorted(seen_cpu, key=lambda q: base_cpu[q] - seen_cpu[q]):
                try:
                    with open(f"/proc/{p}/comm") as f:
                        name = f.read().strip()
                except OSError:
                    name = "(ended)"
                print(f"    {p:>8} {name:<24} {100.0 * (seen_cpu[p] - base_cpu[p]) / span:6.1f} %")
    finally:
        end_groups(started)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
