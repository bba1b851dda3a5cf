#!/usr/bin/python3
"""End-to-end checks of the built master plug-in in real hosts.

    master_e2e.py passthrough --host HOST --plugin BUNDLE
    master_e2e.py roundtrip   --host HOST --plugin BUNDLE
    master_e2e.py heartbeat   --host HOST --plugin BUNDLE
    master_e2e.py jalv        --plugin LV2_BUNDLE

Every check runs in a fresh temporary data folder (XDG_DATA_HOME), so the shared block
it reads is the one the plug-in under test made.
"""

import argparse
import json
import mmap
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np
import soundfile as sf

RATE = 48000
BLOCK_MAGIC = 0x54514C31  # 'TQL1'
BLOCK_VERSION = 14
BLOCK_SIZE = 58120
HEARTBEAT_OFFSET = 8


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def bundle_of(path):
    """The .vst3 or .lv2 bundle folder that holds a plug-in binary (or the folder itself)."""
    p = os.path.abspath(path)
    while p != "/" and not p.endswith((".vst3", ".lv2")):
        p = os.path.dirname(p)
    if p == "/":
        fail("no .vst3 or .lv2 bundle around " + path)
    return p


# A hang guard, in seconds: a busy machine makes a step many times slower, never this slow.
HANG_SECONDS = 300


