#!/usr/bin/python3
"""The Standalone receiver gives its slot back when it stops: on SIGTERM, and on SIGINT,
which quits it normally (the same close as its window's).

    standalone_signals.py --standalone PROGRAM

Each case starts the program under its own Xvfb with its own data folder, waits until it
owns a slot in the shared block, stops it and reads the block: the slot's owner and
heartbeat must both be 0 at once, not 15 s later when the heartbeat goes stale.

The window's web view is checked on the way: while it shows the page, the thread that
listens to its web process waits instead of spinning, and once the program is gone, so
is the web process (a killed program's web process used to spin on its dead pipe).
"""

import argparse
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb import start_display as start_xvfb  # noqa: E402

# A hang guard, in seconds: a busy machine makes a step many times slower, never this slow.
HANG_SECONDS = 300

SLOTS_OFFSET = 1400
SLOT_SIZE = 2328
NUM_SLOTS = 24


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def owned_slots(block_file):
    """(index, owner, heartbeat) of every slot with an owner."""
    try:
        with open(block_file, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    slots = []
    for i in range(NUM_SLOTS):
        base = SLOTS_OFFSET + i * SLOT_SIZE
        if len(data) < base + 16:
            break
        owner, = struct.unpack_from("<i", data, base)
        heartbeat, = struct.unpack_from("<q", data, base + 8)
        if owner != 0 or heartbeat != 0:
            slots.append((i, owner, heartbeat))
    return slots


def stat_fields(path):
    """The fields of a /proc stat file after the command name (state first), or None when
    the process or thread is gone."""
    try:
        with open(path) as f:
            return f.read().rsplit(")", 1)[1].split()
    except (FileNotFoundError, ProcessLookupError):
        return None


def process_state(pid):
    """The state letter of a process, or None when it is gone."""
    fields = stat_fields(f"/proc/{pid}/stat")
    return fields[0] if fields else None


def web_children(pid):
    """The web processes the program started: its children run with --juce-gtkwebkitfork-child."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        fields = stat_fields(f"/proc/{entry}/stat")
        if not fields or int(fields[1]) != pid:
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except (FileNotFoundError, ProcessLookupError):
            continue
        if b"--juce-gtkwebkitfork-child" in cmdline:
            found.append(int(entry))
    return found


def thread_ticks(pid, name):
    """CPU clock ticks used so far by the program's thread called `name`, or None."""
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                if f.read().strip() != name:
                    continue
        except (FileNotFoundError, ProcessLookupError):
            continue
        fields = stat_fields(f"/proc/{pid}/task/{tid}/stat")
        if fields:
            return int(fields[11]) + int(fields[12])
    return None


def check_web_view(how, pid):
    """Waits for the web view, then for its listening thread to sit idle while the page
    does; answers the web processes."""
    deadline = time.monotonic() + HANG_SECONDS
    while thread_ticks(pid, "Webview") is None or not web_children(pid):
        if time.monotonic() > deadline:
            fail(f"{how}: the window never started its web view")
        time.sleep(0.2)
    # The thread is busy while the page loads, and on a loaded machine that takes a while:
    # so windows are measured one after another until one shows the thread idle. The 2 s
    # window is the measurement itself; a spinning thread uses all of every window and
    # never passes.
    window = 2.0
    used = None
    deadline = time.monotonic() + HANG_SECONDS
    while time.monotonic() < deadline:
        before = thread_ticks(pid, "Webview")
        time.sleep(window)
        used = (thread_ticks(pid, "Webview") - before) / os.sysconf("SC_CLK_TCK")
        if used <= 0.2:
            return web_children(pid)
    fail(f"{how}: the web view's listening thread used {used:.2f} s of CPU in every {window:.0f} s while the "
         "page sat idle")


def own_display(work):
    started = start_xvfb(range(120, 200), "1024x768x24")
    if started is None:
        fail("no free X display for Xvfb")
    return started


def run_case(program, how, work):
    data = os.path.join(work, how, "data")
    config = os.path.join(work, how, "config")
    os.makedirs(data)
    os.makedirs(config)
    env = dict(os.environ, XDG_DATA_HOME=data, XDG_CONFIG_HOME=config, HOME=os.path.join(work, how))
    block_file = os.path.join(data, "Tonequill", "shared-v14.shm")
    xvfb, display = own_display(work)
    env["DISPLAY"] = display
    try:
        proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + HANG_SECONDS
        while not owned_slots(block_file):
            if proc.poll() is not None:
                fail(f"{how}: the program ended before claiming a slot ({proc.returncode}): {proc.stderr.read()[-2000:]}")
            if time.monotonic() > deadline:
                proc.kill()
                fail(f"{how}: no slot claimed within {HANG_SECONDS} s")
            time.sleep(0.1)
        claimed = owned_slots(block_file)
        children = check_web_view(how, proc.pid)
        proc.send_signal(getattr(signal, how))
        try:
            code = proc.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            fail(f"{how}: the program did not stop within {HANG_SECONDS} s")
        left = owned_slots(block_file)
        print(f"{how}: claimed {claimed}, exit {code}, left {left}")
        if left:
            fail(f"{how}: the slot is still owned after the program stopped: {left}")
        deadline = time.monotonic() + HANG_SECONDS
        while any(process_state(c) not in (None, "Z") for c in children):
            if time.monotonic() > deadline:
                for c in children:
                    if process_state(c) not in (None, "Z"):
                        os.kill(c, signal.SIGKILL)
                fail(f"{how}: the web process outlived the program by {HANG_SECONDS} s")
            time.sleep(0.2)
        return code
    finally:
        xvfb.terminate()
        xvfb.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--standalone", required=True)
    args = ap.parse_args()
    if shutil.which("Xvfb") is None:
        fail("Xvfb is missing: run scripts/install-deps.sh")
    work = tempfile.mkdtemp(prefix="tq-standalone-")
    try:
        term = run_case(args.standalone, "SIGTERM", work)
        if term != -signal.SIGTERM:
            fail(f"SIGTERM should still end the program by that signal, not with {term}")
        quit_code = run_case(args.standalone, "SIGINT", work)
        if quit_code != 0:
            fail(f"SIGINT should quit the program normally (exit 0), not with {quit_code}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("2 passed, 0 failed")


if __name__ == "__main__":
    main()
