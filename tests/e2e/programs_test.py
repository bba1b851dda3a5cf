#!/usr/bin/python3
"""Every command-line program from the outside: --help and unknown options, writes that fail
part way (a file-size limit with SIGXFSZ ignored stands in for a full disk), inputs that are
no regular file, sessions that cannot play, the session host's temporary folders, the bundles
it loads and what its pages may ask, and the song decoder against crafted songs made here.
Every row must end; a hang guard stops one that does not.

    programs_test.py --host H --decode D --refstate R --factoryrefs F --modelgen M
                     --separator S --drumsep DS --helper A [--lv2 BUNDLE] [--master VST3]
                     [unittest args]
"""
import argparse
import http.client
import json
import os
import queue
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import numpy as np
import soundfile

parser = argparse.ArgumentParser()
for name in ("host", "decode", "refstate", "factoryrefs", "modelgen", "separator", "drumsep", "helper"):
    parser.add_argument("--" + name, required=True)
parser.add_argument("--lv2")
parser.add_argument("--master")
parser.add_argument("--sanitized", action="store_true")
ARGS, rest = parser.parse_known_args()
sys.argv[1:] = rest

WORK = tempfile.mkdtemp(prefix="tq-programs-")
# A hang guard, seconds: a row that has not ended by then never will. A busy machine makes a
# row take many times longer than it does alone, and no row comes near this without a hang.
ROWS_TIMEOUT = 120


def path(*names):
    return os.path.join(WORK, *names)


def environment():
    env = dict(os.environ)
    env["XDG_DATA_HOME"] = path("data")
    env["XDG_CONFIG_HOME"] = path("config")
    env["XDG_RUNTIME_DIR"] = path("runtime")
    env["TMPDIR"] = path("tmp")
    for name in ("data", "config", "runtime", "tmp"):
        os.makedirs(path(name), mode=0o700, exist_ok=True)
    return env


def limited(max_bytes, ignored=True):
    """A child whose writes fail past `max_bytes` per file with EFBIG, as on a full disk, or
    (not `ignored`) as under `ulimit -f`, where the write also raises SIGXFSZ."""
    def setup():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN if ignored else signal.SIG_DFL)
        resource.setrlimit(resource.RLIMIT_FSIZE, (max_bytes, max_bytes))
    return setup


def run(args, preexec=None, timeout=ROWS_TIMEOUT, cwd=None, env=None):
    p = subprocess.run(args, capture_output=True, text=True, timeout=timeout, preexec_fn=preexec,
                       env=env or environment(), cwd=cwd or WORK)
    return p.returncode, p.stdout, p.stderr


def bundle_of(binary):
    """The .vst3 or .lv2 bundle folder around a plug-in binary (or the folder itself)."""
    p = os.path.abspath(binary)
    while p != "/" and not p.endswith((".vst3", ".lv2")):
        p = os.path.dirname(p)
    return p


