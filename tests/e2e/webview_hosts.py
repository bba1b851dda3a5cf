#!/usr/bin/python3
"""The plug-ins' windows in real Linux hosts, under Xvfb.

    webview_hosts.py --host jalv --master BUNDLE_BINARY --screenshot FILE.png
    webview_hosts.py --host ardour --format VST3|LV2 --receiver BINARY --master BINARY
                     --screenshot FILE.png

jalv: jalv.gtk3 (a GTK 3 host) runs the LV2 master on a dummy JACK server and opens its
window at once. ardour: Ardour 7's own GUI (a GTK 2 host) opens a session with receivers on
three tracks and the master on the mix bus, with the master's and one receiver's window
marked open, so it opens them as it loads.

For each window the page must be ready within 20 s: the web view program runs, WebKit's web
process runs, and the editor's bridge has accepted the page's connections (its files and
the status stream), and a screenshot of the window must show more than one colour. No
`Gtk-ERROR` and no xcb abort may appear on the host's standard error or in the web view
program's log. Ardour must start no web view program before it opens a window. After the
host quits (Ardour: the windows and the session close with it) it must exit 0 and no process
of ours, and no WebKit process, may remain; then the same host is killed with SIGKILL while
its windows show, and again nothing may remain.
"""

import argparse
import atexit
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
from xvfb import start_display  # noqa: E402

MASTER_URI = "https://tonequill.org/plugins/master"
ARDOUR_LIB = "/usr/lib/ardour7"
SCREEN = (1600, 1200)
ABORTS = re.compile(r"Gtk-ERROR|xcb_xlib|Xlib: sequence lost|X11 connection broke|Fatal IO error")


HOSTS = []


@atexit.register
def end_hosts():
    """A failed check leaves no host running."""
    for host in HOSTS:
        if host.poll() is None:
            host.kill()
            host.wait()


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(0.2)
    fail(f"{what} within {seconds} s")


def bundle_of(binary):
    path = os.path.abspath(binary)
    while path != "/" and not path.endswith((".vst3", ".lv2")):
        path = os.path.dirname(path)
    if path == "/":
        fail(f"{binary} is not inside a .vst3 or .lv2 bundle")
    return path


def processes_of(home):
    """{pid: name} of every process started with this test's HOME (ours, the host's, WebKit's)."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/stat") as f:
                zombie = f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            continue
        if not zombie and f"HOME={home}".encode() in env:
            found[int(pid)] = name
    return found


def view_processes(home):
    return {pid: name for pid, name in processes_of(home).items()
            if name.startswith(("tonequill-webv", "WebKit"))}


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


def bridge_connections(pid):
    """{listening port: accepted connections} of the host's loopback servers (the bridges)."""
    inodes = socket_inodes(pid)
    listening, accepted = set(), []
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, state, inode = fields[1], fields[3], fields[9]
            if inode not in inodes or not local.startswith("0100007F:"):
                continue
            port = int(local.split(":")[1], 16)
            if state == "0A":
                listening.add(port)
            elif state == "01":
                accepted.append(port)
    return {port: accepted.count(port) for port in listening}


def grab(display, path, box):
    x, y, w, h = box
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", f"{w}x{h}", "-i",
                          f"{display}+{x},{y}", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", f"{w}x{h}", "-i",
                    f"{display}+{x},{y}", "-frames:v", "1", path], check=True)
    return raw


def colours(raw):
    """How many distinct colours (to 4 bits a channel) a screenshot holds."""
    return len({(raw[i] >> 4, raw[i + 1] >> 4, raw[i + 2] >> 4) for i in range(0, len(raw) - 2, 3 * 7)})


def window_boxes(env, pid):
    """Geometry of the host's visible top-level windows larger than a dialog."""
    out = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid), "--name", ""],
                         env=env, capture_output=True, text=True).stdout.split()
    boxes = []
    for wid in out:
        geo = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                             text=True).stdout
        v = dict(line.split("=", 1) for line in geo.split() if "=" in line)
        if "WIDTH" in v and int(v["WIDTH"]) >= 300 and int(v["HEIGHT"]) >= 200:
            boxes.append((max(0, int(v["X"])), max(0, int(v["Y"])), int(v["WIDTH"]), int(v["HEIGHT"])))
    return boxes


