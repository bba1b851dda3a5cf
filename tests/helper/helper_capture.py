#!/usr/bin/python3
"""The real audio helper against a real PulseAudio server with a null sink.

    helper_capture.py take     --helper HELPER
    helper_capture.py instance --helper HELPER
    helper_capture.py session  --helper HELPER --host HOST --plugin MASTER_VST3

take:     a test master asks for a 10 s take while paplay plays a known file; the take
          matches the file (SNR after alignment), the file is whole, and once the master
          stops beating the helper shuts down by itself.
refusals: a sound server that refuses the helper, and one without an output, reach the
          master as no permission and no content.
instance: a second helper leaves with its message and logs nothing; the lock names the
          first helper's pid.
failures: a take asked for with no sound server running, and one whose server stops
          mid-take, each end as a failed take (with the helper's failed status), never as
          a take that quietly vanished.
session:  the master plug-in in the session host launches the installed helper, asks
          for a 10 s take and picks it up; the helper quits after the host has gone.
"""

import json
import os
import shutil
import subprocess
import sys
import threading
import time

import numpy as np
import soundfile as sf

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from capture_block import *  # noqa: E402,F401,F403
from helper_rig import HANG_SECONDS, RATE, fail, helper_env, helper_log, run_check, wait_for  # noqa: E402
from pulse_server import PulseServer  # noqa: E402


def known_signal(seconds, seed=5):
    """Tones and band-limited noise that never repeat, so the alignment is unique."""
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * RATE)) / RATE
    left = 0.2 * np.sin(2 * np.pi * 220 * t) + 0.1 * np.sin(2 * np.pi * 3311 * t * (1 + 0.01 * t))
    right = 0.2 * np.sin(2 * np.pi * 330 * t + 1.0)
    noise = rng.standard_normal((len(t), 2)) * 0.05
    kernel = np.ones(8) / 8
    noise = np.stack([np.convolve(noise[:, c], kernel, mode="same") for c in range(2)], axis=1)
    return np.stack([left, right], axis=1) + noise


def align_snr(take, source):
    """SNR in dB of `take` against the part of `source` it matches best."""
    a = take[:, 0] + take[:, 1]
    b = source[:, 0] + source[:, 1]
    n = 1 << int(np.ceil(np.log2(len(a) + len(b))))
    corr = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)
    lag = int(np.argmax(corr[: len(b)]))
    if lag + len(take) > len(source):
        fail("the take does not lie within the played file (lag %d)" % lag)
    ref = source[lag:lag + len(take)]
    err = take - ref
    return 10 * np.log10(np.sum(ref ** 2) / max(np.sum(err ** 2), 1e-30)), lag


def check_take_file(path, seconds):
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:16] != b"WAVEfmt " or raw[36:40] != b"data":
        fail("take header is not the plain float WAV header")
    fmt = np.frombuffer(raw[20:36], dtype="<u2")
    if fmt[0] != 3 or fmt[1] != 2 or fmt[6] != 8 or fmt[7] != 32:
        fail("take format is not 32-bit float stereo: %s" % fmt)
    data_len = int.from_bytes(raw[40:44], "little")
    if data_len != seconds * RATE * 8 or len(raw) != 44 + data_len:
        fail("take has %d data bytes in a file of %d; expected %d" % (data_len, len(raw), seconds * RATE * 8))
    audio, rate = sf.read(path, dtype="float64")
    if rate != RATE:
        fail("take rate %d" % rate)
    return audio


class Master(threading.Thread):
    """Beats like a master timer (300 ms) whose page keeps the capture monitor on, until
    stopped."""

    def __init__(self, block):
        super().__init__(daemon=True)
        self.block = block
        self.running = True

    def run(self):
        while self.running:
            self.block.beat(os.getpid())
            self.block.set_i64(MONITOR_UNTIL, precise_now() + 3000)
            time.sleep(0.3)


def lock_pid(folder):
    try:
        return int(open(os.path.join(folder, "data", "Brontiva Plugins", "audio-helper.lock")).read())
    except (OSError, ValueError):
        return None


def wait_exit(proc, timeout, folder):
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("helper did not quit; log:\n" + helper_log(folder)[-3000:])


