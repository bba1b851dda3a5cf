#!/usr/bin/python3
"""The plug-ins' windows in real Linux hosts, under Xvfb.

    webview_hosts.py --host jalv --master BUNDLE_BINARY --screenshot FILE.png

jalv: jalv.gtk3 (a GTK 3 host) runs the LV2 master on a dummy JACK server and opens its
window at once.

For each window the page must be ready within 20 s: the web view program runs, WebKit's web
process runs, and the editor's bridge has accepted the page's connections (its files and
the status stream), and a screenshot of the window must show more than one colour. No
`Gtk-ERROR` and no xcb abort may appear on the host's standard error or in the web view
program's log. After the host quits it must exit 0 and no process of ours, and no WebKit
process, may remain; then the same host is killed with SIGKILL while its window shows, and
again nothing may remain.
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", choices=["jalv"], required=True)
    ap.add_argument("--master", required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()
    for tool in ("xdotool", "ffmpeg", "Xvfb", "jalv.gtk3", "jackd"):
        if shutil.which(tool) is None:
            fail(f"{tool} is missing: run scripts/install-deps.sh")

    started = start_display(range(280, 360), f"{SCREEN[0]}x{SCREEN[1]}x24")
    if started is None:
        fail("no free X display for Xvfb")
    xvfb, display = started
    work = tempfile.mkdtemp(prefix="tq-webview-")
    try:
        for kill in (False, True):
            jalv_session(args, os.path.join(work, "kill" if kill else "quit"), display, kill)
    finally:
        xvfb.terminate()
        xvfb.wait()
    shutil.rmtree(work, ignore_errors=True)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    main()
