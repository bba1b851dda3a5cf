"""An X display of its own for a test: Xvfb on the first free display number of a range."""

import os
import subprocess


def start_display(numbers, size):
    """Starts Xvfb with one screen of `size` ("WxHxD") on the first display of `numbers` that
    has no lock file; answers (process, ":N") once the display takes clients, or None when
    every one is taken."""
    for number in numbers:
        if os.path.exists(f"/tmp/.X{number}-lock"):
            continue
        # Xvfb writes the display's number to -displayfd once it listens, and ends without a
        # word when another server holds the number.
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", f":{number}", "-nolisten", "tcp", "-screen", "0", size,
                                 "-displayfd", str(write_end)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as ready:
            said = ready.readline().strip()
        if said == str(number) and xvfb.poll() is None:
            return xvfb, f":{number}"
        if xvfb.poll() is None:
            xvfb.terminate()
        xvfb.wait()
    return None
