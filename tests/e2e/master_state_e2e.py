#!/usr/bin/python3
"""The master's saved state in the session host: a state saved by the plug-in, restored by
a new host run and saved again, comes back byte for byte, twice over, and its parameters
survive.

    master_state_e2e.py --host HOST --plugin BUNDLE
"""

import argparse
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import master_e2e as e2e  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--plugin", required=True)
    args = parser.parse_args()
    args.plugin = e2e.bundle_of(args.plugin)

    with tempfile.TemporaryDirectory() as folder:
        e2e.write_wav(os.path.join(folder, "in.wav"), np.zeros((e2e.RATE // 4, 2), np.float32))
        env = e2e.fresh_env(folder)
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")  # built-in user defaults

        def run(name, load=None):
            plugin = {"path": args.plugin, "saveState": name + ".state"}
            if load is None:
                plugin["parameters"] = e2e.PARAMETERS
            else:
                plugin["loadState"] = load + ".state"
            e2e.run_host(args.host, {"tracks": [{"name": "Mix", "file": "in.wav"}], "mix": {"plugins": [plugin]},
                                     "report": name + ".json"}, folder, env)
            with open(os.path.join(folder, name + ".state"), "rb") as f:
                return f.read()

        first = run("first")
        second = run("second", "first")
        third = run("third", "second")
        if len(first) < 100:
            e2e.fail("the saved state has only %d bytes" % len(first))
        if second != first:
            e2e.fail("the state restored once saves differently (%d vs %d bytes)" % (len(second), len(first)))
        if third != second:
            e2e.fail("the state restored twice saves differently")
        values = e2e.reported_values(os.path.join(folder, "third.json"))
        for pid, value in e2e.PARAMETERS.items():
            got = values.get(e2e.NAMES[pid])
            if got is None or abs(got - value) > 1e-4:
                e2e.fail("%s is %r after two reloads, expected %r" % (pid, got, value))
    print("the saved state restores identically after the host reloads it")


if __name__ == "__main__":
    main()