class Run:
    def __init__(self, work, display):
        self.work = work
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

    def check_ready(self, host, windows, screenshot, display):
        """Waits for `windows` views with their pages, then looks at the windows."""
        def ready():
            views = view_processes(self.home)
            programs = [p for p, n in views.items() if n.startswith("tonequill-webv")]
            web = [p for p, n in views.items() if n.startswith("WebKitWebProc")]  # comm is cut at 15
            served = [port for port, n in bridge_connections(host.pid).items() if n > 0]
            if host.poll() is not None:
                fail(f"the host ended ({host.returncode}) before its pages were ready")
            return len(programs) >= windows and len(web) >= windows and len(served) >= windows
        started = time.monotonic()
        wait_for(f"{windows} pages ready (web view program, WebKit, bridge connections)", ready, 20)
        print(f"{windows} page(s) ready after {time.monotonic() - started:.1f} s")

        def painted():
            boxes = window_boxes(self.env, host.pid)
            if not boxes:
                return None
            # The plug-in window is the host's last one mapped; every window must show more
            # than its background, once the page has painted.
            counts = [colours(grab(display, screenshot, box)) for box in boxes]
            return counts if min(counts) >= 8 else None
        counts = wait_for("every host window showing more than a blank colour", painted, 20)
        grab(display, screenshot, (0, 0) + SCREEN)
        print(f"window colours {counts}; screenshot {screenshot}")

    def check_clean(self, out, what):
        for text, source in ((out, "the host's output"), (self.log(), "the web view log")):
            hit = ABORTS.search(text)
            if hit:
                fail(f"{what}: '{hit.group(0)}' in {source}:\n{text[-3000:]}")

    def check_nothing_left(self, what, keep=()):
        left = wait_for(f"{what}: no process of ours or WebKit's left",
                        lambda: not {p: n for p, n in processes_of(self.home).items() if n not in keep}
                        or None, 15)
        return left


def jalv_session(args, work, display, kill):
    run = Run(work, display)
    shutil.copytree(bundle_of(args.master), os.path.join(run.home, ".lv2", os.path.basename(bundle_of(args.master))))
    jack = subprocess.Popen(["jackd", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "1024"], env=run.env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for("the dummy JACK server", lambda: subprocess.run(["jack_lsp"], env=run.env,
                                                                 capture_output=True).returncode == 0, 20)
        errors = open(os.path.join(work, "jalv.err"), "w+")
        host = subprocess.Popen(["jalv.gtk3", MASTER_URI], env=run.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=errors)
        HOSTS.append(host)
        run.check_ready(host, 1, args.screenshot, display)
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
    print(f"jalv.gtk3 {'killed' if kill else 'quit'}: nothing left")


def ardour_session(args, work, display, kill):
    """Ardour's GUI on a session made headless (ardour7-lua, as the cycles check makes it),
    first with no window marked open (a session load alone starts no view), then with the
    master's and the Kick receiver's windows marked open, which Ardour opens as it loads."""
    run = Run(work, display)
    folder = os.path.join(run.home, ".vst3" if args.format == "VST3" else ".lv2")
    os.makedirs(folder)
    bundles = []
    for binary in (args.receiver, args.master):
        target = os.path.join(folder, os.path.basename(bundle_of(binary)))
        shutil.copytree(bundle_of(binary), target, symlinks=True)
        bundles.append(target)
    session = os.path.join(work, "session")
    env = dict(run.env, TQ_PLUGIN_TYPE=args.format, TQ_SESSION_DIR=session, TQ_CYCLES="0")
    env.pop("DISPLAY")
    if args.format == "VST3":
        past = time.time() - 10
        for b in bundles:
            for root, _, files in os.walk(b):
                for name in files + [""]:
                    os.utime(os.path.join(root, name), (past, past))
        subprocess.run([f"{ARDOUR_LIB}/ardour-vst3-scanner", "-q"] + bundles, env=dict(env, LD_LIBRARY_PATH=ARDOUR_LIB),
                       capture_output=True, check=True, timeout=120)
    made = subprocess.run(["ardour7-lua", os.path.join(HERE, "ardour_cycles.lua")], env=env, capture_output=True,
                          text=True, timeout=300)
    if made.returncode != 0 or "all cycles done" not in made.stdout:
        fail("the session could not be made:\n" + (made.stdout + made.stderr)[-3000:])
    state = os.path.join(session, "cycles.ardour")

    def ardour(windows):
        errors = open(os.path.join(work, f"ardour-{windows}.err"), "w+")
        host = subprocess.Popen(["ardour7", "--no-splash", state], env=run.env, stdin=subprocess.DEVNULL,
                                stdout=errors, stderr=subprocess.STDOUT)
        HOSTS.append(host)
        return host, errors

    if not kill:
        # A session that loads with no window open starts no web view.
        host, errors = ardour(0)
        wait_for("Ardour's main window", lambda: host.poll() is None and loaded(run.env, host.pid), 120)
        views = view_processes(run.home)
        if views:
            fail(f"web view processes before any window opened: {views}")
        quit_ardour(run.env, host)
        errors.seek(0)
        run.check_clean(errors.read(), "Ardour")

    mark_windows_open(state)
    host, errors = ardour(2)
    run.check_ready(host, 2, args.screenshot, display)
    if kill:
        host.kill()
        host.wait()
    else:
        quit_ardour(run.env, host)
    errors.seek(0)
    run.check_clean(errors.read(), "Ardour")
    run.check_nothing_left("Ardour " + ("killed" if kill else "quit"))
    print(f"Ardour {args.format} {'killed' if kill else 'quit'}: nothing left")


def loaded(env, pid):
    """Ardour's editor window has the session's name in its title once the session is up."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "cycles"], env=env,
                         capture_output=True, text=True).stdout
    return bool(out.split())


def quit_ardour(env, host):
    """Ardour's own quit (Ctrl+Q on its editor), declining to save if it asks; must exit 0."""
    deadline = time.monotonic() + 60
    while host.poll() is None and time.monotonic() < deadline:
        wins = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(host.pid), "--name", "cycles"],
                              env=env, capture_output=True, text=True).stdout.split()
        if wins:
            subprocess.run(["xdotool", "windowactivate", "--sync", wins[0], "key", "--clearmodifiers", "ctrl+q"],
                           env=env, capture_output=True, timeout=10)
        try:
            host.wait(timeout=5)
        except subprocess.TimeoutExpired:
            # The "save before quitting?" question: "Just quit" is its first button.
            subprocess.run(["xdotool", "key", "--clearmodifiers", "alt+j"], env=env, capture_output=True)
    if host.poll() is None:
        host.kill()
        fail("Ardour did not quit within 60 s")
    if host.returncode != 0:
        fail(f"Ardour exited {host.returncode}")


