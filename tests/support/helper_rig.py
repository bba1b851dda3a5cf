"""What the audio helper's Python checks share: failing, waiting, the helper's private
folders and log, and running one named check in a folder of its own."""

import argparse
import os
import shutil
import sys
import tempfile
import time

RATE = 48000


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


# How long a check waits for a state before it calls it a hang. A busy machine makes a step
# take many times longer than it does alone; nothing that works comes near this.
HANG_SECONDS = 300


def wait_for(what, predicate, timeout=HANG_SECONDS):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def helper_env(folder, pulse):
    """The environment of a helper that talks to `pulse` and keeps its files under `folder`."""
    env = pulse.env(dict(os.environ))
    env["HOME"] = os.path.join(folder, "home")
    env["XDG_DATA_HOME"] = os.path.join(folder, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    os.makedirs(env["HOME"], exist_ok=True)
    return env


def helper_log(folder):
    path = os.path.join(folder, "data", "Brontiva Plugins", "brontivaplugins-audiohelper.log")
    return open(path).read() if os.path.exists(path) else ""


def run_check(checks, prefix, options=()):
    """Runs the check the command line names (`checks`: name -> function(args, folder)) in
    a fresh temporary folder, removed afterwards; `options` are further flags."""
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=list(checks))
    parser.add_argument("--helper", required=True)
    for option in options:
        parser.add_argument(option)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix=prefix)
    try:
        checks[args.check](args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("ok")
