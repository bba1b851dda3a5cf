#!/usr/bin/python3
"""The plug-ins' windows in real Linux hosts, under Xvfb.

    webview_hosts.py --host jalv --master BINARY --screenshot FILE.png
    webview_hosts.py --host ardour --format VST3|LV2 --receiver BINARY --master BINARY
                     --screenshot FILE.png
    webview_hosts.py --host standalone --receiver PROGRAM --master PROGRAM --screenshot FILE.png

jalv: jalv.gtk3 (a GTK 3 host) runs the LV2 master on a dummy JACK server and opens its
window at once; it is quit, then started again and killed with SIGKILL while the window shows.

standalone: the Standalone receiver and master, chained through a PulseAudio server of the
test's own as a user's sound server would chain them: a song plays into one null sink, the
receiver takes that sink's monitor as its input and plays into a second one, and the master
takes the second's monitor as its input. Learn my mix is pressed on the master's page in its
window; the page must show "Mix learned" (the toast a learn that ends with no notice shows).
Once the programs are stopped, no process of theirs or WebKit's may remain.

ardour: Ardour 7's own GUI (a GTK 2 host) on its dummy backend opens a session with a receiver
on three tracks (Kick and Bass mono, Vocals stereo, strict I/O as Ardour sets it) and the master
on the mix bus, saved with every plug-in window closed. Once the session shows in the mixer, the
master's and the Kick receiver's windows are opened as a user opens them: a double-click on the
plug-in in the mixer strip. A click in the master's page gives it the keyboard, and Space must
then start Ardour's transport and Space again stop it (as its lit play and stop buttons show).
On the master's page a factory template is picked and Learn my mix pressed; once the mix is
learned, the group view of each mono track must propose "No change" for its width (a mono track
has none to change). The page is read and pressed through WebKit's own remote inspector, which
the host's environment turns on for every web view it starts. The windows are then closed (as
their close button does), and Ardour is saved and quit, closing the session.

In jalv and Ardour, for each window the page must be ready within 20 s of the first plug-in window appearing:
the web view program and WebKit's web process run, and the editor's bridge has served the
page's files and keeps answering the page's status polls. A screenshot of each plug-in window
must show more than a blank colour. No `Gtk-ERROR` and no xcb abort may appear on the host's
standard error or in the web view program's log. No web view program may run before a plug-in
window exists (hosts make editors they never show while a session loads), and none once the
windows are closed. After the host ends it must have exited 0, and no process of ours and no
WebKit process may remain.
"""

import argparse
import atexit
import base64
import ctypes
import glob
import json
import math
import os
import random
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from xvfb import start_display  # noqa: E402
from ardour_env import install_bundles, scan_vst3  # noqa: E402 (beside this file)
from helper_rig import fail, wait_for  # noqa: E402
from process_tools import end_groups, write_stereo16  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "helper"))
from pulse_server import PulseServer  # noqa: E402

MASTER_URI = "https://tonequill.org/plugins/master"
SCREEN = (1600, 1200)
READY_SECONDS = 20
ABORTS = re.compile(r"Gtk-ERROR|xcb_xlib|Xlib: sequence lost|X11 connection broke|Fatal IO error")

HOSTS = []


@atexit.register
def end_hosts():
    """A failed check leaves no host running."""
    for host in HOSTS:
        if host.poll() is None:
            host.kill()
            host.wait()


def processes_of(home, parents=None):
    """{pid: name} of every process started with this test's HOME (ours, the host's, WebKit's);
    `parents`, when given, gets {pid: parent pid} as read with the name."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/stat") as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except OSError:
            continue
        if state != "Z" and f"HOME={home}".encode() in env:
            found[int(pid)] = name
            if parents is not None:
                parents[int(pid)] = int(parent)
    return found


def parent_of(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return 0


def view_programs(views, parents):
    """The web view programs among `views` that a plug-in started (`parents` as listed with
    them: a copy may end before its parent could be asked for). A program forks copies of
    itself that never show a page: with no session bus, GLib forks to try `dbus-launch
    --autolaunch`, and the copy ends when that is missing. Those are not views."""
    return {pid for pid, name in views.items()
            if name.startswith("tonequill-webv") and not views.get(parents.get(pid), "").startswith("tonequill-webv")}


def describe(pid):
    """pid, parent and command line of a process, for a failure's message."""
    parent = parent_of(pid)
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            line = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return f"{pid} (gone)"
    return f"{pid} (parent {parent}): {line}"


def view_processes(home, parents=None):
    return {pid: name for pid, name in processes_of(home, parents).items()
            if name.startswith(("tonequill-webv", "WebKit"))}


def loopback_sockets():
    """(local port, remote port, state, inode) of every IPv4 loopback TCP socket."""
    found = []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, state, inode = fields[1], fields[2], fields[3], fields[9]
            if local.startswith("0100007F:"):
                found.append((int(local.split(":")[1], 16), int(remote.split(":")[1], 16), state, inode))
    return found


def socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                target = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def bridge_requests(pid):
    """{port of each of the host's loopback servers (its editors' bridges): (requests it
    finished, connections it holds open)}. A bridge answers one request per connection and
    closes it, and every closed connection waits about a minute in TIME_WAIT on one of its
    two ends: their count is the requests finished in the last minute. What it holds open is
    a page's event stream."""
    sockets = loopback_sockets()
    inodes = socket_inodes(pid)
    ports = {local for local, _, state, inode in sockets if state == "0A" and inode in inodes}
    finished = {port: [0, 0] for port in ports}
    for local, remote, state, inode in sockets:
        if state == "06":
            for port in {local, remote} & ports:
                finished[port][0] += 1
        elif state == "01" and local in ports and inode in inodes:
            finished[local][1] += 1
    return finished


class PageWatch:
    """A page is ready once its bridge has served the page (its files and first calls) and,
    a second later, has answered more of the page's requests (a page that polls) or still
    holds the page's event stream (a page that is sent what changes)."""

    PAGE_REQUESTS = 4  # the HTML, its script and style, and a first call at the least

    def __init__(self, host):
        self.host = host
        self.loaded = {}  # port: (when, requests) as it first reached PAGE_REQUESTS
        self.ready = set()

    def count(self):
        now = time.monotonic()
        for port, (requests, streams) in bridge_requests(self.host.pid).items():
            if port in self.ready or requests < self.PAGE_REQUESTS:
                continue
            first = self.loaded.setdefault(port, (now, requests))
            if now - first[0] >= 1.0 and (requests > first[1] or streams > 0):
                self.ready.add(port)
        return len(self.ready)


