#!/usr/bin/python3
"""The helper's second-product service against a real PulseAudio server, read through
our own stand-in client of the second product.

    helper_meters.py loudness --helper HELPER   EBU-style signals: readings against libebur128
    helper_meters.py stereo   --helper HELPER   the stereo field against numpy
    helper_meters.py client   --helper HELPER   attach, read, detach, a stale client
"""

import ctypes
import os
import subprocess
import sys
import time

import numpy as np
import soundfile as sf
from scipy import signal as sps

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from helper_rig import HANG_SECONDS, RATE, fail, helper_env, helper_log, run_check, wait_for  # noqa: E402
from kestrun_client import CENTRE, HISTORY_WRITE, SEQ, KestrunClient  # noqa: E402
from pulse_server import PulseServer  # noqa: E402


class Ebur128:
    """libebur128 through ctypes: the loudness oracle."""
    MODE_I, MODE_M, MODE_LRA = (1 << 2) | 1, 1, (1 << 3) | (1 << 1) | 1

    def __init__(self):
        self.lib = ctypes.CDLL("libebur128.so.1")
        self.lib.ebur128_init.restype = ctypes.c_void_p
        self.lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
        self.lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        self.lib.ebur128_loudness_momentary.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        self.lib.ebur128_loudness_range.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
        self.lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]

    def loudness_range(self, audio):
        st = ctypes.c_void_p(self.lib.ebur128_init(2, RATE, self.MODE_LRA))
        data = np.ascontiguousarray(audio, dtype=np.float32)
        self.lib.ebur128_add_frames_float(st, data.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(data))
        out = ctypes.c_double()
        self.lib.ebur128_loudness_range(st, ctypes.byref(out))
        self.lib.ebur128_destroy(ctypes.byref(st))
        return out.value

    def measure(self, audio, until=None):
        """Integrated loudness of the whole signal and momentary loudness at `until` s."""
        st = ctypes.c_void_p(self.lib.ebur128_init(2, RATE, self.MODE_I))
        data = np.ascontiguousarray(audio, dtype=np.float32)
        out = ctypes.c_double()
        momentary = None
        if until is not None:
            head = data[: int(until * RATE)]
            self.lib.ebur128_add_frames_float(st, head.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(head))
            self.lib.ebur128_loudness_momentary(st, ctypes.byref(out))
            momentary = out.value
            data = data[len(head):]
        self.lib.ebur128_add_frames_float(st, data.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(data))
        self.lib.ebur128_loudness_global(st, ctypes.byref(out))
        integrated = out.value
        self.lib.ebur128_destroy(ctypes.byref(st))
        return integrated, momentary


def sine(level_db, seconds, freq=1000.0, phase=0.0):
    t = np.arange(int(seconds * RATE)) / RATE
    x = 10 ** (level_db / 20) * np.sin(2 * np.pi * freq * t + phase)
    return np.stack([x, x], axis=1)


def noise(level_db, seconds, seed):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((int(seconds * RATE), 2))
    b, a = sps.butter(2, [100 / (RATE / 2), 8000 / (RATE / 2)], btype="band")
    x = sps.lfilter(b, a, x, axis=0)
    return x / np.sqrt(np.mean(x ** 2)) * 10 ** (level_db / 20)