def check_take(args, folder):
    with PulseServer(folder) as pulse:
        env = helper_env(folder, pulse)
        block = Block(os.path.join(env["XDG_DATA_HOME"], "Tonequill", "shared-v14.shm"))
        master = Master(block)
        master.start()
        source = known_signal(25)
        wav = os.path.join(folder, "known.wav")
        sf.write(wav, source.astype(np.float32), RATE, subtype="FLOAT")

        helper = subprocess.Popen([args.helper], env=env, stderr=subprocess.PIPE, text=True)
        wait_for("the helper to serve the master", lambda: block.i64(HELPER_HEARTBEAT) != 0)
        if lock_pid(folder) != helper.pid:
            fail("the lock file does not name the helper's pid")
        player = pulse.play(wav)
        # The take must lie within the played file: it is asked for once the file plays.
        wait_for("the file to play", pulse.playing)
        block.request(10)
        wait_for("the take", lambda: block.u32(RECORD_STATE) == 2)
        player.kill()
        path = block.path()
        if path != os.path.join(env["XDG_DATA_HOME"], "Tonequill", "captures", "capture.wav"):
            fail("published path %r" % path)
        take = check_take_file(path, 10)
        snr, lag = align_snr(take, source)
        print("take: SNR %.1f dB after alignment (lag %d samples)" % (snr, lag))
        if snr <= 40:
            fail("take SNR %.1f dB is not above 40 dB" % snr)
        leftovers = [n for n in os.listdir(os.path.dirname(path)) if n != "capture.wav"]
        if leftovers:
            fail("temporary files left behind: %s" % leftovers)

        # The master goes away while it still wants the capture: the helper serves out the
        # monitor time and its keep-alive, then quits.
        if helper.poll() is not None:
            fail("the helper quit while the master still wanted the capture")
        master.running = False
        master.join()
        # The heartbeat is stamped in whole seconds, so time the quit from the stamp the
        # helper last saw, not from when the beats stopped.
        last_beat = block.i64(PLUGIN_HEARTBEAT) / 1000.0
        wait_exit(helper, HANG_SECONDS, folder)
        waited = time.time() - last_beat
        log = helper_log(folder)
        if "exiting: no client active (kestrun: no block; tonequill: " not in log:
            fail("the helper did not quit for want of a client:\n" + log[-3000:])
        # The master's heartbeat goes stale 10 s after its last stamp, before the 3 s monitor
        # time and 10 s keep-alive would run out, and a client that is not live keeps nothing.
        print("helper quit %.1f s after the master's last heartbeat" % waited)
        if not 10 <= waited <= 16:
            fail("the helper quit %.1f s after the master's last heartbeat, not once it went stale "
                 "(10 s)" % waited)
        if helper.returncode != 0:
            fail("helper exit status %d" % helper.returncode)


def check_refusals(args, folder):
    """A server that refuses the helper reports no permission; one without an output
    reports no content. Each is retried while the master still wants the capture."""
    for name, server, status in (("refused", dict(anonymous=False), 2), ("no sink", dict(sink=False), 3)):
        sub = os.path.join(folder, name.replace(" ", "-"))
        os.makedirs(sub)
        with PulseServer(sub, **server) as pulse:
            env = helper_env(sub, pulse)
            with open(os.path.join(sub, "other-cookie"), "wb") as f:
                f.write(os.urandom(256))
            env["PULSE_COOKIE"] = os.path.join(sub, "other-cookie")
            block = Block(os.path.join(env["XDG_DATA_HOME"], "Tonequill", "shared-v14.shm"))
            master = Master(block)
            master.start()
            helper = subprocess.Popen([args.helper], env=env)
            try:
                wait_for("status %d (%s)" % (status, name), lambda: block.u32(HELPER_STATUS) == status)
                if block.i64(HELPER_HEARTBEAT) == 0:
                    fail("no helper heartbeat")
                deadline = time.time() + HANG_SECONDS
                while helper_log(sub).count("shareable content FAILED") < 2:
                    if time.time() > deadline:
                        fail("%s: the start was not retried:\n%s" % (name, helper_log(sub)[-2000:]))
                    time.sleep(0.05)
            finally:
                master.running = False
                helper.terminate()
                wait_exit(helper, HANG_SECONDS, sub)
        print("%s: status %d, retried" % (name, status))