def grab(display, box, path=None):
    """The screen's pixels in `box` (x, y, w, h) as RGB bytes; also written to `path`."""
    x, y, w, h = box
    source = ["-f", "x11grab", "-video_size", f"{w}x{h}", "-i", f"{display}+{x},{y}", "-frames:v", "1"]
    raw = subprocess.run(["ffmpeg", "-loglevel", "error"] + source + ["-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    if path:
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y"] + source + [path], check=True)
    return raw


def colours(raw):
    """How many distinct colours (to 4 bits a channel) a screenshot holds."""
    return len({(raw[i] >> 4, raw[i + 1] >> 4, raw[i + 2] >> 4) for i in range(0, len(raw) - 2, 3 * 7)})


def xdotool(env, *args):
    return subprocess.run(["xdotool"] + list(args), env=env, capture_output=True, text=True, timeout=30).stdout


def windows_of(env, pid, name="", visible=True):
    """Top-level windows of the process `pid` whose title matches `name`."""
    return xdotool(env, "search", "--all", *(["--onlyvisible"] if visible else []), "--pid", str(pid),
                   "--name", name).split()


def geometry(env, wid):
    v = dict(line.split("=", 1) for line in xdotool(env, "getwindowgeometry", "--shell", wid).split() if "=" in line)
    return max(0, int(v["X"])), max(0, int(v["Y"])), int(v["WIDTH"]), int(v["HEIGHT"])


def close_window(display, wid):
    """Asks a window to close (WM_DELETE_WINDOW), as a window manager does for its close button."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = (ctypes.c_char_p,)
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
    x11.XSendEvent.argtypes = (ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p)
    x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = (ctypes.c_void_p,)

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                    ("format", ctypes.c_int), ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 24)]

    connection = x11.XOpenDisplay(display.encode())
    event = ClientMessage(type=33, window=int(wid), format=32,
                          message_type=x11.XInternAtom(connection, b"WM_PROTOCOLS", 0))
    event.data[0] = x11.XInternAtom(connection, b"WM_DELETE_WINDOW", 0)
    x11.XSendEvent(connection, int(wid), 0, 0, ctypes.byref(event))
    x11.XFlush(connection)
    x11.XCloseDisplay(connection)


class Run:
    def __init__(self, work, display):
        self.work = work
        self.display = display
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        self.env = dict(os.environ)
        self.env.update(HOME=self.home, XDG_CONFIG_HOME=f"{self.home}/.config",
                        XDG_DATA_HOME=f"{self.home}/.local/share", XDG_CACHE_HOME=f"{self.home}/.cache",
                        XDG_RUNTIME_DIR=os.path.join(work, "run"), DISPLAY=display,
                        LV2_PATH=f"{self.home}/.lv2", JACK_DEFAULT_SERVER=f"tq-webview-{os.getpid()}",
                        NO_AT_BRIDGE="1")
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)

    def log(self):
        path = os.path.join(self.home, ".config", "Tonequill", "webview-log.txt")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def check_ready(self, host, windows, plugin_windows, opened=None):
        """Waits for the pages of the `windows` plug-in windows the host opens (the first at
        `opened`, when known). No more web view programs than windows may ever run: an editor
        the host makes without showing it (a probe while the session loads, an instance whose
        window stays closed) starts none."""
        pages = PageWatch(host)
        programs_seen = {}  # pid: what it was when first seen
        started = time.monotonic()
        deadline = started + 300

        while time.monotonic() < deadline:
            if host.poll() is not None:
                fail(f"the host ended ({host.returncode}) before its pages were ready")
            parents = {}
            views = view_processes(self.home, parents)
            programs = view_programs(views, parents)
            for pid in programs - programs_seen.keys():
                programs_seen[pid] = f"{time.monotonic() - started:.1f} s: {describe(pid)}"
            if len(programs_seen) > windows:
                fail(f"{len(programs_seen)} web view programs ran for {windows} plug-in windows:\n  " +
                     "\n  ".join(programs_seen.values()) + f"\n{self.log()[-3000:]}")
            if opened is None and (programs or plugin_windows(False)):
                opened = time.monotonic()
            if opened is None:
                time.sleep(0.2)
                continue
            web = sum(1 for n in views.values() if n.startswith("WebKitWebProc"))  # comm is cut at 15
            if len(programs) == windows and web >= windows and pages.count() >= windows:
                print(f"{windows} page(s) ready {time.monotonic() - opened:.1f} s after the first plug-in "
                      "window opened", flush=True)
                return
            if time.monotonic() - opened > READY_SECONDS:
                fail(f"{windows} pages ready within {READY_SECONDS} s: {len(programs)} web view programs, {web} "
                     f"WebKit web processes, {len(pages.ready)} pages served and answering ({pages.loaded})\n"
                     f"{self.log()[-3000:]}")
            time.sleep(0.2)
        fail("no plug-in window opened within 300 s")

    def check_painted(self, wids, screenshot):
        """Every plug-in window shows more than a blank colour once its page has painted."""
        def painted():
            counts = [colours(grab(self.display, geometry(self.env, w))) for w in wids]
            return counts if min(counts) >= 8 else None
        counts = wait_for("every plug-in window showing more than a blank colour", painted, 20)
        grab(self.display, (0, 0) + SCREEN, screenshot)
        print(f"window colours {counts}; screenshot {screenshot}", flush=True)

    def check_clean(self, out, what):
        for text, source in ((out, "the host's output"), (self.log(), "the web view log")):
            hit = ABORTS.search(text)
            if hit:
                fail(f"{what}: '{hit.group(0)}' in {source}:\n{text[-3000:]}")

    def check_nothing_left(self, what, keep=()):
        wait_for(f"{what}: no process of ours or WebKit's left",
                 lambda: not {p: n for p, n in processes_of(self.home).items() if n not in keep}, 15)


def jalv_session(args, work, display, kill):
    run = Run(work, display)
    install_bundles([args.master], os.path.join(run.home, ".lv2"))
    jack = subprocess.Popen(["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024"], env=run.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the dummy JACK server", lambda: subprocess.run(["jack_lsp"], env=run.env,
                                                                 capture_output=True).returncode == 0, 20)
        errors = open(os.path.join(work, "jalv.err"), "w+")
        host = subprocess.Popen(["jalv.gtk3", MASTER_URI], env=run.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=errors)
        HOSTS.append(host)
        run.check_ready(host, 1, lambda visible: windows_of(run.env, host.pid, "", visible))
        run.check_painted(windows_of(run.env, host.pid), args.screenshot)
        if kill:
            host.kill()
            host.wait()
        else:
            host.send_signal(signal.SIGINT)  # jalv's own quit: closes the window, then the plug-in
            try:
                host.wait(timeout=30)
            except subprocess.TimeoutExpired:
                host.kill()
                fail("jalv.gtk3 did not quit within 30 s")
            if host.returncode != 0:
                fail(f"jalv.gtk3 exited {host.returncode}")
        errors.seek(0)
        run.check_clean(errors.read(), "jalv.gtk3")
        run.check_nothing_left("jalv.gtk3 " + ("killed" if kill else "quit"), keep=("jackd",))
    finally:
        jack.terminate()
        jack.wait()
    print(f"jalv.gtk3 {'killed' if kill else 'quit'}: nothing left", flush=True)


# Skips the audio setup dialog: the dummy backend, started at once.
ARDOUR_CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<Ardour>
  <Config>
    <Option name="hide-dummy-backend" value="0"/>
    <Option name="try-autostart-engine" value="1"/>
  </Config>
  <Extra>
    <AudioMIDISetup>
      <EngineStates>
        <State backend="None (Dummy)" driver="" device="Uniform White Noise" input-device="" output-device=""
               sample-rate="48000" buffer-size="1024" n-periods="2" input-latency="0" output-latency="0"
               input-channels="0" output-channels="0" active="1" use-buffered-io="0" midi-option="" lru="1"/>
      </EngineStates>
    </AudioMIDISetup>
  </Extra>
</Ardour>
"""


def make_ardour_session(args, run, work):
    """The session, made headless by the cycles check's script; answers its state file."""
    folder = os.path.join(run.home, ".vst3" if args.format == "VST3" else ".lv2")
    bundles = install_bundles([args.receiver, args.master], folder)
    session = os.path.join(work, "session")
    env = dict(run.env, TQ_PLUGIN_TYPE=args.format, TQ_SESSION_DIR=session, TQ_CYCLES="0")
    env.pop("DISPLAY")
    if args.format == "VST3":
        scan_vst3(bundles, env)
    made = subprocess.run(["ardour7-lua", os.path.join(HERE, "ardour_cycles.lua")], env=env, capture_output=True,
                          text=True, timeout=300)
    if made.returncode != 0 or "all cycles done" not in made.stdout:
        fail("the session could not be made:\n" + (made.stdout + made.stderr)[-3000:])

    ours = os.path.join(run.home, ".config", "Tonequill")
    os.makedirs(ours, exist_ok=True)
    with open(os.path.join(ours, "tutorial.json"), "w") as f:
        f.write('{"firstRunSeen": true}')  # no tour over the master's page
    config = os.path.join(run.home, ".config", "ardour7")
    os.makedirs(config, exist_ok=True)
    open(os.path.join(config, ".a7"), "w").close()  # not a new user: no setup wizard
    with open(os.path.join(config, "config"), "w") as f:
        f.write(ARDOUR_CONFIG)
    return os.path.join(session, "cycles.ardour")


def strip_plugins(raw, width, height):
    """Centres (x, y) of the plug-ins shown in the mixer's strips, left to right: each is a
    red entry (a plug-in before the fader) with the blue fader entry right below it (below
    the wiring Ardour draws between them for a plug-in with more pins than its strict I/O
    track has channels). Other red things (a track's colour) have no fader under them."""
    def runs(y, test):
        found, start = [], None
        for x in range(width + 1):
            i = 3 * (y * width + x)
            hit = x < width and test(raw[i], raw[i + 1], raw[i + 2])
            if hit and start is None:
                start = x
            elif not hit and start is not None:
                if x - start >= 40:
                    found.append((start, x))
                start = None
        return found

    def red(r, g, b):
        return r >= 70 and r - g >= 30 and abs(g - b) <= 8

    def blue(r, g, b):
        return b >= 100 and b - r >= 35

    rows = [runs(y, red) for y in range(height)]
    entries = {}  # first x of a red run: (top, bottom) rows
    for y, found in enumerate(rows):
        for start, _ in found:
            top, _ = entries.get(start, (y, y))
            entries[start] = (top, y)
    found = []
    for start, (top, bottom) in entries.items():
        end = max(e for s, e in rows[bottom] if s == start)
        below = [run for y in range(bottom + 1, min(height, bottom + 24)) for run in runs(y, blue)]
        if bottom - top >= 8 and any(s < end and e > start for s, e in below):
            found.append(((start + end) // 2, (top + bottom) // 2))
    # The rounded corners make runs of their own starts: one entry, found more than once.
    entries = []
    for centre in sorted(found):
        if not entries or abs(centre[0] - entries[-1][0]) > 10 or abs(centre[1] - entries[-1][1]) > 10:
            entries.append(centre)
    return entries


def open_in_mixer(env, display, host, views, failed, master_shown):
    """Shows Ardour's mixer and opens the master's and the Kick receiver's windows with a
    double-click on each in its strip, as a user does; each window is then moved below
    Ardour's own, side by side. `views()` must find no web view process until the first
    double-click; `failed(message)` ends the check; `master_shown()` is called once the
    master's window is placed, before the receiver's opens. Answers when the first window
    appeared."""
    def wait(what, found, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if host.poll() is not None:
                failed(f"Ardour ended ({host.returncode}) while waiting for {what}")
            value = found()
            if value:
                return value
            time.sleep(0.1)
        failed(f"no {what} within {timeout} s")

    editor = wait("Ardour's editor window", lambda: windows_of(env, host.pid, "cycles"), 300)[0]
    x, y, w, h = geometry(env, editor)

    def strips():
        raw = grab(display, (x, y, w, h))
        return strip_plugins(raw, w, h)

    # Alt+M switches between the editor and the mixer; pressed again if a press was lost (as
    # the session finished loading) and the mixer has not shown after a while.
    found, pressed, deadline = [], 0.0, time.monotonic() + 60
    while len(found) < 4 and time.monotonic() < deadline:
        if time.monotonic() - pressed > 5:
            xdotool(env, "windowfocus", "--sync", editor, "key", "--clearmodifiers", "alt+m")
            pressed = time.monotonic()
        found = strips()
    if len(found) != 4:
        failed(f"the mixer shows {len(found)} plug-ins, not 4 (three receivers and the master): {found}")
    if views():
        failed(f"web view processes run with the session loaded and no plug-in window open: {views()}")
    # Left to right: Kick, Bass and Vocals, then the mix bus.
    targets = (("Master", found[-1]), ("Kick", found[0]))
    first = None
    left = 0
    for route, (px, py) in targets:
        opened = windows_of(env, host.pid, "Tonequill")
        xdotool(env, "mousemove", str(x + px), str(y + py), "click", "--repeat", "2", "--delay", "80", "1")
        wid = wait(f"{route}'s plug-in window", lambda: [w for w in windows_of(env, host.pid, "^" + route + ": Tonequill")
                                                         if w not in opened], 30)[0]
        first = first or time.monotonic()
        _, _, ww, wh = geometry(env, wid)
        place = (left, SCREEN[1] - wh)
        xdotool(env, "windowmove", wid, *map(str, place))
        wait(f"{route}'s window moved", lambda: geometry(env, wid)[:2] == place, 10)
        left += ww + 10
        if route == "Master":
            master_shown()
    xdotool(env, "mousemove", "5", str(SCREEN[1] - 5))
    return first


def transport_light(display, env, editor):
    """Where Ardour lights its transport buttons, at the top left of its editor window: the
    mean x of their bright green. The play button is lit while the transport rolls, the stop
    button (right of it) while it stands. None while nothing is lit."""
    x, y, w, _ = geometry(env, editor)
    width = min(w, 320)
    raw = grab(display, (x, y, width, 70))
    lit = [(i // 3) % width for i in range(0, len(raw) - 2, 3)
           if raw[i] < 110 and raw[i + 1] > 150 and raw[i + 2] < 110]
    return sum(lit) / len(lit) if len(lit) >= 20 else None


def check_space_reaches_ardour(run, display, host, wid):
    """A click in the plug-in window's page gives the page the keyboard; Space then starts
    Ardour's transport and Space again stops it, as with Ardour's own plug-in windows, while
    the page keeps the keyboard."""
    editor = windows_of(run.env, host.pid, "cycles")[0]
    stopped = wait_for("Ardour's lit stop button", lambda: transport_light(display, run.env, editor), 30)

    def page_focused():
        pid = xdotool(run.env, "getwindowfocus", "getwindowpid").strip()
        return pid.isdigit() and processes_of(run.home).get(int(pid), "").startswith("tonequill-webv")

    def light(test):
        where = transport_light(display, run.env, editor)
        return where is not None and test(where)

    x, y, w, h = geometry(run.env, wid)
    xdotool(run.env, "mousemove", str(x + w // 2), str(y + h // 2), "click", "1")
    wait_for("the page to take the keyboard after a click in it", page_focused, 20)
    # The master's first-run tour takes every key while it shows; Escape, a key of the page's
    # own, closes it.
    xdotool(run.env, "key", "Escape")
    xdotool(run.env, "key", "space")
    wait_for("Ardour's transport rolling after Space in the page", lambda: light(lambda at: at < stopped - 12), 20)
    if not page_focused():
        fail("the page lost the keyboard to Space")
    xdotool(run.env, "key", "space")
    wait_for("Ardour's transport stopped after Space again", lambda: light(lambda at: abs(at - stopped) < 6), 20)
    print("Space in the focused page started and stopped Ardour's transport", flush=True)


def quit_ardour(env, host, failed):
    """Ardour's own save and quit (Ctrl+S, then Ctrl+Q in its editor window), which closes the
    session: saved, the session changed by the check (a learn) raises no question on the way
    out. `failed(message)` ends the check."""
    deadline = time.monotonic() + 120
    while host.poll() is None and time.monotonic() < deadline:
        editor = windows_of(env, host.pid, "cycles")
        if editor:
            xdotool(env, "windowfocus", "--sync", editor[0], "key", "--clearmodifiers", "ctrl+s")
            xdotool(env, "windowfocus", "--sync", editor[0], "key", "--clearmodifiers", "ctrl+q")
        try:
            host.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
    if host.poll() is None:
        failed("Ardour did not quit within 120 s")
    if host.returncode != 0:
        failed(f"Ardour exited {host.returncode}")


class PageInspector:
    """One page of a WebKit web view, through WebKit's remote inspector: the HTTP server that
    WEBKIT_INSPECTOR_HTTP_SERVER turns on in the web view programs the plug-ins start (the first
    to start takes the port). JavaScript runs in the page as in a browser's developer tools."""

    def __init__(self, port, title):
        listing = wait_for(f"the inspector's list of pages with \"{title}\"",
                           lambda: self.targets(port, title), 30)
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall((f"GET {listing} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                             f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                             "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            head += self.exactly(1)
        if b" 101 " not in head.split(b"\r\n")[0]:
            fail(f"the inspector refused its socket: {head!r}")
        created = json.loads(self.receive())
        self.target = created["params"]["targetInfo"]["targetId"]
        self.sent = 0

    @staticmethod
    def targets(port, title):
        """The socket path of the first listed page titled `title`, or None."""
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=5) as answer:
                html = answer.read().decode(errors="replace")
        except OSError:
            return None
        for name, path in re.findall(r'class="targetname">([^<]*)<.*?window\.location\.host \+ \'([^\']*)\'', html):
            if name == title:
                return path
        return None

    def exactly(self, n):
        data = b""
        while len(data) < n:
            more = self.socket.recv(n - len(data))
            if not more:
                fail("the inspector closed its socket")
            data += more
        return data

    def send(self, text):
        data, mask = text.encode(), os.urandom(4)
        n = len(data)
        size = bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack(">H", n) if n < 65536 \
            else bytes([0x80 | 127]) + struct.pack(">Q", n)
        self.socket.sendall(bytes([0x81]) + size + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def receive(self):
        message = b""
        while True:
            first, second = self.exactly(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack(">H", self.exactly(2))[0]
            elif n == 127:
                n = struct.unpack(">Q", self.exactly(8))[0]
            payload = self.exactly(n)
            if (first & 0x0F) in (0, 1, 2):  # text, binary and their continuations
                message += payload
                if first & 0x80:
                    return message.decode()

    def evaluate(self, expression):
        """The value of `expression` in the page (JSON-like values come back whole)."""
        self.sent += 1
        inner = json.dumps({"id": self.sent, "method": "Runtime.evaluate",
                            "params": {"expression": expression, "returnByValue": True}})
        self.send(json.dumps({"id": self.sent, "method": "Target.sendMessageToTarget",
                              "params": {"targetId": self.target, "message": inner}}))
        while True:
            message = json.loads(self.receive())
            if message.get("method") != "Target.dispatchMessageFromTarget":
                continue
            answer = json.loads(message["params"]["message"])
            if answer.get("id") != self.sent:
                continue
            result = answer.get("result", {})
            if "error" in answer or result.get("wasThrown"):
                fail(f"the page could not run {expression[:200]}: {answer}")
            return result.get("result", {}).get("value")

    def call(self, name, *args):
        """Calls the plug-in's native function `name` as the page's own code does; answers what
        it answered."""
        self.evaluate("window.__tqAnswer = undefined; window.__JUCE__.backend.call(" + json.dumps(name) + ", "
                      + json.dumps(list(args)) + ").then((v) => (window.__tqAnswer = JSON.stringify({ v: v ?? null })),"
                      " (e) => (window.__tqAnswer = JSON.stringify({ e: String(e) })))")
        answer = json.loads(wait_for(f"the answer to {name}", lambda: self.evaluate("window.__tqAnswer ?? null"), 30))
        if "e" in answer:
            fail(f"{name} failed: {answer['e']}")
        return answer["v"]

    def close(self):
        self.socket.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


FACTORY_TEMPLATE = ("factory-gt-0000000001", "Pop template 1")
MONO_TRACKS = (("Kick", 0), ("Bass", 3))  # the session's mono tracks and their groups
STEREO_TRACKS = (("Vocals", 5),)


def published_widths(home):
    """{slot: its published mid-band width (dB)} of every receiver in the shared block that
    has published its analysis, read from the block's layout."""
    found = glob.glob(os.path.join(home, ".local", "share", "Tonequill", "shared-v*.shm"))
    if len(found) != 1:
        fail(f"not one shared block in the data folder: {found}")
    with open(found[0], "rb") as f:
        data = f.read()
    widths = {}
    for slot in range(24):
        base = 1400 + 2328 * slot
        owner, sequence = struct.unpack_from("<i", data, base)[0], struct.unpack_from("<I", data, base + 120)[0]
        if owner != 0 and sequence > 0 and sequence % 2 == 0:
            widths[slot] = struct.unpack_from("<f", data, base + 236 + 4)[0]
    return widths


def learn_with_template(args, run, port, play):
    """Picks the factory template on the master's page, learns, and reads each mono track's
    width proposal in its group's view. `play()` starts the host's transport, as Learn asks
    when it finds it stopped."""
    page = PageInspector(port, "Tonequill Master")
    try:
        wait_for("the master's page ready", lambda: page.evaluate(
            "document.documentElement.classList.contains('interface-ready')"), 30)
        status = wait_for("three receivers on the master's page",
                          lambda: (lambda s: s if len(s["receivers"]) == 3 else None)(page.call("getStatus")), 60)
        if args.format == "LV2":
            # LV2 hosts pass no track names: the groups are set on the master's page, where the
            # mono tracks are the two receivers that measure no width.
            widths = wait_for("the receivers' widths published",
                              lambda: (lambda w: w if len(w) == 3 else None)(published_widths(run.home)), 30)
            mono = sorted(slot for slot, width in widths.items() if width < -30.0)
            stereo = sorted(slot for slot, width in widths.items() if width >= -30.0)
            if len(mono) != 2 or len(stereo) != 1:
                fail(f"not two mono receivers and one stereo one by their published widths: {widths}")
            for slot, (_, group) in zip(mono + stereo, MONO_TRACKS + STEREO_TRACKS):
                page.call("assignReceiver", slot, group)
        page.call("loadReference", FACTORY_TEMPLATE[0])
        wait_for(f"{FACTORY_TEMPLATE[1]} picked", lambda: page.evaluate(
            "document.getElementById('ref-btn-name').textContent") == FACTORY_TEMPLATE[1], 60)
        page.evaluate("document.getElementById('learn-btn').click()")
        started = time.monotonic()
        pressed = None
        while True:
            status = page.call("getStatus")
            if status["learn"]["learned"] and status["learn"]["state"] == 4:
                break
            if status["learn"]["message"].startswith("Playback is paused") and (
                    pressed is None or time.monotonic() - pressed > 5):
                play()  # pressed again only if the transport did not start
                pressed = time.monotonic()
            if time.monotonic() - started > 300:
                log = os.path.join(run.home, ".config", "Tonequill", "learn-log.txt")
                fail(f"no mix learned within 300 s: learn {status['learn']}, setup {status['setup']}, receivers "
                     f"{status['receivers']}\n" + (open(log).read()[-2000:] if os.path.exists(log) else "no learn log"))
            time.sleep(0.5)
        print(f"Mix learned with {FACTORY_TEMPLATE[1]} in {time.monotonic() - started:.0f} s", flush=True)
        if status["comparison"]["before"]:
            page.evaluate("document.querySelector(\"#compare-seg [data-face='after']\").click()")
        proposals = {}
        for name, group in MONO_TRACKS + STEREO_TRACKS:
            # A click in a tile's upper part opens its group's view (the groups are named as the
            # tracks are); clicked again should the page have redrawn its tiles meanwhile.
            click = f"""(() => {{
                const tile = document.querySelector(".tq-tile[data-group='{group}']");
                const r = tile.getBoundingClientRect();
                const at = {{ clientX: r.left + r.width / 2, clientY: r.top + 12, button: 0, bubbles: true }};
                tile.dispatchEvent(new PointerEvent("pointerdown", at));
                tile.dispatchEvent(new PointerEvent("pointerup", at));
            }})()"""
            read = ("(() => { const v = document.getElementById('group-detail');"
                    " const t = v.querySelector('[data-row=\"width\"] .tq-gv-row-line')?.textContent;"
                    " return [v.className, v.querySelector('.tq-gv-title')?.textContent, t]; })()")
            started, clicked, shown = time.monotonic(), None, None
            while True:
                shown = page.evaluate(read)
                if "tq-open" in shown[0].split() and shown[1] == name and shown[2] and shown[2] != "\u2013":
                    break
                if time.monotonic() - started > 30:
                    fail(f"no width proposal for {name} within 30 s: the group view shows {shown}")
                if clicked is None or time.monotonic() - clicked > 3:
                    page.evaluate(click)
                    clicked = time.monotonic()
                time.sleep(0.2)
            proposals[name] = shown[2]
        print("width proposals: " + ", ".join(f"{n} {t!r}" for n, t in proposals.items()), flush=True)
        wrong = [n for n, _ in MONO_TRACKS if proposals[n] != "No change"]
        if wrong:
            fail(f"a mono track's width proposal is not \"No change\": {', '.join(wrong)}")
    finally:
        page.close()


def ardour_session(args, work, display):
    run = Run(work, display)
    inspector = free_port()
    run.env["WEBKIT_INSPECTOR_HTTP_SERVER"] = f"127.0.0.1:{inspector}"
    state = make_ardour_session(args, run, work)
    errors = open(os.path.join(work, "ardour.err"), "w+")
    host = subprocess.Popen(["ardour", "--no-splash", "--no-announcements", state], env=run.env,
                            stdin=subprocess.DEVNULL, stdout=errors, stderr=subprocess.STDOUT)
    HOSTS.append(host)

    def plugin_windows(visible=True):
        return windows_of(run.env, host.pid, "Tonequill", visible)

    def failed(message):
        grab(display, (0, 0) + SCREEN, args.screenshot)
        errors.seek(0)
        fail(f"{message} (screenshot {args.screenshot}); Ardour's output:\n{errors.read()[-3000:]}")

    # The session is loaded and shows in the mixer: Ardour has made (and probed) every
    # plug-in's editor by now, and no window is open, so no view may run. The master's web
    # view, started first, takes the inspector's port before the receiver's can.
    opened = open_in_mixer(run.env, display, host, lambda: view_processes(run.home), failed,
                           lambda: wait_for("the master's page listed by the inspector",
                                            lambda: PageInspector.targets(inspector, "Tonequill Master"), 30))
    run.check_ready(host, 2, plugin_windows, opened)
    shown = plugin_windows()
    if len(shown) != 2:
        fail(f"{len(shown)} Tonequill windows show, not the master's and the Kick receiver's")
    run.check_painted(shown, args.screenshot)
    check_space_reaches_ardour(run, display, host, windows_of(run.env, host.pid, "^Master: Tonequill")[0])
    learn_with_template(args, run, inspector, lambda: xdotool(
        run.env, "windowfocus", "--sync", windows_of(run.env, host.pid, "cycles")[0], "key", "--clearmodifiers",
        "space"))

    for wid in shown:
        close_window(display, wid)
    closed = time.monotonic()
    while host.poll() is None and (plugin_windows() or view_processes(run.home)):
        if time.monotonic() - closed > 30:
            fail(f"30 s after closing the plug-in windows: {len(plugin_windows())} still show, web view processes "
                 f"{view_processes(run.home)}")
        time.sleep(0.2)
    if host.poll() is not None:
        fail(f"Ardour ended ({host.returncode}) as its plug-in windows closed")
    quit_ardour(run.env, host, failed)
    errors.seek(0)
    run.check_clean(errors.read(), "Ardour")
    run.check_nothing_left(f"Ardour {args.format}")
    print(f"Ardour {args.format}: windows closed, session closed, nothing left", flush=True)


# The Standalone programs start with their input muted (against a feedback loop); these
# settings open it, as the user does in the program's audio settings.
UNMUTED_INPUT = """<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="shouldMuteInput" val="0"/>
</PROPERTIES>
"""


def write_song(path, seconds=20, rate=48000):
    """A stereo 16-bit WAV: two tones and a little noise, steady, so every moment is busy."""
    noise = random.Random(3)
    write_stereo16(path, lambda i: 0.2 * math.sin(2 * math.pi * 110 * i / rate) + 0.1 * math.sin(2 * math.pi * 1500 * i / rate)
                   + 0.04 * noise.uniform(-1, 1), int(seconds * rate), rate)


def toast_pixels(raw, width, height):
    """Near-white pixels where the page shows its "Mix learned" toast: below the header, left
    of the match controls (empty dark space, or a card's dim top, otherwise)."""
    count = 0
    for y in range(int(height * 0.085), int(height * 0.21)):
        row = y * width * 3
        for x in range(int(width * 0.40), int(width * 0.78)):
            r, g, b = raw[row + 3 * x], raw[row + 3 * x + 1], raw[row + 3 * x + 2]
            count += r > 200 and g > 200 and b > 200
    return count


def standalone_session(args, work, display):
    run = Run(work, display)
    pulse = PulseServer(work).start()
    started = []
    try:
        for sink in ("song", "bus"):
            subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={sink}", "rate=48000"],
                           env=pulse.env(), check=True, capture_output=True)
        # A stream that finds no source named goes to the default one: let that be the bus the
        # master listens to, never the master's own output (a loop that never falls silent).
        subprocess.run(["pactl", "set-default-source", "bus.monitor"], env=pulse.env(), check=True)

        def routing():
            """Which program records from and plays into which sink, for a failure's message."""
            listed = [subprocess.run(["pactl", "list", kind], env=pulse.env(), capture_output=True,
                                     text=True).stdout for kind in ("source-outputs", "sink-inputs", "short sources")]
            return "\n".join(line.strip() for text in listed for line in text.splitlines()
                             if line.strip().startswith(("Source Output", "Sink Input", "Source:", "Sink:",
                                                         "application.process.binary")) or "\t" in line)
        song = os.path.join(work, "song.wav")
        write_song(song)
        config = os.path.join(run.home, ".config")
        os.makedirs(os.path.join(config, "Tonequill"), exist_ok=True)
        for name in ("Tonequill Master", "Tonequill Receiver"):
            with open(os.path.join(config, name + ".settings"), "w") as f:
                f.write(UNMUTED_INPUT)
        with open(os.path.join(config, "Tonequill", "tutorial.json"), "w") as f:
            f.write('{"firstRunSeen": true}')  # no tour over the page

        def start(program, source, sink):
            env = pulse.env(run.env)
            env.update(PULSE_SOURCE=source, PULSE_SINK=sink)
            process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL, start_new_session=True)
            started.append(process)
            HOSTS.append(process)
            return process

        player = subprocess.Popen(["bash", "-c", f'while paplay --device=song "{song}"; do :; done'],
                                  env=pulse.env(), start_new_session=True)
        started.append(player)
        receiver = start(args.receiver, "song.monitor", "bus")
        shown = wait_for("the receiver's window", lambda: windows_of(run.env, receiver.pid, "Tonequill Receiver"), 60)
        xdotool(run.env, "windowmove", shown[0], "1100", "20")  # away from the master's page
        master = start(args.master, "bus.monitor", "tqnull")
        master_window = wait_for("the master's window", lambda: windows_of(run.env, master.pid, "Tonequill Master"),
                                 60)[0]

        def view():
            """The master's web view: the largest window of its name but the top-level one. It
            belongs to the web view's own process, so it is looked for by name alone."""
            inner = [w for w in xdotool(run.env, "search", "--all", "--onlyvisible", "--name", "^TonequillMaster$").split()
                     if w != master_window]
            boxes = [geometry(run.env, w) for w in inner]
            return max(boxes, key=lambda b: b[2] * b[3]) if boxes else None

        box = wait_for("the master's page with its receiver", lambda: (lambda b: b if b and b[2] > 100 and colours(
            grab(display, b)) >= 8 else None)(view()), 60)
        x, y, w, h = box
        # The page lays itself out to the window's width; Learn my mix sits at the lower left,
        # bright orange while it can be pressed, dark from the moment a learn runs.
        learn = (x + int(w * 0.156), y + int(h * 0.832))
        probe = (int(w * 0.26), int(h * 0.832))

        def learn_ready(raw):
            i = 3 * (probe[1] * w + probe[0])
            return raw[i] > 200 and 60 < raw[i + 1] < 150 and raw[i + 2] < 90

        baseline = toast_pixels(grab(display, box), w, h)
        deadline = time.monotonic() + 180
        seen = learning = False
        clicked = None
        while not seen and time.monotonic() < deadline:
            raw = grab(display, box)
            seen = toast_pixels(raw, w, h) > baseline + 150
            if not learning and learn_ready(raw) and (clicked is None or time.monotonic() - clicked > 5):
                # Pressed once it can be; pressed again only if no learn started.
                xdotool(run.env, "mousemove", str(learn[0]), str(learn[1]), "click", "1", "mousemove", "5", "5")
                clicked = time.monotonic()
            elif clicked is not None and not learn_ready(raw):
                learning = True
            for process, name in ((receiver, "receiver"), (master, "master")):
                if process.poll() is not None:
                    fail(f"the Standalone {name} ended ({process.returncode})")
        grab(display, (0, 0) + SCREEN, args.screenshot)
        if not seen:
            log = os.path.join(config, "Tonequill", "learn-log.txt")
            fail(f"no \"Mix learned\" on the master's page within 180 s (screenshot {args.screenshot}):\n" +
                 routing() + "\n" + (open(log).read()[-2000:] if os.path.exists(log) else "no learn log"))
        print(f"Mix learned; screenshot {args.screenshot}", flush=True)

    finally:
        end_groups(started)
        pulse.stop()
    run.check_nothing_left("the Standalone programs")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", choices=["jalv", "ardour", "standalone"], required=True)
    ap.add_argument("--format", choices=["VST3", "LV2"], default="LV2")
    ap.add_argument("--receiver")
    ap.add_argument("--master", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()
    if args.host != "jalv" and not args.receiver:
        fail(f"--host {args.host} needs --receiver")
    hosts = {"jalv": ("jalv.gtk3", "jackd"), "ardour": ("ardour", "ardour7-lua"),
             "standalone": ("pulseaudio", "pactl", "paplay")}[args.host]
    for tool in ("xdotool", "ffmpeg", "Xvfb") + hosts:
        if shutil.which(tool) is None:
            fail(f"{tool} is missing: run scripts/install-deps.sh")

    started = start_display(range(280, 360), f"{SCREEN[0]}x{SCREEN[1]}x24")
    if started is None:
        fail("no free X display for Xvfb")
    xvfb, display = started
    work = tempfile.mkdtemp(prefix="tq-webview-")
    try:
        if args.host == "jalv":
            for kill in (False, True):
                jalv_session(args, os.path.join(work, "kill" if kill else "quit"), display, kill)
        elif args.host == "standalone":
            standalone_session(args, work, display)
        else:
            ardour_session(args, work, display)
    finally:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