def pink(level_db, seconds, seed):
    """Noise whose power falls 3 dB per octave, shaped in the frequency domain."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    spectrum = np.fft.rfft(rng.standard_normal((n, 2)), axis=0)
    f = np.fft.rfftfreq(n, 1 / RATE)
    spectrum[1:] /= np.sqrt(f[1:, None])
    spectrum[0] = 0
    x = np.fft.irfft(spectrum, n, axis=0)
    return x / np.sqrt(np.mean(x ** 2)) * 10 ** (level_db / 20)


def numpy_bands(audio, n=2048, phases=range(0, 2048, 16)):
    """Band levels in dB of the Hann-windowed (normalised to a mean of 1) power spectra of
    whole 2048-sample blocks, averaged over the blocks loud enough to count: one row for each
    place the block grid may start at."""
    window = np.hanning(n)  # symmetric, as the meter's window
    window *= n / window.sum()
    edges = []
    for b in range(28):
        lower = np.float32(20) * np.float32(1000) ** np.float32(b / 28)
        upper = np.float32(20) * np.float32(1000) ** np.float32((b + 1) / 28)
        lo = min(max(int(lower * n / RATE), 0), n // 2)
        hi = min(max(int(upper * n / RATE), 0), n // 2)
        edges.append((lo, max(hi, lo + 1)))
    rows = []
    for phase in phases:
        count = (len(audio) - phase) // n
        blocks = audio[phase:phase + count * n, :2].reshape(count, n, 2)
        blocks = blocks[np.sqrt(np.mean(blocks ** 2, axis=(1, 2))) >= 0.000316]
        power = np.sum(np.abs(np.fft.rfft(blocks * window[None, :, None], axis=1)) ** 2, axis=(0, 2))
        levels = np.full(28, -80.0)
        for b, (lo, hi) in enumerate(edges):
            mean = np.sum(power[lo:hi]) / ((hi - lo) * 2) / max(len(blocks), 1)
            levels[b] = max(10 * np.log10(mean), -80) if mean > 0 else -80
        rows.append(levels)
    return np.array(rows)


class Rig:
    def __init__(self, args, folder):
        self.folder = folder
        self.pulse = PulseServer(folder).start()
        self.env = helper_env(folder, self.pulse)
        self.client = KestrunClient(self.env["XDG_DATA_HOME"])
        self.client.beat()
        self.helper = subprocess.Popen([args.helper], env=self.env)
        wait_for("the helper to attach", lambda: self.client.i64(16) != 0)

    def log(self):
        return helper_log(self.folder)

    def play(self, audio, name, during=None):
        """Plays `audio` into the sink while beating; `during(t)` is called on the way."""
        wav = os.path.join(self.folder, name + ".wav")
        sf.write(wav, audio.astype(np.float32), RATE, subtype="FLOAT")
        player = self.pulse.play(wav)
        start = time.time()
        while player.poll() is None:
            self.client.beat()
            if during is not None:
                during(time.time() - start)
            time.sleep(0.02)
        if player.returncode != 0:
            fail("paplay failed")

    def beating_until(self, what, predicate, timeout=HANG_SECONDS):
        deadline = time.time() + timeout
        while not predicate():
            if time.time() > deadline:
                fail("timed out waiting for " + what)
            self.client.beat()
            time.sleep(0.02)

    def published(self, what):
        """Waits for two more publications of the readings: the later one began after
        whatever was asked before it."""
        seq = self.client.u32(SEQ)
        self.beating_until(what, lambda: (self.client.u32(SEQ) - seq) & 0xFFFFFFFF >= 4)

    def fresh(self):
        """New readings and a new centre epoch, once the helper has taken both."""
        c = self.client
        c.reset()
        c.new_epoch()
        epoch = c.u32(CENTRE)
        self.beating_until("the new epoch", lambda: c.u32(CENTRE + 4) == epoch)
        self.published("the reset")

    def captured(self, seconds):
        """Waits until the helper has taken in `seconds` more of captured audio: its history
        gains an entry for every 100 ms it captures."""
        start = self.client.i64(HISTORY_WRITE)
        self.beating_until("%.1f s of captured audio" % seconds,
                           lambda: self.client.i64(HISTORY_WRITE) - start >= round(seconds * 10),
                           timeout=HANG_SECONDS + seconds)

    def drained(self):
        """Waits until the helper has measured all that was played: the sink plays exact
        silence after a file, so a captured block of peak 0 came after its last frame."""
        self.beating_until("the played file to pass", lambda: (self.client.measurement() or {}).get("blockPeak") == 0)
        self.published("the readings after the file")

    def close(self):
        if self.helper.poll() is None:
            self.helper.terminate()
            self.helper.wait(HANG_SECONDS)
        self.pulse.stop()


def check_loudness(args, folder):
    rig = Rig(args, folder)
    oracle = Ebur128()
    try:
        c = rig.client
        c.want(True)
        wait_for("capturing", lambda: c.u32(24) == 1)
        # Quiet frames around each test keep the signal's edges below the relative gate,
        # so neither meter sees where in its 100 ms grid the capture began. The parts'
        # lengths keep every block clear of the relative gate (by 0.8 LU or more): a block
        # level right at the gate would make the reading depend on that grid. (The -72 dB
        # frames pass the absolute gate once normalised: the oracle sees them so too.)
        cases = [
            ("tones -72/-36/-23/-36/-72 dBFS",
             np.concatenate([sine(-72, 1), sine(-36, 1), sine(-23, 6), sine(-36, 1), sine(-72, 1)]), 5.0),
            ("noise -20 dB framed by -40 dB",
             np.concatenate([noise(-40, 1, 1), noise(-20, 6, 2), noise(-40, 1, 3)]), 4.0),
            ("tones -26/-20/-26 dBFS",
             np.concatenate([sine(-40, 1), sine(-26, 2), sine(-20, 3), sine(-26, 2), sine(-40, 1)]), 5.0),
        ]
        for name, audio, at in cases:
            rig.fresh()
            seen = {}

            def sample(t, seen=seen, at=at):
                if "momentary" not in seen and t >= at:
                    m = c.measurement()
                    if m is not None:
                        seen["momentary"] = m["momentary"] - m["normaliserDb"]
            rig.play(audio, "signal", sample)
            rig.drained()
            m = c.measurement()
            centre = c.centre()
            # Readings are published as if the audio had been normalised by the gain g the
            # helper reports, gates included: the oracle measures the audio so normalised.
            g = m["normaliserDb"]
            integrated = m["integrated"] - g
            centre_integrated = centre["integrated"] - g
            # The helper's 100 ms grid starts wherever the capture began: the oracle measures
            # the signal behind each of ten leading silences across one grid step.
            gained = audio * 10 ** (g / 20)
            lows = []
            for k in range(10):
                lead = np.zeros((k * RATE // 100, 2))
                lows.append(oracle.measure(np.concatenate([lead, gained]))[0] - g)
            want_i = min(lows, key=lambda v: abs(v - integrated))
            want_m = oracle.measure(gained, until=at)[1] - g
            print("%s: integrated %.3f (centre %.3f), libebur128 %.3f (grid phases: %.3f..%.3f); momentary at "
                  "%.1f s %.3f, libebur128 %.3f" % (name, integrated, centre_integrated, want_i, min(lows), max(lows),
                                                    at, seen.get("momentary", float("nan")), want_m))
            if abs(integrated - want_i) > 0.1 or abs(centre_integrated - want_i) > 0.1:
                fail("%s: integrated %.3f / %.3f is not within 0.1 LU of %.3f" % (name, integrated,
                                                                                   centre_integrated, want_i))
            # The momentary value is read at a moment the test can only place to within a
            # few hundred ms, so it is checked inside a steady part only.
            if abs(seen.get("momentary", 99) - want_m) > 0.2:
                fail("%s: momentary %.3f is not near %.3f" % (name, seen.get("momentary", 99), want_m))

        # The long-term spectrum against the same analysis in numpy: 2048-point Hann
        # blocks of the first two channels, power averaged into 28 log-spaced bands.
        c.set_u32(48, c.u32(48) + 1)  # spectrumResetRequest
        rig.published("the spectrum reset")
        # Its blocks fall wherever the capture's grid puts them: the signal fades in and
        # out so no block holds a hard edge, and the bands below 100 Hz, one or two FFT
        # bins wide and so at the mercy of the grid's phase, are left out.
        tones = sum(sine(-30, 4, freq=f) for f in (250, 1000, 4000, 12000))
        audio = tones + noise(-45, 4, 11)
        fade = np.sin(np.linspace(0, np.pi / 2, RATE // 20)) ** 2
        audio[: len(fade)] *= fade[:, None]
        audio[-len(fade):] *= fade[::-1, None]
        rig.play(audio, "spectrum")
        rig.drained()
        m = c.measurement()
        got = np.array(m["spectrumDb"]) - m["normaliserDb"]
        # The grid start the meter used is unknown: of every start, the one nearest to it.
        phases = numpy_bands(audio)
        lower_edges = 20 * 1000 ** (np.arange(28) / 28)
        loud = (phases[0] > -60) & (lower_edges >= 100)
        errors = np.max(np.abs(got[loud] - phases[:, loud]), axis=1)
        want = phases[np.argmin(errors)]
        worst = np.min(errors)
        print("spectrum: %d bands above -60 dB, largest difference from numpy %.3f dB (grid starts: %.3f..%.3f)" %
              (np.sum(loud), worst, worst, np.max(errors)))
        if worst > 0.5:
            fail("spectrum differs from numpy by %.2f dB:\n%s\n%s" % (worst, np.round(got, 2), np.round(want, 2)))

        # True peak: a tone at a quarter of the rate sampled 45 degrees off its peaks.
        rig.fresh()
        audio = np.concatenate([sine(-60, 0.5), sine(-6.0206, 2, freq=RATE / 4, phase=np.pi / 4)])
        rig.play(audio, "truepeak")
        rig.drained()
        m = c.measurement()
        centre = c.centre()
        true_peak = centre["maxTruePeakDb"] - m["normaliserDb"]
        sample_peak = centre["maxSamplePeakDb"] - m["normaliserDb"]
        oversampled = 20 * np.log10(np.max(np.abs(sps.resample_poly(audio, 4, 1, axis=0))))
        print("true peak %.2f dB (sample peak %.2f), scipy 4x %.2f" % (true_peak, sample_peak, oversampled))
        if not (sample_peak < true_peak - 2.5 and abs(true_peak - oversampled) < 0.5):
            fail("true peak %.2f dB is not near the 4x-oversampled %.2f dB above the sample peak %.2f"
                 % (true_peak, oversampled, sample_peak))

        # Loudness range of short steady signals. The centre also measures the silence
        # before and after them, yet must read the signal's own range, as libebur128 gives
        # it for the signal alone.
        for name, audio in (("20 s steady 1 kHz sine", sine(-20, 20)), ("20 s pink noise", pink(-20, 20, 21))):
            rig.fresh()
            rig.play(audio, "range")
            rig.drained()
            centre = c.centre()
            want = oracle.loudness_range(audio)
            print("%s: loudness range %.2f LU (valid %d), libebur128 %.2f" % (name, centre["loudnessRange"],
                                                                            centre["lraValid"], want))
            if not centre["lraValid"] or abs(centre["loudnessRange"] - want) > 0.5:
                fail("%s: loudness range %.2f LU is not within 0.5 LU of %.2f" % (name, centre["loudnessRange"], want))
    finally:
        rig.close()


def check_stereo(args, folder):
    rig = Rig(args, folder)
    try:
        c = rig.client
        c.want(True)
        wait_for("capturing", lambda: c.u32(24) == 1)
        wait_for("the stereo block", lambda: os.path.exists(c.stereo_path))
        if not c.open_stereo():
            fail("stereo block magic/version")
        # The helper takes the counter it first sees as its starting point, so a change made
        # before its first buffer opens no window. Open one until it publishes, then let that
        # window (2 s of captured audio) end so the cases below each start a fresh one.
        start_count = c.stereo_field()["publishCount"]
        deadline = time.time() + HANG_SECONDS
        while c.stereo_field()["publishCount"] == start_count:
            if time.time() > deadline:
                fail("no stereo window opened")
            c.open_stereo_window()
            rig.captured(0.5)
        rig.captured(2.5)
        rng = np.random.default_rng(3)
        n = 3 * RATE
        base = rng.standard_normal(n) * 0.1
        other = rng.standard_normal(n) * 0.1
        cases = {
            "mono": np.stack([base, base], 1),
            "left only": np.stack([base, np.zeros(n)], 1),
            "out of phase": np.stack([base, -base], 1),
            "right at 0.6 of left": np.stack([base, 0.6 * base], 1),
            "partly correlated": np.stack([base, 0.6 * base + 0.5 * other], 1),
        }
        for name, audio in cases.items():
            before = c.stereo_field()["publishCount"]
            opened = {}

            def open_window(t, opened=opened):
                if not opened and t > 0.5:
                    c.open_stereo_window()
                    opened["at"] = t
            rig.play(audio, "stereo", open_window)
            rig.drained()
            f = c.stereo_field()
            if f["publishCount"] - before < 40:
                fail("%s: only %d publications in the window" % (name, f["publishCount"] - before))
            l, r = audio[:, 0], audio[:, 1]
            ll, rr, lr = np.sum(l * l), np.sum(r * r), np.sum(l * r)
            corr = lr / np.sqrt(ll * rr) if ll > 1e-12 and rr > 1e-12 else 0.0
            mid = np.sqrt(max((ll + rr + 2 * lr) / 2, 0))
            side = np.sqrt(max((ll + rr - 2 * lr) / 2, 0))
            width = side / (mid + side)
            balance = np.clip(10 * np.log10((rr / n + 1e-10) / (ll / n + 1e-10)), -24, 24)
            m, s = (l + r) * 0.70710677, (r - l) * 0.70710677
            flip = m < 0
            m, s = np.where(flip, -m, m), np.where(flip, -s, s)
            e = m * m + s * s
            bins = np.clip((np.arctan2(m, s) * 19.416903).astype(int), 0, 60)
            expected_bin = int(np.argmax(np.bincount(bins[e > 1e-12], weights=e[e > 1e-12], minlength=61)))
            got_bin = int(np.argmax(f["histogram"]))
            print("%s: correlation %.3f (numpy %.3f), width %.3f (%.3f), balance %.2f (%.2f), bin %d (%d)"
                  % (name, f["correlation"], corr, f["stereoWidth"], width, f["balanceDb"], balance, got_bin,
                     expected_bin))
            # The helper measures a 2 s window of the 3 s signal: noise moves its figures a
            # little, and may tip the loudest angle into a neighbouring bin.
            bin_slack = 1 if name == "partly correlated" else 0
            # Exactly opposite channels have no mid at all: each sample's angle is either end
            # of the half circle, by the sign of its side, so the loudest bin is 0 or 60 by
            # the luck of the window. Both ends are the same out-of-phase direction.
            edges = {0, 60}
            same_edge = got_bin in edges and expected_bin in edges
            if abs(f["correlation"] - corr) > 0.03 or abs(f["stereoWidth"] - width) > 0.03 or \
                    abs(f["balanceDb"] - balance) > 0.3 or \
                    (abs(got_bin - expected_bin) > bin_slack and not same_edge):
                fail("%s: stereo field differs from numpy" % name)
    finally:
        rig.close()


def check_client(args, folder):
    rig = Rig(args, folder)
    try:
        c = rig.client
        wait_for("status starting", lambda: c.u32(24) == 0 and c.i64(16) != 0)
        c.want(True)
        wait_for("status capturing", lambda: c.u32(24) == 1)
        rig.play(noise(-20, 2, 7), "read")
        first = c.measurement()
        if first is None or first["blocksProcessed"] == 0 or first["momentary"] <= -70:
            fail("nothing published while the client wanted it: %s" % first)
        entries, marker = c.history()
        if len(entries) < 15 or marker > entries[0][0] + 1:
            fail("history: %d entries, marker %d" % (len(entries), marker))
        times = [t for _, t, _ in entries]
        if any(b <= a for a, b in zip(times, times[1:])) or abs(times[-1] - time.time() * 1000) > 60000:
            fail("history times are not recent and rising")

        # The client stops wanting: it stays served for 10 s, then goes idle.
        c.want(False)
        wait_for("status idle", lambda: (c.beat(), c.u32(24) == 5)[1])
        _, marker_after = c.history()
        if marker_after <= entries[-1][0]:
            fail("no history discontinuity after the client stopped wanting")
        if "[kestrun] idle -- B not audible for 10s" not in rig.log():
            fail("no idle line")

        # A client that stops beating is stale: dormant after 10 s, and the helper, having
        # nobody left, quits.
        gone = time.time()
        try:
            rig.helper.wait(HANG_SECONDS)
        except subprocess.TimeoutExpired:
            fail("the helper kept serving a stale client:\n" + rig.log()[-2000:])
        log = rig.log()
        if "[kestrun] plugin heartbeat stale -- client dormant" not in log or \
                "exiting: no client active (kestrun: dormant; tonequill: no block)" not in log:
            fail("stale client not cleaned up as expected:\n" + log[-2000:])
        print("stale client dropped; helper quit %.1f s after the last heartbeat" % (time.time() - gone))
    finally:
        rig.close()


def main():
    run_check({"loudness": check_loudness, "stereo": check_stereo, "client": check_client}, "tq-meters-")


if __name__ == "__main__":
    main()