def write_song(name, seconds, rate=44100, channels=2, subtype="PCM_16", amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    data = np.stack([amplitude * np.sin(2 * np.pi * (220 + 110 * c) * t) for c in range(channels)], axis=1)
    soundfile.write(path(name), data, rate, subtype=subtype)
    return path(name)


def leftovers(folder, stem):
    """Files in `folder` whose names start with `stem` (the target or a partial of it)."""
    return sorted(f for f in os.listdir(folder) if f.startswith(stem))


class HelpAndUnknownOptions(unittest.TestCase):
    def test_every_program(self):
        programs = {
            "tonequill-host": ARGS.host, "tonequill-decode": ARGS.decode,
            "tq-reference-state": ARGS.refstate, "tq-factory-references": ARGS.factoryrefs,
            "tq-modelgen": ARGS.modelgen, "tonequill-separator": ARGS.separator,
            "tonequill-drumsep": ARGS.drumsep, "brontiva-audio-helper": ARGS.helper,
        }
        for name, program in programs.items():
            with self.subTest(name, option="--help"):
                before = set(os.listdir(WORK))
                rc, out, err = run([program, "--help"])
                self.assertEqual(rc, 0, err)
                self.assertIn("sage", out.splitlines()[0])
                self.assertEqual(err, "")
                self.assertEqual(set(os.listdir(WORK)), before, "--help made files")
            with self.subTest(name, option="--bogus"):
                rc, out, err = run([program, "--bogus"])
                self.assertNotEqual(rc, 0)
                self.assertIn("--bogus", err)
                self.assertIn("sage", err)
                self.assertFalse(os.path.exists(path("--bogus")))


class FailedWrites(unittest.TestCase):
    """Each row: the program fails with a message that names what failed, and leaves
    neither the output nor a partial file behind."""

    @classmethod
    def setUpClass(cls):
        cls.song = write_song("song.wav", 10)
        os.makedirs(path("out"), exist_ok=True)
        with open(path("session-full.json"), "w") as f:
            json.dump({"sampleRate": 44100, "tracks": [{"name": "A", "file": "song.wav"}],
                       "mix": {"write": "out/mix.wav"}}, f)
        with open(path("session-report.json"), "w") as f:
            json.dump({"sampleRate": 44100, "seconds": 1, "tracks": [{"name": "A", "file": "song.wav"}]}, f)

    def test_rows(self):
        rows = [
            # (what, args, file-size limit, exit status, stderr text, output folder, output name)
            ("decoder", [ARGS.decode, self.song, path("out", "decoded.wav"), "1200"], 1 << 20, 6,
             "cannot write the output", "out", "decoded.wav"),
            ("model generator", [ARGS.modelgen, "--kind", "ht4", "--out", path("out", "model.bin")], 1 << 20, 1,
             "cannot write " + path("out", "model.bin") + ": File too large", "out", "model.bin"),
            ("reference state", [ARGS.refstate, path("out", "state.bin"), "Ref", self.song] + ["-"] * 7, 2048, 1,
             "cannot write", "out", "state.bin"),
            ("factory references", [ARGS.factoryrefs, path("out", "factory")], 1024, 1,
             "cannot write", os.path.join("out", "factory"), "factory-"),
            ("session host", [ARGS.host, path("session-full.json"), "--fast"], 100000, 1,
             "cannot write " + path("out", "mix.wav") + ": ", "out", "mix.wav"),
            ("session host report", [ARGS.host, path("session-report.json"), "--fast", "--report",
                                     path("out", "report.json")], 64, 1,
             "cannot write " + path("out", "report.json") + ": ", "out", "report.json"),
        ]
        # SIGXFSZ ignored stands in for a full disk; at its default it is `ulimit -f`, which
        # must not end a program without a word either.
        for ignored in (True, False):
            for what, args, limit, status, message, folder, stem in rows:
                with self.subTest(what, sigxfsz="ignored" if ignored else "default"):
                    shutil.rmtree(path("out"))
                    os.makedirs(path("out"))
                    rc, out, err = run(args, preexec=limited(limit, ignored))
                    self.assertEqual(rc, status, err)
                    self.assertIn(message, err)
                    self.assertNotRegex(err, r"(?m)^tonequill-host: $")
                    if os.path.isdir(path(folder)):
                        self.assertEqual(leftovers(path(folder), stem), [], "a partial output was left")
                    self.assertEqual(leftovers(path("runtime"), "tonequill-host-"), [], "a run's folder was left")

    def test_writes_without_a_limit_still_succeed(self):
        for what, args, output in [
                ("decoder", [ARGS.decode, self.song, path("out", "decoded.wav"), "1200"], "decoded.wav"),
                ("session host", [ARGS.host, path("session-full.json"), "--fast"], "mix.wav")]:
            with self.subTest(what):
                shutil.rmtree(path("out"))
                os.makedirs(path("out"))
                rc, _, err = run(args)
                self.assertEqual(rc, 0, err)
                self.assertEqual(os.listdir(path("out")), [output])
                self.assertEqual(soundfile.info(path("out", output)).frames,
                                 441000)


class Refusals(unittest.TestCase):
    def test_rows(self):
        song = write_song("refusal-song.wav", 3)
        song48k = write_song("refusal-song-48k.wav", 3, rate=48000)
        if not os.path.exists(path("pipe.wav")):
            os.mkfifo(path("pipe.wav"))
        with open(path("plain-file"), "w") as f:
            f.write("x")
        for name, body in [("five.json", {"tracks": 5}), ("empty.json", {})]:
            with open(path(name), "w") as f:
                json.dump(body, f)
        with open(path("deep.json"), "w") as f:
            f.write('{"tracks": ' + "[" * 100000 + "]" * 100000 + "}")
        rows = [
            # (what, args, exit status, stderr text, path that must not exist afterwards)
            ("decoder on a named pipe", [ARGS.decode, path("pipe.wav"), path("o.wav"), "1200"], 2,
             "it is not a regular file", path("o.wav")),
            ("decoder errors on standard error", [ARGS.decode, path("missing.wav"), path("o.wav"), "1200"], 2,
             "tonequill-decode: unreadable: ", path("o.wav")),
            ("reference state on a named pipe",
             [ARGS.refstate, path("s.bin"), "Ref", path("pipe.wav")] + ["-"] * 7, 1,
             "is not a regular file", path("s.bin")),
            # A stem it cannot use: which one, which file and why.
            ("reference state stem that is no audio file",
             [ARGS.refstate, path("s.bin"), "Ref", "-", path("plain-file")] + ["-"] * 6, 1,
             "tq-reference-state: KICK stem: cannot read " + path("plain-file") + ": it is not a WAV, AIFF, FLAC, "
             "Ogg Vorbis or MP3 file", path("s.bin")),
            ("reference state stem whose name starts with a dash",
             [ARGS.refstate, path("s.bin"), "Ref", "-", "-", "-", "-", "-", "-", "-", "-vocals.wav"], 1,
             "tq-reference-state: DRUMS stem: " + path("-vocals.wav") + " is not a regular file", path("s.bin")),
            ("reference state stem with an empty path",
             [ARGS.refstate, path("s.bin"), "Ref", ""] + ["-"] * 7, 1, "MIX stem: the path is empty", path("s.bin")),
            ("reference state stem at another rate",
             [ARGS.refstate, path("s.bin"), "Ref", "-", "-", "-", "-", song48k] + ["-"] * 3, 1,
             "BASS stem: " + song48k + " is not at 44100 Hz", path("s.bin")),
            ("reference state stems missing", [ARGS.refstate, path("s.bin"), "Ref", song], 2,
             "tq-reference-state: 3 arguments after the options, not the 10 it takes", path("s.bin")),
            ("session whose tracks are a number", [ARGS.host, path("five.json")], 1,
             "\"tracks\" must be a list", None),
            ("empty session", [ARGS.host, path("empty.json")], 1, "the session has nothing to play", None),
            ("session nested 100,000 deep", [ARGS.host, path("deep.json")], 1,
             "the session is not a JSON object: nested deeper than 64 levels", None),
            ("separator output folder under a file",
             [ARGS.separator, path("no-model.bin"), song, path("plain-file", "stems"), "1"], 1,
             "[ERROR] cannot create the output folder " + path("plain-file", "stems"), None),
            ("drum separator output folder under a file",
             [ARGS.drumsep, path("no-model.bin"), song, path("plain-file", "stems"), "1"], 1,
             "[ERROR] cannot create the output folder", None),
            ("separator thread count with letters",
             [ARGS.separator, path("no-model.bin"), song, path("stems"), "4x"], 1,
             "<num threads> must be a whole number of 1 or more, not '4x'", path("stems")),
        ]
        for what, args, status, message, absent in rows:
            with self.subTest(what):
                rc, out, err = run(args)
                self.assertEqual(rc, status, err)
                self.assertIn(message, err)
                self.assertEqual([f for f in os.listdir(path("runtime")) if f.startswith("tonequill-host-")], [],
                                 "the host left its runtime folder")
                if "decoder" in what:
                    self.assertEqual(out, "", "errors belong on standard error")
                if "output folder" in what:
                    # refused before the model file is even opened
                    self.assertNotIn("ht_model_load", out)
                if absent:
                    self.assertFalse(os.path.exists(absent))


class HostTemporaryFolders(unittest.TestCase):
    """The session host keeps its temporary files (and its plug-ins') in a folder of the
    run's own, gone when the run ends, also by SIGTERM or Ctrl-C."""

    def write_session(self, name, plugins, seconds):
        write_song("temp-song.wav", 1)
        with open(path(name), "w") as f:
            json.dump({"sampleRate": 44100, "realtime": True, "seconds": seconds,
                       "tracks": [{"name": "A", "file": "temp-song.wav", "loop": True, "plugins": plugins}]}, f)
        return path(name)

    def temporary_folders(self):
        return sorted(os.listdir(path("tmp"))) + sorted(os.listdir(path("runtime")))

    @staticmethod
    def shared_blocks():
        folder = path("data", "Tonequill")
        return [os.path.join(folder, n) for n in (os.listdir(folder) if os.path.isdir(folder) else [])
                if n.startswith("shared-v") and n.endswith(".shm")]

    def receiver_playing(self):
        """True once a receiver owns a slot in the shared block: it is loaded and its
        session plays."""
        for block in self.shared_blocks():
            with open(block, "rb") as f:
                data = f.read()
            if any(struct.unpack_from("<i", data, 1400 + 2328 * i)[0] != 0
                   for i in range(24) if len(data) >= 1400 + 2328 * i + 4):
                return True
        return False

    def check_signal(self, session, sig, plugins):
        # A killed run leaves its slot owned in the block: each run starts with none.
        for block in self.shared_blocks():
            os.remove(block)
        proc = subprocess.Popen([ARGS.host, session], env=environment(), cwd=WORK,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        # The signal comes while the run's folder exists and, with a plug-in, once it plays.
        deadline = time.monotonic() + ROWS_TIMEOUT
        while time.monotonic() < deadline and not (
                any(f.startswith("tonequill-host-") for f in os.listdir(path("runtime")))
                and (not plugins or self.receiver_playing())):
            self.assertIsNone(proc.poll(), "the host ended before the signal")
            time.sleep(0.05)
        self.assertTrue(any(f.startswith("tonequill-host-") for f in os.listdir(path("runtime"))))
        self.assertTrue(not plugins or self.receiver_playing(), "the receiver never played")
        proc.send_signal(sig)
        rc = proc.wait(timeout=ROWS_TIMEOUT)
        proc.stderr.close()
        self.assertEqual(rc, 128 + sig)
        self.assertEqual(self.temporary_folders(), [])

    def test_without_plugins(self):
        session = self.write_session("no-plugins.json", [], 1)
        rc, _, err = run([ARGS.host, session, "--fast"])
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.temporary_folders(), [])
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                self.check_signal(self.write_session("long.json", [], 60), sig, plugins=False)

    @unittest.skipIf(ARGS.lv2 is None, "no LV2 plug-in given")
    def test_with_an_lv2_plugin(self):
        session = self.write_session("lv2.json", [{"path": ARGS.lv2}], 60)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                self.check_signal(session, sig, plugins=True)

    def test_stale_folders_of_dead_runs_are_cleared(self):
        dead = subprocess.Popen(["true"])
        dead.wait()
        stale = path("runtime", f"tonequill-host-{dead.pid}-abcdef")
        os.makedirs(os.path.join(stale, "temp_1234"))
        session = self.write_session("no-plugins.json", [], 1)
        rc, _, err = run([ARGS.host, session, "--fast"])
        self.assertEqual(rc, 0, err)
        self.assertFalse(os.path.exists(stale))


class HostLoadsTheNamedBundle(unittest.TestCase):
    """A session that names an LV2 bundle plays that bundle, whatever is installed."""

    @unittest.skipIf(ARGS.lv2 is None, "no LV2 plug-in given")
    def test_a_copy_installed_in_the_home_folder_does_not_stand_in(self):
        home = path("home-with-a-stale-copy")
        stale = os.path.join(home, ".lv2", os.path.basename(bundle_of(ARGS.lv2)))
        shutil.rmtree(home, ignore_errors=True)
        shutil.copytree(bundle_of(ARGS.lv2), stale)
        # The installed copy names the same plug-in, but its binary is none: a host that
        # loaded it instead of the named bundle fails.
        for name in os.listdir(stale):
            if name.endswith(".so"):
                with open(os.path.join(stale, name), "wb") as f:
                    f.write(b"not a plug-in")
        write_song("named-bundle-song.wav", 1)
        with open(path("named-bundle.json"), "w") as f:
            json.dump({"sampleRate": 44100, "seconds": 1,
                       "tracks": [{"name": "A", "file": "named-bundle-song.wav",
                                   "plugins": [{"path": bundle_of(ARGS.lv2)}]}]}, f)
        env = environment()
        env["HOME"] = home
        rc, _, err = run([ARGS.host, path("named-bundle.json"), "--fast"], env=env)
        self.assertEqual(rc, 0, err)


class HostAnswersThePage(unittest.TestCase):
    """The session host's page-test mode lives through what a page may ask of its master."""

    def serve(self, env):
        """Starts the host in page-test mode with a master on the mix bus; answers the
        process, a function that sends one command and gives its answer, and the page's
        address."""
        write_song("page-song.wav", 1)
        with open(path("page.json"), "w") as f:
            json.dump({"sampleRate": 44100, "tracks": [{"name": "A", "file": "page-song.wav"}],
                       "mix": {"plugins": [{"path": bundle_of(ARGS.master)}]}}, f)
        if ARGS.sanitized:
            # The host unloads the plug-in's module before it exits, so LeakSanitizer would count
            # what the module's statics held as lost (as in the Ardour checks); what a module
            # leaves per unload is measured by the plug-in lifetime tests.
            env["ASAN_OPTIONS"] = "detect_leaks=0"
        log = open(path("page-host.log"), "w")
        proc = subprocess.Popen([ARGS.host, path("page.json"), "--serve"], env=env, cwd=WORK, text=True,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put("")],
                         daemon=True).start()

        def answer():
            line = lines.get(timeout=ROWS_TIMEOUT)
            self.assertTrue(line, "the host ended: " + open(path("page-host.log")).read()[-2000:])
            return json.loads(line)

        def command(body):
            proc.stdin.write(json.dumps(body) + "\n")
            proc.stdin.flush()
            return answer()

        self.assertEqual(answer(), {"ready": True})
        url = command({"cmd": "open", "kind": "master"})["url"]
        return proc, command, url

    @staticmethod
    def call(url, name, args=()):
        """A call of the page's native function `name`, as the page makes it."""
        where = urllib.parse.urlparse(url)

        def request(method, what, body=None, headers=None):
            connection = http.client.HTTPConnection(where.hostname, where.port, timeout=ROWS_TIMEOUT)
            connection.request(method, where.path + what, body=body, headers=headers or {})
            reply = connection.getresponse()
            data = json.loads(reply.read())
            connection.close()
            return reply.status, data

        _, session = request("GET", "session")
        return request("POST", "call", json.dumps({"seq": session["nextSeq"], "name": name, "args": list(args)}),
                       {"Origin": f"http://{where.netloc}", "Content-Type": "application/json"})

    @unittest.skipIf(ARGS.master is None, "no master plug-in given")
    def test_a_file_chooser_with_no_file_prepared_answers_no_file(self):
        displays = [("without a display", None)]
        xvfb = None
        if shutil.which("Xvfb"):
            sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
            from xvfb import start_display
            started = start_display(range(440, 520), "1024x768x24")
            if started:
                xvfb, display = started
                displays.append(("with a display", display))
        try:
            for what, display in displays:
                with self.subTest(what):
                    env = environment()
                    env.pop("DISPLAY", None)
                    env.pop("WAYLAND_DISPLAY", None)
                    if display:
                        env["DISPLAY"] = display
                    proc, command, url = self.serve(env)
                    try:
                        status, reply = self.call(url, "chooseReferenceFile")
                        self.assertEqual(status, 200, reply)
                        # The chooser answers on the message thread after the call; a command
                        # runs there after it, so the host that answers has lived through it.
                        self.assertIn("pages", command({"cmd": "pages"}))
                        command({"cmd": "quit"})
                        self.assertEqual(proc.wait(timeout=ROWS_TIMEOUT), 0)
                    finally:
                        if proc.poll() is None:
                            proc.kill()
                            proc.wait()
                    self.assertEqual([f for f in os.listdir(path("runtime")) if f.startswith("tonequill-host-")], [])
        finally:
            if xvfb:
                xvfb.terminate()
                xvfb.wait()


