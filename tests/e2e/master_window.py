#!/usr/bin/python3
"""The Standalone master opens its window under Xvfb and the page appears in it.

    master_window.py --standalone PROGRAM --screenshot FILE.png

The program runs with its own data and settings folders. The window must show up at the
size the size file asks for, and within it the page must paint something other than the
editor's black (the page's own background and controls): a screenshot of the display is
written to FILE.png so a person can look at it too. Then the mouse drags the page's corner
grip down: the window must grow at the page's aspect and, when the button is let go, the
size file must hold the new width.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from xvfb import start_display as start_xvfb  # noqa: E402

# A hang guard, in seconds: a busy machine makes a step many times slower, never this slow.
HANG_SECONDS = 300


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def own_display():
    started = start_xvfb(range(200, 280), "1280x1024x24")
    if started is None:
        fail("no free X display for Xvfb")
    return started


def grab(display, path):
    """The whole display as a PNG, and its raw RGB bytes."""
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-video_size", "1280x1024", "-i",
                          display, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"],
                         capture_output=True, check=True).stdout
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x1024", "-i",
                    display, "-frames:v", "1", path], check=True)
    return raw


def window_geometry(env, wid):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=env, capture_output=True,
                         text=True).stdout
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return int(values["X"]), int(values["Y"]), int(values["WIDTH"]), int(values["HEIGHT"])


def xdotool(env, *args):
    subprocess.run(["xdotool", *map(str, args)], env=env, check=True)


def stamp(size_file):
    st = os.stat(size_file)
    return st.st_ino, st.st_mtime_ns


def size_file_written(size_file, since):
    """The size file's text once the editor has written it after `since` (its stamp), else None."""
    try:
        if stamp(size_file) == since:
            return None
        with open(size_file) as f:
            return f.read()
    except FileNotFoundError:
        return None


def drag_grip(env, wid, size_file, screenshot):
    """Drags the grip in the window's lower right corner 120 pixels down, in steps."""
    x, y, w, h = window_geometry(env, wid)
    gx, gy = x + w - 7, y + h - 7
    # The editor reads the mouse itself when the page's "begin" reaches it; on a busy machine
    # that can come after the first move, and the drag then starts from where the mouse was,
    # which nothing outside the page can see. So the first step is taken alone and the rest
    # follow once the window has grown by it; otherwise the drag is let go (the editor then
    # writes the size it kept) and tried again.
    deadline = time.monotonic() + HANG_SECONDS
    attempt = 0
    while True:
        attempt += 1
        written_before = stamp(size_file)
        xdotool(env, "mousemove", gx, gy)
        xdotool(env, "mousedown", 1)
        xdotool(env, "mousemove", gx, gy + 10)
        step_deadline = time.monotonic() + 20
        grew = False
        while not grew and time.monotonic() < step_deadline:
            time.sleep(0.1)
            grew = window_geometry(env, wid)[3] != h
        if grew:
            break
        xdotool(env, "mouseup", 1)
        if time.monotonic() > deadline:
            fail("the window never followed the drag")
        print(f"attempt {attempt}: the drag began late, trying again")
        while size_file_written(size_file, written_before) is None and time.monotonic() < step_deadline + 10:
            time.sleep(0.1)
        if window_geometry(env, wid)[3] != h:
            fail("the window changed size after a drag that never grew it")
    # The editor reads the mouse again on every move the page reports and on the let-go, so
    # the steps need no pacing: the let-go alone decides the size.
    written_before = stamp(size_file)
    for step in range(2, 13):
        xdotool(env, "mousemove", gx, gy + 10 * step)
    xdotool(env, "mouseup", 1)
    deadline = time.monotonic() + HANG_SECONDS
    written = None
    while written is None and time.monotonic() < deadline:
        written = size_file_written(size_file, written_before)
        time.sleep(0.1)
    _, _, w2, h2 = window_geometry(env, wid)
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "1280x1024", "-i",
                    env["DISPLAY"], "-frames:v", "1", screenshot.replace(".png", "-dragged.png")], check=True)
    if written is None:
        fail("the size file still holds 900 after the drag")
    if not written.isdigit():
        fail(f"the size file holds {written!r}, not a width")
    # The editor was 900 x 621 (620:428); 120 pixels down ask for the width of a height of 741.
    expected = round((round(900 * 428 / 620) + 120) * 620 / 428)
    if int(written) != expected:
        fail(f"the size file holds {written} after a drag of 120 pixels down from 900 wide, not {expected}")
    if abs(w2 - int(written)) > 2 or w2 <= w:
        fail(f"window {w}x{h} became {w2}x{h2}, the size file says {written}")
    print(f"dragged: window {w2}x{h2}, size file {written}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--standalone", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="tq-master-window-")
    env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"), XDG_CONFIG_HOME=os.path.join(work, "config"),
               HOME=work)
    os.makedirs(os.path.join(work, "config", "Tonequill"))
    with open(os.path.join(work, "config", "Tonequill", "gui-width.txt"), "w") as f:
        f.write("900")
    # A user who has seen the first-run tour: its card would cover the grip.
    with open(os.path.join(work, "config", "Tonequill", "tutorial.json"), "w") as f:
        f.write('{"firstRunSeen": true}\r\n')
    xvfb, display = own_display()
    env["DISPLAY"] = display
    proc = None
    try:
        # A session of its own: the web view's process, which JUCE forks, outlives a terminated
        # parent, so the whole group goes at the end.
        proc = subprocess.Popen([args.standalone], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True, start_new_session=True)
        wid = None
        deadline = time.monotonic() + HANG_SECONDS
        while wid is None:
            if proc.poll() is not None:
                fail(f"the program ended ({proc.returncode}): {proc.stderr.read()[-2000:]}")
            if time.monotonic() > deadline:
                fail(f"no window within {HANG_SECONDS} s")
            found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "Tonequill"], env=env,
                                   capture_output=True, text=True).stdout.split()
            wid = found[0] if found else None
            time.sleep(0.5)

        # The editor paints black; the page paints its own background (#0d0f12) and panels
        # over all of it once the web view has loaded it. Look at the window's lower half,
        # which only the editor and the page cover (the Standalone's bars are at the top).
        deadline = time.monotonic() + HANG_SECONDS
        while True:
            x, y, w, h = window_geometry(env, wid)
            raw = grab(display, args.screenshot)
            samples = page = 0
            for row in range(y + h // 2, min(y + h - 4, 1024), 8):
                for col in range(max(x + 4, 0), min(x + w - 4, 1280), 8):
                    i = (row * 1280 + col) * 3
                    samples += 1
                    page += max(raw[i], raw[i + 1], raw[i + 2]) > 6
            if samples and page > samples * 0.8:
                break
            if time.monotonic() > deadline:
                fail(f"the page never appeared in the window ({page} of {samples} samples); see {args.screenshot}")
            time.sleep(1)
        if w < 900:
            fail(f"window {w}x{h}: the size file asked for 900 wide")
        print(f"window {w}x{h}, page painted ({page} of {samples} samples); screenshot {args.screenshot}")
        drag_grip(env, wid, os.path.join(work, "config", "Tonequill", "gui-width.txt"), args.screenshot)
    finally:
        if proc is not None:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        xvfb.terminate()
        xvfb.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
