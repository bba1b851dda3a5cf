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

With `--ardour-master`, it measures instead what editors cost together in one host: Ardour
7's own GUI on its dummy backend opens a session with a receiver on three tracks and the
master on the mix bus (the session of tests/e2e/webview_hosts.py), and the plug-ins' windows
are opened one after another by a double-click in the mixer, as a user opens them. With 0, 1
(the master), 2 (and the Kick receiver) and 4 (every plug-in) windows open and their pages
up, it reads the proportional memory of Ardour and every process under it (the web view
programs and WebKit's), `--seconds` long each, and prints each count's mean and what it adds
to none open. No goal is set.

  bench/page_cost.py --format VST3 \\
      --ardour-master build/release/master/TonequillMaster_artefacts/Release/VST3/TonequillMaster.vst3/Contents/x86_64-linux/TonequillMaster.so \\
      --ardour-receiver build/release/receiver/TonequillReceiver_artefacts/Release/VST3/TonequillReceiver.vst3/Contents/x86_64-linux/TonequillReceiver.so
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


def editors_in_ardour(args):
    """Proportional memory of Ardour's process tree with 0, 1, 2 and 4 plug-in windows open."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
    import webview_hosts as hosts  # noqa: E402 (the session, the mixer and the windows as the check has them)

    started_display = start_display(range(200, 260), f"{hosts.SCREEN[0]}x{hosts.SCREEN[1]}x24")
    if started_display is None:
        raise SystemExit("no free display number")
    xvfb, display = started_display
    work = tempfile.mkdtemp(prefix="tq-page-cost-")
    host = None
    try:
        run = hosts.Run(work, display)
        plugins = argparse.Namespace(format=args.format, master=os.path.abspath(args.ardour_master),
                                     receiver=os.path.abspath(args.ardour_receiver))
        state = hosts.make_ardour_session(plugins, run, work)
        host = subprocess.Popen(["ardour", "--no-splash", "--no-announcements", state], env=run.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        hosts.HOSTS.append(host)
        env = run.env
        editor = hosts.wait_for("Ardour's editor window", lambda: hosts.windows_of(env, host.pid, "cycles"), 300)[0]
        x, y, w, h = hosts.geometry(env, editor)
        found, pressed, deadline = [], 0.0, time.monotonic() + 60
        while len(found) != 4 and time.monotonic() < deadline:
            if time.monotonic() - pressed > 5:
                hosts.xdotool(env, "windowfocus", "--sync", editor, "key", "--clearmodifiers", "alt+m")
                pressed = time.monotonic()
            found = hosts.strip_plugins(hosts.grab(display, (x, y, w, h)), w, h)
        if len(found) != 4:
            raise SystemExit(f"the mixer shows {len(found)} plug-ins, not 4")
        # The master first, then the receivers left to right.
        targets = [found[-1]] + found[:-1]

        def measure(count):
            time.sleep(args.warmup)
            samples = []
            end = time.monotonic() + args.seconds
            while time.monotonic() < end:
                samples.append(sample(host.pid)[2])
                time.sleep(args.interval)
            return sum(samples) / len(samples)

        results = [(0, measure(0))]
        opened, left = 0, 0
        for count in (1, 2, 4):
            while opened < count:
                before = hosts.windows_of(env, host.pid, "Tonequill")
                px, py = targets[opened]
                hosts.xdotool(env, "mousemove", str(x + px), str(y + py), "click", "--repeat", "2", "--delay", "80", "1")
                wid = hosts.wait_for("the plug-in's window", lambda: [v for v in hosts.windows_of(env, host.pid, "Tonequill")
                                                                      if v not in before], 30)[0]
                # Below Ardour's window, clear of the mixer's strips.
                _, _, ww, wh = hosts.geometry(env, wid)
                hosts.xdotool(env, "windowmove", wid, str(min(left, hosts.SCREEN[0] - ww)), str(hosts.SCREEN[1] - wh))
                left += ww // 2
                opened += 1
            def views_up():
                parents = {}
                views = hosts.view_processes(run.home, parents)
                web = sum(1 for name in views.values() if name.startswith("WebKitWebProc"))
                return len(hosts.view_programs(views, parents)) == count and web >= count
            hosts.wait_for(f"{count} web views with their web processes", views_up, 120)
            results.append((count, measure(count)))

        none = results[0][1]
        print(f"{args.label or 'editors in one host'}: Ardour 7 ({args.format}), {args.seconds:.0f} s per count")
        print("  windows  proportional (MB)  added to none (MB)  per window (MB)")
        for count, pss in results:
            added = (pss - none) / 1024
            print(f"  {count:7d}  {pss / 1024:17.0f}  {added:18.0f}  {added / count if count else 0:15.0f}")
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        time.sleep(1)
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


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
    ap.add_argument("--ardour-master", help="the master plug-in's binary in its bundle: editors in Ardour instead")
    ap.add_argument("--ardour-receiver", help="the receiver plug-in's binary in its bundle (with --ardour-master)")
    ap.add_argument("--format", choices=["VST3", "LV2"], default="VST3", help="the bundles' format (with --ardour-master)")
    args = ap.parse_args()
    if args.ardour_master:
        if not args.ardour_receiver:
            ap.error("--ardour-master needs --ardour-receiver")
        return editors_in_ardour(args)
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