def riff_wav(samples, rate=44100, channels=2, bits=16, tag=1, block=None, claim=None):
    """A WAV file's bytes around `samples` (bytes), with any header values."""
    block = block or channels * ((bits + 7) // 8)
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    body = b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt
    if tag == 3:
        body += b"fact" + struct.pack("<II", 4, len(samples) // block)
    body += b"data" + struct.pack("<I", len(samples) if claim is None else claim) + samples
    return b"RIFF" + struct.pack("<I", len(body)) + body


def aiff(frames, channels, bits, sample_rate_bytes=b"\x40\x0e\xac\x44" + bytes(6)):
    """An AIFF file's bytes around `frames` (big-endian sample bytes) with any header values
    (the rate defaults to 44100 Hz as an 80-bit float)."""
    block = max(1, channels * bits // 8)
    comm = struct.pack(">HIH", channels, len(frames) // block, bits) + sample_rate_bytes
    body = b"AIFF" + b"COMM" + struct.pack(">I", len(comm)) + comm
    body += b"SSND" + struct.pack(">III", 8 + len(frames), 0, 0) + frames
    return b"FORM" + struct.pack(">I", len(body)) + body


def tone(seconds, rate=44100, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    x = amplitude * np.sin(2 * np.pi * 440 * t)
    return np.stack([x, 0.5 * x], axis=1)


class DecodedSongs(unittest.TestCase):
    """Crafted songs made here. Each row is refused with its exit status and message, or
    decoded to what it really holds; the decoder answers within seconds and its memory
    follows what the file holds, not what its header claims."""

    @classmethod
    def setUpClass(cls):
        os.makedirs(path("songs"), exist_ok=True)
        j = lambda name: path("songs", name)
        music = tone(6)
        pcm16 = np.round(music * 32767).astype("<i2")
        f32 = music.astype("<f4")

        def put(name, data):
            with open(j(name), "wb") as f:
                f.write(data)

        put("cut-600s.wav", riff_wav(pcm16.tobytes(), claim=600 * 44100 * 4)[:1024])
        whole = riff_wav(pcm16.tobytes())
        put("cut-half.wav", whole[:44 + len(pcm16.tobytes()) // 2])
        soundfile.write(j("song.flac"), music, 44100, subtype="PCM_16")
        flac = open(j("song.flac"), "rb").read()
        put("streaminfo-only.flac", flac[:42])
        soundfile.write(j("song.aiff"), music, 44100, subtype="PCM_16")
        put("cut-200.aiff", open(j("song.aiff"), "rb").read()[:200])
        for name, at, value in [("nan.wav", (1000, 0), np.nan), ("inf.wav", (7, 1), np.inf),
                                ("huge.wav", (5000, 1), 2.5e38)]:
            bad = f32.copy()
            bad[at] = value
            put(name, riff_wav(bad.tobytes(), bits=32, tag=3))
        loud = f32 * 3.0  # +9.5 dB over full scale: a float file may hold it
        put("over-full-scale.wav", riff_wav(loud.astype("<f4").tobytes(), bits=32, tag=3))
        put("silence.wav", riff_wav(bytes(len(pcm16.tobytes()))))
        # 1.3 MB of samples whose header claims 2 GB at 1 MHz.
        put("megahertz.wav", riff_wav(pcm16.tobytes()[:1300000], rate=1000000, claim=2_000_000_000))
        # 12 valid bits in 16, 20 in 24: left-justified, as the format stores them.
        twelve = np.round(music * 2047).astype("<i2") << 4
        put("12-in-16.wav", riff_wav(twelve.tobytes(), bits=12, block=4))
        twenty = (np.round(music * 524287).astype("<i4") << 12)
        put("20-in-24.wav", riff_wav(b"".join(int(v).to_bytes(4, "little", signed=True)[1:]
                                              for v in twenty.reshape(-1)), bits=20, block=6))
        # Nothing but silence once the DC offset is gone.
        frames = len(music)
        put("denormals.wav", riff_wav(np.full((frames, 2), 1e-40, "<f4").tobytes(), bits=32, tag=3))
        put("one-lsb.wav", riff_wav(np.ones((frames, 2), "<i2").tobytes()))
        put("dc-half.wav", riff_wav(np.full((frames, 2), 0.5, "<f4").tobytes(), bits=32, tag=3))
        # Frames larger than the library readers' scratch space (about 576 KB each).
        for name, channels, bits, tag in [("2881-channels.wav", 2881, 16, 1), ("1921-channels.wav", 1921, 24, 1),
                                          ("1441-channels.wav", 1441, 32, 3)]:
            put(name, riff_wav(bytes(100 * channels * bits // 8), channels=channels, bits=bits, tag=tag))
        put("2881-channels.aiff", aiff(bytes(100 * 2881 * 2), 2881, 16))
        put("wide-frame.aiff", aiff(bytes(100 * 8191), 1, 65528))
        # Files named for another format than the one they hold, and codings beyond 16 bits.
        put("wav-named.mp3", whole)
        soundfile.write(j("f64.wav"), music, 44100, subtype="DOUBLE")
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", j("f64.wav"), "-c:a", "pcm_f32be",
                        j("fl32.aifc")], check=True)
        cls.music = music
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-i", j("song.flac"), "-c:a", "aac", "-b:a", "128k",
                        "-f", "adts", j("song.aac")], check=True)
        if not os.path.exists(j("pipe.mp3")):
            os.mkfifo(j("pipe.mp3"))
        os.makedirs(j("folder.wav"), exist_ok=True)

    def decode(self, name):
        out = path("songs", name + ".out.wav")
        if os.path.exists(out):
            os.remove(out)
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        proc = subprocess.Popen([ARGS.decode, path("songs", name), out, "1200"], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, env=environment())
        try:
            stdout, stderr = proc.communicate(timeout=ROWS_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError(f"{name}: the decoder did not answer within {ROWS_TIMEOUT} s")
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        # The processor time the decoder spent: what the work was, however busy the machine.
        cpu = usage.ru_utime + usage.ru_stime - before.ru_utime - before.ru_stime
        return proc.returncode, stderr, out, cpu, usage.ru_maxrss

    def test_refused(self):
        rows = [
            ("cut-600s.wav", 3, "two seconds of audio or less"),
            ("streaminfo-only.flac", 7, "nothing but silence"),
            ("cut-200.aiff", None, None),  # refused, as unreadable, too short or silent
            ("nan.wav", 2, "samples that are not finite numbers"),
            ("inf.wav", 2, "samples that are not finite numbers"),
            ("huge.wav", 2, "samples far beyond full scale"),
            ("silence.wav", 7, "nothing but silence"),
            ("megahertz.wav", 3, "two seconds of audio or less"),
            ("pipe.mp3", 2, "it is not a regular file"),
            ("folder.wav", 2, "it is a folder, not a file"),
            ("denormals.wav", 7, "nothing but silence"),
            ("one-lsb.wav", 7, "nothing but silence"),
            ("dc-half.wav", 7, "nothing but silence"),
            ("2881-channels.wav", 2, "it has 2881 channels, more than the 8 a song may have"),
            ("1921-channels.wav", 2, "it has 1921 channels"),
            ("1441-channels.wav", 2, "it has 1441 channels"),
            ("2881-channels.aiff", 2, "it has 2881 channels"),
            ("wide-frame.aiff", 2, "tonequill-decode: unreadable: "),
        ]
        for name, status, message in rows:
            with self.subTest(name):
                rc, err, out, _, _ = self.decode(name)
                if status is None:
                    self.assertIn(rc, (2, 3, 7), err)
                else:
                    self.assertEqual(rc, status, err)
                    self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))
                self.assertEqual([f for f in os.listdir(path("songs")) if ".partial-" in f], [])

    def test_decoded(self):
        n = len(self.music)
        rows = [
            # (file, frames expected, samples expected or None, tolerance)
            ("cut-half.wav", n // 2, self.music[:n // 2], 1 / 32767),
            ("over-full-scale.wav", n, self.music * 3.0, 1e-6),
            ("12-in-16.wav", n, self.music, 1 / 2047),
            ("20-in-24.wav", n, self.music, 1 / 524287),
            ("wav-named.mp3", n, self.music, 1 / 32767),
            ("f64.wav", n, self.music, 1e-7),
            ("fl32.aifc", n, self.music, 1e-7),
        ]
        for name, frames, expected, tolerance in rows:
            with self.subTest(name):
                rc, err, out, _, _ = self.decode(name)
                self.assertEqual(rc, 0, err)
                data, rate = soundfile.read(out, dtype="float64", always_2d=True)
                self.assertEqual(rate, 44100)
                self.assertEqual(len(data), frames)
                np.testing.assert_allclose(data, expected, atol=tolerance)

    def test_rates_and_parts_against_the_codec_tools(self):
        """Songs at other rates, in parts of two rates, named for another format or with damaged
        frames: each comes out at 44100 Hz, as long as the codec tools decode it, every part's
        tone where it was."""
        j = lambda name: path("songs", name)

        def make(*args):
            subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def sine(name, seconds, rate, channels, hz):
            make("sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", j(name), "synth",
                 str(seconds), "sine", str(hz), "gain", "-6")
            return j(name)

        def join(name, *parts):
            with open(j(name), "wb") as out:
                for part in parts:
                    with open(part, "rb") as f:
                        out.write(f.read())
            return j(name)

        a, b, c = sine("a.wav", 3, 22050, 1, 440), sine("b.wav", 3, 44100, 2, 660), sine("c.wav", 6, 44100, 2, 440)
        make("lame", "--quiet", "--resample", "22.05", c, j("mpeg2.mp3"))
        make("lame", "--quiet", "--resample", "8", c, j("mpeg25.mp3"))
        # Parts without an encoder's info frame, which would play as a frame of its own.
        make("lame", "--quiet", "-t", a, j("a.mp3"))
        make("lame", "--quiet", "-t", b, j("b.mp3"))
        make("oggenc", "-Q", a, "-o", j("a.ogg"))
        make("oggenc", "-Q", b, "-o", j("b.ogg"))
        make("ffmpeg", "-loglevel", "error", "-y", "-i", c, "-c:a", "aac", "-f", "mp4", j("m4a-named.ogg"))
        # Frames the decoder cannot decode are skipped, as players skip them.
        make("ffmpeg", "-loglevel", "error", "-y", "-i", c, "-c:a", "aac", "-f", "adts", j("whole.aac"))
        with open(j("whole.aac"), "rb") as f:
            damaged = bytearray(f.read())
        damaged[len(damaged) // 2:len(damaged) // 2 + 1500] = b"\xff" * 1500
        with open(j("damaged.aac"), "wb") as f:
            f.write(damaged)

        oracle = j("oracle.wav")
        lame = lambda f: ["lame", "--quiet", "--decode", f, oracle]
        oggdec = lambda f: ["oggdec", "--quiet", "-o", oracle, f]
        ffmpeg = lambda f: ["ffmpeg", "-loglevel", "error", "-y", "-i", f, "-f", "wav", oracle]
        rows = [
            # (song, [(the part alone, the codec tool that decodes it, its tone in Hz)])
            (j("mpeg2.mp3"), [(j("mpeg2.mp3"), lame, 440)]),
            (j("mpeg25.mp3"), [(j("mpeg25.mp3"), lame, 440)]),
            (join("two-rates.mp3", j("a.mp3"), j("b.mp3")), [(j("a.mp3"), lame, 440), (j("b.mp3"), lame, 660)]),
            (join("chained.ogg", j("a.ogg"), j("b.ogg")), [(j("a.ogg"), oggdec, 440), (j("b.ogg"), oggdec, 660)]),
            (j("m4a-named.ogg"), [(j("m4a-named.ogg"), ffmpeg, 440)]),
            (j("damaged.aac"), [(j("damaged.aac"), ffmpeg, 440)]),
        ]
        for song, parts in rows:
            with self.subTest(os.path.basename(song)):
                rc, err, out, _, _ = self.decode(os.path.basename(song))
                self.assertEqual(rc, 0, err)
                ours, rate = soundfile.read(out, dtype="float64", always_2d=True)
                self.assertEqual(rate, 44100)
                spans = []
                for part, tool, hz in parts:
                    make(*tool(part))
                    info = soundfile.info(oracle)
                    spans.append((info.frames / info.samplerate, hz))
                # Within a few codec frames of the tools' length (they differ in the
                # encoders' delay and padding they drop).
                self.assertAlmostEqual(len(ours) / 44100, sum(seconds for seconds, _ in spans), delta=0.15)
                start = 0.0
                for seconds, hz in spans:
                    middle = ours[int((start + 0.2 * seconds) * 44100):int((start + 0.8 * seconds) * 44100), 0]
                    spectrum = np.abs(np.fft.rfft(middle * np.hanning(len(middle))))
                    peak = np.fft.rfftfreq(len(middle), 1 / 44100)[np.argmax(spectrum)]
                    self.assertAlmostEqual(peak, hz, delta=2, msg=f"the part from {start:.2f} s")
                    start += seconds

    def test_adts_decodes_to_its_real_end(self):
        rc, err, out, _, _ = self.decode("song.aac")
        self.assertEqual(rc, 0, err)
        raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path("songs", "song.aac"), "-f", "f32le",
                              "-ac", "2", "-"], check=True, capture_output=True).stdout
        theirs = np.frombuffer(raw, dtype="<f4").reshape(-1, 2)
        ours, _ = soundfile.read(out, dtype="float32", always_2d=True)
        # ffmpeg's decoding ends with the encoder's padding, which decodes to exact zeros
        last = np.max(np.nonzero(np.any(theirs != 0, axis=1)))
        self.assertEqual(len(ours), last + 1)
        np.testing.assert_allclose(ours, theirs[:len(ours)], atol=1e-5)

    @unittest.skipIf(ARGS.sanitized, "a sanitizer build's memory is not the release build's")
    def test_memory_follows_what_the_file_holds(self):
        # A file that claims 2 GB of samples at 1 MHz holds 1.3 MB: the decoder's work follows
        # the 1.3 MB (well under a processor second), not the claim.
        _, _, _, cpu_seconds, _ = self.decode("megahertz.wav")
        self.assertLess(cpu_seconds, 5)
        script = ("import resource, subprocess, sys; subprocess.run(sys.argv[1:]); "
                  "print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)")
        for name in ("megahertz.wav", "cut-600s.wav", "streaminfo-only.flac"):
            with self.subTest(name):
                peak = subprocess.run([sys.executable, "-c", script, ARGS.decode, path("songs", name),
                                       path("songs", "m.wav"), "1200"], capture_output=True, text=True,
                                      timeout=ROWS_TIMEOUT).stdout
                self.assertLess(int(peak), 200 * 1024, "kilobytes at peak")

    @unittest.skipIf(shutil.which("strace") is None or ARGS.sanitized,
                     "strace is not installed, or a sanitizer build sets no limit")
    def test_address_space_is_limited(self):
        # No file can take the machine's memory: the decoder caps its own address space
        # (4 GiB) before it opens the song.
        trace = subprocess.run(["strace", "-e", "trace=prlimit64,setrlimit", ARGS.decode,
                                path("songs", "cut-half.wav"), path("songs", "as.wav"), "1200"],
                               capture_output=True, text=True, timeout=ROWS_TIMEOUT).stderr
        self.assertRegex(trace, r"prlimit64\(0, RLIMIT_AS, \{rlim_cur=4194304\*1024, rlim_max=4194304\*1024\}")


if __name__ == "__main__":
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