def check_failures(args, folder):
    # No server at all: the socket the helper is pointed at does not exist.
    sub = os.path.join(folder, "no-server")
    os.makedirs(sub)
    env = helper_env(sub, PulseServer(sub))
    block = Block(os.path.join(env["XDG_DATA_HOME"], "Tonequill", "shared-v14.shm"))
    master = Master(block)
    master.start()
    helper = subprocess.Popen([args.helper], env=env)
    try:
        wait_for("the helper's heartbeat", lambda: block.i64(HELPER_HEARTBEAT) != 0)
        block.request(30)
        # Failed as soon as the stream cannot start, not after the arming gives up (which logs
        # that the stream did not start in time, not that the take failed: checked below).
        wait_for("a failed take", lambda: block.u32(RECORD_STATE) == 3)
        if block.u32(HELPER_STATUS) != 4:
            fail("no server: helper status %d, not failed" % block.u32(HELPER_STATUS))
        if block.i64(PENDING_REQUEST) != 0:
            fail("no server: the request is still pending")
        if "take failed" not in helper_log(sub):
            fail("no server: the log does not say the take failed:\n" + helper_log(sub)[-2000:])
        print("no server: failed take, status failed")
    finally:
        master.running = False
        helper.terminate()
        wait_exit(helper, HANG_SECONDS, sub)

    # The server stops while a take is being recorded.
    sub = os.path.join(folder, "server-stops")
    os.makedirs(sub)
    pulse = PulseServer(sub).start()
    try:
        env = helper_env(sub, pulse)
        block = Block(os.path.join(env["XDG_DATA_HOME"], "Tonequill", "shared-v14.shm"))
        master = Master(block)
        master.start()
        wav = os.path.join(sub, "known.wav")
        sf.write(wav, known_signal(20).astype(np.float32), RATE, subtype="FLOAT")
        helper = subprocess.Popen([args.helper], env=env)
        try:
            wait_for("the helper to serve the master", lambda: block.u32(HELPER_STATUS) == 1)
            pulse.play(wav)
            block.request(30)
            wait_for("a take under way", lambda: block.u32(RECORD_STATE) == 1 and block.f32(RECORD_SECONDS) > 1.0)
            pulse.stop()
            wait_for("a failed take", lambda: block.u32(RECORD_STATE) == 3)
            if block.u32(HELPER_STATUS) != 4:
                fail("server stopped: helper status %d, not failed" % block.u32(HELPER_STATUS))
            if os.path.exists(os.path.join(env["XDG_DATA_HOME"], "Tonequill", "captures", "capture.wav")):
                fail("server stopped: a cut-off take was published")
            print("server stopped mid-take: failed take, status failed")
        finally:
            master.running = False
            helper.terminate()
            wait_exit(helper, HANG_SECONDS, sub)
    finally:
        pulse.stop()


