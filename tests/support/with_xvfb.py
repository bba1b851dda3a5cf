#!/usr/bin/python3
"""Runs a command on an X display of its own: with_xvfb.py COMMAND [ARG...]; exits as it does.

A desktop's window manager and toolkits define the window-manager atoms (_NET_WM_*, WM_*,
_MOTIF_WM_HINTS) as they start; a bare Xvfb has none, and JUCE only looks them up, then
sets properties with atom 0 and dies of the X error. They are defined here first, as any
desktop would have them."""

import ctypes
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xvfb import start_display  # noqa: E402

ATOMS = ("WM_PROTOCOLS WM_TAKE_FOCUS WM_DELETE_WINDOW WM_CHANGE_STATE WM_STATE _NET_WM_PING _NET_WM_USER_TIME "
         "_NET_ACTIVE_WINDOW _NET_WM_PID _NET_WM_WINDOW_TYPE _NET_WM_WINDOW_TYPE_NORMAL _NET_WM_WINDOW_TYPE_COMBO "
         "_NET_WM_STATE _NET_WM_STATE_HIDDEN _NET_WM_STATE_FULLSCREEN _NET_FRAME_EXTENTS _NET_WORKAREA "
         "_NET_WM_ALLOWED_ACTIONS _MOTIF_WM_HINTS _NET_WM_ICON _NET_WM_NAME").split()


def define_atoms(display):
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XInternAtom.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)
    x11.XFlush.argtypes = (ctypes.c_void_p,)
    connection = x11.XOpenDisplay(display.encode())
    if not connection:
        print(f"FAIL: cannot open {display}")
        sys.exit(1)
    for name in ATOMS:
        x11.XInternAtom(connection, name.encode(), 0)
    x11.XFlush(connection)
    # Held open while the command runs: the server drops every atom when its last client goes.
    return connection


started = start_display(range(360, 440), "1280x1024x24")
if started is None:
    print("FAIL: no free X display for Xvfb")
    sys.exit(1)
xvfb, display = started
try:
    held = define_atoms(display)
    code = subprocess.run(sys.argv[1:], env=dict(os.environ, DISPLAY=display)).returncode
finally:
    xvfb.terminate()
    xvfb.wait()
sys.exit(code)
