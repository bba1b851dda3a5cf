"""An X display of its own for a test: Xvfb on the first free display number of a range."""

import os
import subprocess
import time


def start_display(numbers, size):
    """Starts Xvfb with one screen of `size` ("WxHxD") on the first display of `numbers` that
    has no lock file; answers (process, ":N"), or None when every one is taken."""
    for number in numbers:
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp", "-screen", "0", size],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(0.5)
        if xvfb.poll() is None:
            return xvfb, f":{number}"
    return None
