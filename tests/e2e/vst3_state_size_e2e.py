#!/usr/bin/python3
"""Corrupted VST3 states in the session host: the 8-byte size that JUCE's VST3 wrapper
stores before the trailing "JUCEPrivateData" tag is overwritten (large values, one past the
bytes, and every single bit flip of the real value). The host must stay alive, and each
plug-in must come back with the parameters of the state it was saved with.

    vst3_state_size_e2e.py --host HOST --receiver RECEIVER_VST3 --master MASTER_VST3
"""

import argparse
import json
import os
import struct
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from master_e2e import PARAMETERS, NAMES, bundle_of, fail, fresh_env, run_host, write_wav  # noqa: E402

RATE = 48000
TAG = b"JUCEPrivateData"
JUCE_BASE64 = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+"


def split_binary(state):
    """The XML text of a state in JUCE's binary form ("VC2!", length, text, zero)."""
    if state[:4] != b"VC2!":
        fail("the saved state is not in JUCE's binary XML form")
    (length,) = struct.unpack("<I", state[4:8])
    return state[8:8 + length].decode("utf-8")


def join_binary(text):
    raw = text.encode("utf-8")
    return b"VC2!" + struct.pack("<I", len(raw)) + raw + b"\0"


def decode_block(text):
    size, _, digits = text.partition(".")
    value = 0
    for i, c in enumerate(digits):
        value |= JUCE_BASE64.index(c) << (6 * i)
    return value.to_bytes((6 * len(digits) + 7) // 8 + 1, "little")[: int(size)]


def encode_block(data):
    value = int.from_bytes(data, "little")
    chars = (len(data) * 8 + 5) // 6
    return "%d.%s" % (len(data), "".join(JUCE_BASE64[(value >> (6 * i)) & 63] for i in range(chars)))


def component_bytes(state):
    text = split_binary(state)
    start = text.index("<IComponent>") + len("<IComponent>")
    end = text.index("</IComponent>")
    return text, start, end, decode_block(text[start:end])


def mutated_states(state):
    """(name, state) for every size written before the private data tag."""
    text, start, end, component = component_bytes(state)
    if not component.endswith(TAG):
        fail("the component state does not end with the private data tag")
    at = len(component) - len(TAG) - 8
    (size,) = struct.unpack("<Q", component[at:at + 8])
    values = [("0x10000000", 0x10000000), ("2^63", 1 << 63), ("2^64-1", (1 << 64) - 1),
              ("all bytes", len(component)), ("one more than fits", at - 8 + 1), ("size+1", size + 1),
              ("size-1", size - 1), ("zero", 0)]
    values += [("bit %d" % b, size ^ (1 << b)) for b in range(64)]
    for name, value in values:
        changed = component[:at] + struct.pack("<Q", value) + component[at + 8:]
        yield name, join_binary(text[:start] + encode_block(changed) + text[end:])


def parameters_of(report, channel_name):
    channel = [c for c in report["channels"] if c["name"] == channel_name][0]
    return {p["name"]: p["value"] for p in channel["plugins"][0]["parameters"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", required=True)
    parser.add_argument("--receiver", required=True)
    parser.add_argument("--master", required=True)
    args = parser.parse_args()
    receiver, master = bundle_of(args.receiver), bundle_of(args.master)

    with tempfile.TemporaryDirectory() as folder:
        write_wav(os.path.join(folder, "in.wav"), np.zeros((RATE // 8, 2), np.float32))
        env = fresh_env(folder)
        saved = {"tracks": [{"name": "Lead Vox", "file": "in.wav",
                             "plugins": [{"path": receiver, "parameters": {"localAmount": 0.35},
                                          "saveState": "receiver.state"}]}],
                 "mix": {"plugins": [{"path": master, "parameters": PARAMETERS, "saveState": "master.state"}]}}
        run_host(args.host, saved, folder, env)

        # Every case of one plug-in in one host run, one track each.
        for plugin, path, expected in (
                ("receiver", receiver, {"Amount": 0.35}),
                ("master", master, {NAMES[k]: v for k, v in PARAMETERS.items()})):
            with open(os.path.join(folder, plugin + ".state"), "rb") as f:
                state = f.read()
            cases = list(mutated_states(state))
            tracks = []
            for i, (name, data) in enumerate(cases):
                with open(os.path.join(folder, "%s-%d.state" % (plugin, i)), "wb") as f:
                    f.write(data)
                tracks.append({"name": "T%d" % i, "file": "in.wav",
                               "plugins": [{"path": path, "loadState": "%s-%d.state" % (plugin, i)}]})
            run_host(args.host, {"tracks": tracks, "report": plugin + ".json"}, folder, env, timeout=300)
            with open(os.path.join(folder, plugin + ".json")) as f:
                report = json.load(f)
            for i, (name, _) in enumerate(cases):
                values = parameters_of(report, "T%d" % i)
                for pname, want in expected.items():
                    got = values.get(pname)
                    if got is None or abs(got - want) > 1e-4:
                        fail("%s, size %s: %s is %r after the load, expected %r" % (plugin, name, pname, got, want))
            print("%s: %d corrupted private data sizes, host alive, parameters restored" % (plugin, len(cases)))


if __name__ == "__main__":
    main()