def check_instance(args, folder):
    with PulseServer(folder) as pulse:
        env = helper_env(folder, pulse)
        first = subprocess.Popen([args.helper], env=env)
        wait_for("the first helper's lock", lambda: lock_pid(folder) == first.pid)
        wait_for("the first helper's start-up", lambda: "capture level:" in helper_log(folder))
        # The first helper goes on logging as it likes; a helper's first line is its banner
        # with its pid, so a second helper that wrote anything wrote that.
        second = subprocess.Popen([args.helper], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        _, said = second.communicate(timeout=HANG_SECONDS)
        if second.returncode != 0:
            fail("second helper exit status %d" % second.returncode)
        if said != "[Brontiva Plugins Audio Helper] another helper is already running\n":
            fail("second helper said %r" % said)
        if "(pid %d)" % second.pid in helper_log(folder) or helper_log(folder).count(" starting (pid ") != 1:
            fail("the second helper wrote to the log")
        if lock_pid(folder) != first.pid:
            fail("the second helper changed the lock file")
        first.terminate()
        if wait_exit(first, HANG_SECONDS, folder) != 0:
            fail("first helper did not end cleanly on SIGTERM")


def sigterm_caught(pid):
    """True once the process has installed its own SIGTERM handler (/proc's SigCgt)."""
    try:
        for line in open("/proc/%d/status" % pid):
            if line.startswith("SigCgt:"):
                return int(line.split()[1], 16) & (1 << (15 - 1)) != 0
    except OSError:
        pass
    return False


def check_files(args, folder):
    """The helper's own files crafted at its paths. A lock that cannot be taken makes the
    helper refuse to run, saying why; a log that is no regular file is not written, and
    the helper runs on. Each row must answer within a few seconds."""
    refusals = [
        ("lock is a link", lambda lock: os.symlink(os.path.join(os.path.dirname(lock), "elsewhere"), lock)),
        ("lock is a fifo", lambda lock: os.mkfifo(lock, 0o600)),
        ("lock is a folder", lambda lock: os.mkdir(lock, 0o700)),
    ]
    if os.geteuid() != 0:  # root writes into any folder
        refusals.append(("folder not writable", lambda lock: os.chmod(os.path.dirname(lock), 0o500)))
    else:
        print("folder not writable: not checked as root")
    with PulseServer(folder) as pulse:
        for name, craft in refusals:
            sub = os.path.join(folder, name.replace(" ", "-"))
            env = helper_env(sub, pulse)
            own = os.path.join(env["XDG_DATA_HOME"], "Brontiva Plugins")
            os.makedirs(own, mode=0o700)
            craft(os.path.join(own, "audio-helper.lock"))
            try:
                # A helper without its lock that ran on would serve for good.
                run = subprocess.run([args.helper], env=env, capture_output=True, text=True, timeout=HANG_SECONDS)
            except subprocess.TimeoutExpired:
                fail("%s: the helper ran on without its lock" % name)
            finally:
                os.chmod(own, 0o700)
            if run.returncode == 0 or "cannot take the instance lock" not in run.stderr:
                fail("%s: exit status %d, stderr %r" % (name, run.returncode, run.stderr))
            if os.path.exists(os.path.join(own, "elsewhere")):
                fail("%s: the lock was made through the link" % name)
            print("%s: refused (%s)" % (name, run.stderr.strip()))

        sub = os.path.join(folder, "log-fifo")
        env = helper_env(sub, pulse)
        own = os.path.join(env["XDG_DATA_HOME"], "Brontiva Plugins")
        os.makedirs(own, mode=0o700)
        os.mkfifo(os.path.join(own, "brontivaplugins-audiohelper.log"), 0o600)
        helper = subprocess.Popen([args.helper], env=env)
        try:
            wait_for("the helper's lock", lambda: lock_pid(sub) == helper.pid)
            # Its termination handler is installed after the first log line: a helper that
            # waits on the fifo never gets there.
            wait_for("the helper to pass its log", lambda: sigterm_caught(helper.pid))
        finally:
            helper.terminate()
        if wait_exit(helper, HANG_SECONDS, sub) != 0:
            fail("log is a fifo: the helper did not end cleanly on SIGTERM")
        print("log is a fifo: the helper ran and quit cleanly")


def bundle_of(path):
    """The .vst3 bundle folder around a plug-in binary (or the folder itself)."""
    p = os.path.abspath(path)
    while p != "/" and not p.endswith(".vst3"):
        p = os.path.dirname(p)
    if p == "/":
        fail("no .vst3 bundle around " + path)
    return p


def check_session(args, folder):
    with PulseServer(folder) as pulse:
        env = helper_env(folder, pulse)
        # The master launches the helper it finds in ~/.local/bin, as the README installs it.
        bin_dir = os.path.join(env["HOME"], ".local", "bin")
        os.makedirs(bin_dir)
        installed = os.path.join(bin_dir, "brontiva-audio-helper")
        shutil.copy(args.helper, installed)
        os.chmod(installed, 0o755)

        source = known_signal(30, seed=9)
        wav = os.path.join(folder, "known.wav")
        sf.write(wav, source.astype(np.float32), RATE, subtype="FLOAT")
        silence = os.path.join(folder, "silence.wav")
        sf.write(silence, np.zeros((RATE, 2), np.float32), RATE, subtype="FLOAT")
        report = os.path.join(folder, "report.json")
        session = {
            "sampleRate": RATE, "blockSize": 512, "realtime": True, "seconds": 40,
            "tracks": [{"name": "Silence", "file": silence, "loop": True}],
            "mix": {"plugins": [{"path": bundle_of(args.plugin)}]},
            "capture": {"at": 2.0, "seconds": 10, "timeout": 35},
            "report": report,
        }
        with open(os.path.join(folder, "session.json"), "w") as f:
            json.dump(session, f, indent=1)
        player = pulse.play(wav)
        host = subprocess.run([args.host, os.path.join(folder, "session.json")], env=env, capture_output=True,
                              text=True, timeout=HANG_SECONDS)
        player.kill()
        if host.returncode != 0:
            fail("host failed (%d): %s\nhelper log:\n%s" % (host.returncode, host.stderr[-2000:],
                                                            helper_log(folder)[-3000:]))
        capture = json.load(open(report))["capture"]
        path = capture["path"]
        if not path.endswith("/Tonequill/captures/capture.wav"):
            fail("the master picked up %r" % capture)
        take = check_take_file(path, 10)
        snr, lag = align_snr(take, source)
        print("session take: SNR %.1f dB after alignment (lag %d samples), named %r" % (snr, lag, capture["name"]))
        if snr <= 40:
            fail("take SNR %.1f dB is not above 40 dB" % snr)

        pid = lock_pid(folder)
        if pid is None:
            fail("the master never launched the helper")
        # The host has gone: the helper keeps serving for its keep-alive, then quits.
        deadline = time.time() + HANG_SECONDS
        while time.time() < deadline and os.path.exists("/proc/%d" % pid):
            time.sleep(0.2)
        if os.path.exists("/proc/%d" % pid):
            os.kill(pid, 9)
            fail("the helper did not quit after the master had gone:\n" + helper_log(folder)[-3000:])
        log = helper_log(folder)
        if "exiting: no client active" not in log:
            fail("the helper did not quit for want of a client:\n" + log[-3000:])


def main():
    run_check({"take": check_take, "instance": check_instance, "refusals": check_refusals,
                "failures": check_failures, "session": check_session, "files": check_files}, "tq-helper-",
              options=("--host", "--plugin"))


if __name__ == "__main__":
    main()