def run_host(host, session, folder, env, timeout=HANG_SECONDS):
    path = os.path.join(folder, "session.json")
    with open(path, "w") as f:
        json.dump(session, f, indent=1)
    result = subprocess.run([host, path], env=env, capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        fail("host failed (%d): %s" % (result.returncode, result.stderr.strip()))
    return result


def fresh_env(folder):
    """Data and settings folders of the check's own, so logs and defaults stay out of the
    user's."""
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = os.path.join(folder, "data")
    env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    return env


def block_path(folder):
    return os.path.join(folder, "data", "Tonequill", "shared-v14.shm")


def write_wav(path, audio):
    sf.write(path, audio.astype(np.float32), RATE, subtype="FLOAT")


def check_passthrough(args, folder):
    """Two stereo tracks and a mono one, through a bus and the mix bus: the master's output
    is the float sum of the tracks, bit for bit."""
    rng = np.random.default_rng(17)
    drums = rng.uniform(-0.4, 0.4, (RATE * 2, 2)).astype(np.float32)
    bass = rng.uniform(-0.3, 0.3, (RATE * 3 // 2, 2)).astype(np.float32)
    vocal = rng.uniform(-0.2, 0.2, RATE * 2 + 123).astype(np.float32)  # mono, odd length
    for name, audio in (("drums", drums), ("bass", bass), ("vocal", vocal)):
        write_wav(os.path.join(folder, name + ".wav"), audio)

    session = {
        "sampleRate": RATE,
        "blockSize": 480,
        "buses": [{"name": "Drum bus", "output": "mix"}],
        "tracks": [
            {"name": "Drums", "file": "drums.wav", "output": "Drum bus"},
            {"name": "Bass", "file": "bass.wav"},
            {"name": "Vocal", "file": "vocal.wav"},
        ],
        "mix": {"plugins": [{"path": args.plugin}], "write": "mix.wav"},
    }
    run_host(args.host, session, folder, fresh_env(folder))

    out, rate = sf.read(os.path.join(folder, "mix.wav"), dtype="float32", always_2d=True)
    n = vocal.shape[0]
    expected = np.zeros((n, 2), np.float32)
    # The host sums in this order: the drum bus (fed by drums), then the tracks that feed
    # the mix directly (bass, vocal): the bus is processed after the tracks.
    expected[: bass.shape[0]] += bass
    expected += np.stack([vocal, vocal], axis=1)
    expected[: drums.shape[0]] += drums
    if rate != RATE or out.shape != expected.shape:
        fail("mix is %s at %d Hz, expected %s" % (out.shape, rate, expected.shape))
    if not np.array_equal(out, expected):
        bad = np.argwhere(out != expected)[0]
        fail("output differs from the input mix first at %s: %r vs %r"
             % (bad, out[tuple(bad)], expected[tuple(bad)]))
    print("pass-through exact over %d samples" % n)


PARAMETERS = {"amountGlobal": 0.1, "amountEq": 0.25, "amountBalance": 0.5, "amountWidth": 0.75,
              "eqSmoothing": 0.9}
NAMES = {"amountGlobal": "Amount", "amountEq": "EQ Amount", "amountBalance": "Balance Amount",
         "amountWidth": "Width Amount", "eqSmoothing": "EQ Smoothing"}


def reported_values(report_path):
    with open(report_path) as f:
        report = json.load(f)
    mix = [c for c in report["channels"] if c["name"] == "mix"][0]
    params = mix["plugins"][0]["parameters"]
    return {p["name"]: p["value"] for p in params}


def check_roundtrip(args, folder):
    """Parameters set in one session are saved with the plug-in's state and come back in a
    new instance that loads it."""
    write_wav(os.path.join(folder, "in.wav"), np.zeros((RATE // 2, 2), np.float32))
    env = fresh_env(folder)
    first = {
        "tracks": [{"name": "Mix", "file": "in.wav"}],
        "mix": {"plugins": [{"path": args.plugin, "parameters": PARAMETERS, "saveState": "master.state"}]},
        "report": "first.json",
    }
    run_host(args.host, first, folder, env)
    second = {
        "tracks": [{"name": "Mix", "file": "in.wav"}],
        "mix": {"plugins": [{"path": args.plugin, "loadState": "master.state"}]},
        "report": "second.json",
    }
    run_host(args.host, second, folder, env)
    for report in ("first.json", "second.json"):
        values = reported_values(os.path.join(folder, report))
        for pid, value in PARAMETERS.items():
            got = values.get(NAMES[pid])
            if got is None or abs(got - value) > 1e-4:
                fail("%s: %s is %r, expected %r" % (report, pid, got, value))
    print("parameters round-trip through the saved state")


def watch_heartbeat(path, rewrites_wanted, started=None):
    """Zeroes the master's heartbeat over and over and notes when the master rewrites it,
    until it has been rewritten `rewrites_wanted` times. Returns the times of the rewrites."""
    deadline = time.monotonic() + HANG_SECONDS
    while not os.path.exists(path) or os.path.getsize(path) != BLOCK_SIZE:
        if time.monotonic() > deadline or (started is not None and started.poll() is not None):
            fail("the shared block file never appeared at " + path)
        time.sleep(0.02)
    with open(path, "r+b") as f:
        block = mmap.mmap(f.fileno(), BLOCK_SIZE)
    # The file gets its size a moment before the plug-in initialises it.
    while True:
        magic, version = struct.unpack_from("<II", block, 0)
        if magic == BLOCK_MAGIC and version == BLOCK_VERSION:
            break
        if time.monotonic() > deadline:
            fail("block magic/version %08x/%d" % (magic, version))
        time.sleep(0.02)

    rewrites = []
    struct.pack_into("<q", block, HEARTBEAT_OFFSET, 0)
    while len(rewrites) < rewrites_wanted:
        if time.monotonic() > deadline or (started is not None and started.poll() is not None):
            fail("the heartbeat was rewritten %d times, then no more" % len(rewrites))
        beat = struct.unpack_from("<q", block, HEARTBEAT_OFFSET)[0]
        if beat != 0:
            before = time.time()
            # Whole seconds of the wall clock, taken when written: never ahead of now, and
            # behind it only by how late this look came.
            if beat % 1000 != 0 or beat > before * 1000 or before * 1000 - beat > 60000:
                fail("heartbeat %d is not the wall clock in whole seconds (now %.3f)" % (beat, before))
            rewrites.append(time.monotonic())
            struct.pack_into("<q", block, HEARTBEAT_OFFSET, 0)
        time.sleep(0.005)
    block.close()
    return rewrites


def judge_ticks(rewrites):
    # A busy machine makes a tick late, never early: the typical gap is never shorter than the
    # 300 ms tick. (How long a late tick may be is the machine's, not the master's.)
    gaps = np.diff(rewrites) * 1000.0
    median = float(np.median(gaps))
    if median < 250.0:
        fail("heartbeat written every %.0f ms (median), expected 300" % median)
    print("heartbeat rewritten %d times, median interval %.0f ms" % (len(rewrites), median))


def check_heartbeat(args, folder):
    """While the host plays in real time, the shared block exists with its magic and
    version, and the master rewrites its heartbeat on every 300 ms tick."""
    write_wav(os.path.join(folder, "in.wav"), np.zeros((RATE * 5, 2), np.float32))
    # The session plays until the check has seen enough ticks, however long they take.
    session = {"realtime": True, "seconds": HANG_SECONDS, "tracks": [{"name": "Mix", "file": "in.wav", "loop": True}],
               "mix": {"plugins": [{"path": args.plugin}]}}
    path = os.path.join(folder, "session.json")
    with open(path, "w") as f:
        json.dump(session, f)
    host = subprocess.Popen([args.host, path], env=fresh_env(folder), stderr=subprocess.PIPE, text=True)
    try:
        rewrites = watch_heartbeat(block_path(folder), 12, host)
    finally:
        host.send_signal(signal.SIGTERM)
        _, err = host.communicate(timeout=HANG_SECONDS)
    if host.returncode != 128 + signal.SIGTERM:
        fail("host failed (%d): %s" % (host.returncode, err))
    judge_ticks(rewrites)


def check_jalv(args, folder):
    """An outside LV2 host: jalv on a JACK server with the dummy driver lists the plug-in,
    runs it with its stereo ports, and the master's heartbeat beats meanwhile."""
    bundle = bundle_of(args.plugin)
    env = fresh_env(folder)
    env["LV2_PATH"] = os.path.dirname(bundle)
    server = "tq-e2e-%d" % os.getpid()
    env["JACK_DEFAULT_SERVER"] = server
    env["JACK_NO_AUDIO_RESERVATION"] = "1"

    uris = subprocess.run(["lv2ls"], env=env, capture_output=True, text=True, timeout=HANG_SECONDS).stdout.split()
    uri = next((u for u in uris if u.startswith("https://")), None)
    if uri is None:
        fail("lv2ls lists no https:// URI: %r" % uris)

    jackd = subprocess.Popen(["jackd", "-n", server, "-d", "dummy", "-r", str(RATE), "-p", "256"], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    jalv = None
    try:
        deadline = time.monotonic() + HANG_SECONDS
        while subprocess.run(["jack_lsp"], env=env, capture_output=True).returncode != 0:
            if time.monotonic() > deadline or jackd.poll() is not None:
                fail("the JACK dummy server did not start")
            time.sleep(0.1)

        jalv = subprocess.Popen(["jalv", "-x", "-n", "tqmaster", uri], env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        rewrites = watch_heartbeat(block_path(folder), 12, jalv)
        ports = subprocess.run(["jack_lsp"], env=env, capture_output=True, text=True, timeout=HANG_SECONDS).stdout.split()
        wanted = ["tqmaster:audio_in_1", "tqmaster:audio_in_2", "tqmaster:audio_out_1", "tqmaster:audio_out_2"]
        if jalv.poll() is not None:
            fail("jalv ended early: " + jalv.stdout.read())
        missing = [p for p in wanted if p not in ports]
        if missing:
            fail("jack_lsp lacks %s: %s" % (missing, ports))
        # Closing its standard input ends jalv's console normally.
        out, _ = jalv.communicate(input="", timeout=HANG_SECONDS)
        if jalv.returncode != 0:
            fail("jalv exited with %d: %s" % (jalv.returncode, out))
        jalv = None
        judge_ticks(rewrites)
        print("jalv ran %s with ports %s" % (uri, ", ".join(wanted)))
    finally:
        if jalv is not None and jalv.poll() is None:
            jalv.kill()
            jalv.wait()
        jackd.terminate()
        try:
            jackd.wait(timeout=HANG_SECONDS)
        except subprocess.TimeoutExpired:
            jackd.kill()
            jackd.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("check", choices=["passthrough", "roundtrip", "heartbeat", "jalv"])
    parser.add_argument("--host")
    parser.add_argument("--plugin", required=True, help="the plug-in binary or its bundle")
    args = parser.parse_args()
    args.plugin = bundle_of(args.plugin)
    if args.check != "jalv" and not args.host:
        fail("--host is needed")
    folder = tempfile.mkdtemp(prefix="tq-e2e-")
    try:
        {"passthrough": check_passthrough, "roundtrip": check_roundtrip, "heartbeat": check_heartbeat,
         "jalv": check_jalv}[args.check](args, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