def mark_windows_open(state):
    """Marks the master's and the Kick receiver's plug-in windows open in the session file, as
    Ardour itself records a window left open when the session was saved."""
    import xml.etree.ElementTree as ET
    tree = ET.parse(state)
    root = tree.getroot()
    names = []
    for route in root.iter("Route"):
        if route.get("name") not in ("Kick", "Master"):
            continue
        for proc in route.iter("Processor"):
            if proc.get("name", "").startswith("Tonequill"):
                names.append(f"P-{route.get('id')}-{proc.get('id')}")
    if len(names) != 2:
        fail(f"the session holds {len(names)} of the two plug-ins whose windows should open")
    extra = root.find("Extra")
    if extra is None:
        extra = ET.SubElement(root, "Extra")
    ui = extra.find("UI")
    if ui is None:
        ui = ET.SubElement(extra, "UI")
    for i, name in enumerate(names):
        ET.SubElement(ui, "Window", {"name": name, "visible": "1", "x-off": str(40 + 700 * i), "y-off": "80",
                                      "x-size": "660", "y-size": "480"})
    tree.write(state)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", choices=["jalv", "ardour"], required=True)
    ap.add_argument("--format", choices=["VST3", "LV2"], default="LV2")
    ap.add_argument("--receiver")
    ap.add_argument("--master", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()
    for tool in ("xdotool", "ffmpeg", "Xvfb") + (("jalv.gtk3", "jackd") if args.host == "jalv" else ("ardour7",)):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing: run scripts/install-deps.sh")

    started = start_display(range(280, 360), f"{SCREEN[0]}x{SCREEN[1]}x24")
    if started is None:
        fail("no free X display for Xvfb")
    xvfb, display = started
    work = tempfile.mkdtemp(prefix="tq-webview-")
    try:
        for kill in (False, True):
            if args.host == "jalv":
                jalv_session(args, os.path.join(work, "kill" if kill else "quit"), display, kill)
            else:
                ardour_session(args, os.path.join(work, "kill" if kill else "quit"), display, kill)
    finally:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
