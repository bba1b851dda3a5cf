#!/usr/bin/python3
"""The separator programs from the outside: command lines against their exact console
lines and exit codes, and real runs on generated inputs with generated complete models.

Usage: separator_programs_test.py SEPARATOR MODELGEN [DRUMSEP]"""
import atexit
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np
import soundfile

_programs = []
while len(sys.argv) > 1 and os.path.isabs(sys.argv[1]):
    _programs.append(sys.argv.pop(1))
SEPARATOR, MODELGEN = _programs[0], _programs[1]
DRUMSEP = _programs[2] if len(_programs) > 2 else None

WORK = tempfile.mkdtemp(prefix="tq-sep-")
atexit.register(shutil.rmtree, WORK, ignore_errors=True)  # models and stems: about 0.5 GB a run
USAGE = "<model file> <wav file> <out dir> <num threads>"
BANNER = "separator_main (Multi-threaded) driver program"
PROGRESS = re.compile(r"^\[THREAD (\d+)\] \(( *\d+\.\d{3})%\) ")


# Holds the program in the first fopen that creates a partial file, after creating it, until
# a signal ends the program.
HOLD_PARTIAL_SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static FILE* hold(FILE* file, const char* path)
{
    if (file != NULL && strstr(path, ".partial-") != NULL)
        for (;;)
            pause();
    return file;
}

FILE* fopen(const char* path, const char* mode)
{
    FILE* (*real)(const char*, const char*) = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen");
    return hold(real(path, mode), path);
}

FILE* fopen64(const char* path, const char* mode)
{
    FILE* (*real)(const char*, const char*) = (FILE * (*)(const char*, const char*)) dlsym(RTLD_NEXT, "fopen64");
    return hold(real(path, mode), path);
}
"""


def path(name):
    return os.path.join(WORK, name)


def model(kind, **extra):
    out = path(f"{kind}{'-' + '-'.join(extra) if extra else ''}.bin")
    if not os.path.exists(out):
        args = [MODELGEN, "--kind", kind, "--out", out]
        if "bad_magic" in extra:
            args += ["--magic", "12345678"]
        subprocess.run(args, check=True, capture_output=True)
    return out


def wav(name, seconds, rate=44100, channels=2, subtype="PCM_16"):
    out = path(name)
    if not os.path.exists(out):
        t = np.arange(int(seconds * rate)) / rate
        rng = np.random.default_rng(len(name))
        cols = [0.3 * np.sin(2 * np.pi * (220 + 110 * c) * t) + 0.05 * rng.standard_normal(t.size)
                for c in range(channels)]
        soundfile.write(out, np.stack(cols, axis=1), rate, subtype=subtype)
    return out


def damaged_model(label, size=None, records=None, extra=0, nan=False):
    """The complete four-source model cut to `size` bytes, or after `records` records (and
    `extra` bytes of the next), or with the values of its first record set to NaN."""
    out = path(f"ht4-{label}.bin")
    data = bytearray(open(model("ht4"), "rb").read())
    if size is not None:
        data = data[:size]
    if records is not None or nan:
        at = 4
        for _ in range(records or 1):
            n_dims, name_length = np.frombuffer(data, "<i4", 2, at)
            dims = np.frombuffer(data, "<i4", n_dims, at + 8)
            start = at + 8 + 4 * n_dims + name_length
            at = start + 2 * int(np.prod(dims))
            if nan:
                data[start:at] = b"\x00\x7e" * ((at - start) // 2)
        if records is not None:
            data = data[:at + extra]
    with open(out, "wb") as f:
        f.write(data)
    return out


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def fifo(name):
    if not os.path.exists(path(name)):
        os.mkfifo(path(name))
    return path(name)


def run(program, *args):
    p = subprocess.run([program, *map(str, args)], capture_output=True, text=True, timeout=600)
    return p.returncode, p.stdout.splitlines(), p.stderr.splitlines()


class CommandLines(unittest.TestCase):
    """Failures found before or while the model loads: fast, no inference."""

    def test_refusals(self):
        good = wav("good.wav", 3)
        ht4 = model("ht4")
        with open(path("bad-header.wav"), "wb") as f:
            f.write(b"RIFX" + bytes(100))
        out = path("never")
        cases = [
            # (what, args, stdout lines, stderr lines)
            ("no arguments", [], [], [f"Usage: {SEPARATOR} {USAGE}"]),
            ("three arguments", [ht4, good, out], [], [f"Usage: {SEPARATOR} {USAGE}"]),
            ("unknown option", ["--threads", ht4, good, out], [],
             ["[ERROR] unknown option --threads", f"Usage: {SEPARATOR} {USAGE}"]),
            *[(f"thread count {text!r}", [ht4, good, out, text], [BANNER],
               [f"[ERROR] <num threads> must be a whole number of 1 or more, not '{text}'",
                f"Usage: {SEPARATOR} {USAGE}"])
              for text in ["many", "abc", "4x", "2 threads", "", "0", "-2", "99999999999"]],
            ("48 kHz input", [ht4, wav("48k.wav", 3, rate=48000), out, 2], [BANNER],
             ["[ERROR] separator_main only supports the following sample rate (Hz): 44100"]),
            ("three channels", [ht4, wav("3ch.wav", 3, channels=3), out, 2],
             [BANNER, "Input samples: 132300", "Length in seconds: 3", "Number of channels: 3"],
             ["[ERROR] separator_main only supports mono and stereo audio"]),
            ("too short for one part", [ht4, wav("short.wav", 1), out, 1],
             [BANNER, "Input samples: 44100", "Length in seconds: 1", "Number of channels: 2"],
             ["[ERROR] separator_main needs at least 66150 input samples (1.5 seconds)"]),
            ("bad WAV header", [ht4, path("bad-header.wav"), out, 2], [BANNER], None),
            ("unknown extension", [ht4, path("song.aiff"), out, 2], [BANNER],
             [f"[ERROR] Unsupported file extension: {path('song.aiff')}"]),
            ("missing input", [ht4, path("missing.wav"), out, 2], [BANNER], None),
        ]
        for what, args, stdout, stderr in cases:
            with self.subTest(what):
                rc, o, e = run(SEPARATOR, *args)
                self.assertEqual(rc, 1)
                self.assertEqual(o, stdout)
                if stderr is None:
                    # the reader's own single line
                    self.assertEqual(len(e), 1, e)
                    self.assertTrue(e[0].startswith("AudioFileIO::Load("), e)
                else:
                    self.assertEqual(e, stderr)
                self.assertFalse(os.path.exists(out))

    def test_crafted_vorbis_setup_header(self):
        """Four bytes of the Vorbis setup header set to FF (page CRC made again) make the
        system's libvorbis divide by zero while decoding: the run ends with a line that
        says so and status 1, not a bare SIGFPE."""
        crafted = path("crafted.ogg")
        if not os.path.exists(crafted):
            subprocess.run(["oggenc", "-Q", "-q", "6", "-o", path("plain.ogg"), wav("good.wav", 3)], check=True)
            data = bytearray(open(path("plain.ogg"), "rb").read())
            page = data.find(b"OggS", 1)
            segments = data[page + 26]
            length = 27 + segments + sum(data[page + 27:page + 27 + segments])
            setup = data.find(b"\x05vorbis", page)
            data[setup + 17:setup + 21] = b"\xff\xff\xff\xff"
            data[page + 22:page + 26] = bytes(4)
            data[page + 22:page + 26] = ogg_crc(data[page:page + length]).to_bytes(4, "little")
            with open(crafted, "wb") as f:
                f.write(data)
        rc, o, e = run(SEPARATOR, model("ht4"), crafted, path("never"), 2)
        self.assertEqual(rc, 1)
        self.assertEqual(o, [BANNER])
        self.assertEqual(e, [f"[ERROR] the decoder crashed on {crafted} (a damaged or crafted file)"])

    def test_inputs_that_are_no_recording(self):
        """Refused at once with what they are; a pipe never blocks the run."""
        ht4 = model("ht4")
        out = path("never")
        os.makedirs(path("folder.wav"), exist_ok=True)
        if not os.path.exists(path("pipe.wav")):
            os.mkfifo(path("pipe.wav"))
        # 16 minutes of silence: a FLAC file of a few hundred kilobytes.
        if not os.path.exists(path("long.flac")):
            subprocess.run(["sox", "-n", "-r", "44100", "-c", "2", "-b", "16", path("long.flac"),
                            "trim", "0", "960.5"], check=True)
        for what, name, message in [
                ("folder", "folder.wav", "is a folder, not a file"),
                ("named pipe", "pipe.wav", "is not a regular file"),
                ("longer than the limit", "long.flac",
                 "the recording is longer than 15 minutes, the longest this program reads")]:
            with self.subTest(what):
                rc, o, e = run(SEPARATOR, ht4, path(name), out, 2)
                self.assertEqual(rc, 1)
                self.assertEqual(o, [BANNER])
                self.assertEqual(e, [f"AudioFileIO::Load({path(name)}) caught internal exception: {message}"])
                self.assertFalse(os.path.exists(out))

    def test_model_failures(self):
        good = wav("good.wav", 3)
        upper = path("upper.WAV")
        if not os.path.exists(upper):
            os.link(good, upper)
        out = path("never")
        for what, model_path, input_path, message in [
                ("missing model", path("missing.bin"), good, None),
                ("bad magic", model("ht4", bad_magic=True), good, None),
                ("drum model given to the separator", model("v3"), good, None),
                # an input extension in capitals is read like any other
                ("extension in capitals", path("missing.bin"), upper, None),
                ("magic and five bytes", damaged_model("nine", 9), good,
                 "load_ht_model: the model file ends inside a record header: it is cut short"),
                ("cut after 386 of its records", damaged_model("records", records=386), good,
                 "[ERROR] the model file lacks 147 of the network's tensors, the first is "),
                ("cut inside a record", damaged_model("inside", records=386, extra=1000), good,
                 "of its "),
                ("weights that are NaN", damaged_model("nan", nan=True), good,
                 "values that are infinite or not a number"),
                ("model is a named pipe", fifo("model.bin"), good,
                 f"load_ht_model: failed to open {path('model.bin')}: it is not a regular file")]:
            with self.subTest(what):
                rc, o, e = run(SEPARATOR, model_path, input_path, out, 2)
                self.assertEqual(rc, 1)
                self.assertEqual(o[:4], [BANNER, "Input samples: 132300", "Length in seconds: 3",
                                         "Number of channels: 2"])
                self.assertEqual(o[-1], "ht_model_load returned false")
                self.assertEqual(e[-1], "Error loading model")
                if message is not None:
                    self.assertTrue(any(message in line for line in e), e)
                self.assertFalse(os.path.exists(out))


class RealRuns(unittest.TestCase):
    """Whole runs with generated complete models."""

    def check_run(self, program, model_path, input_path, folder, threads, names, start_line):
        rc, o, e = run(program, model_path, input_path, folder, threads)
        self.assertEqual(rc, 0, e)
        self.assertIn("ht_model_load returned true", o)
        self.assertIn(start_line, o)
        progress = [m for m in map(PROGRESS.match, o) if m]
        self.assertGreater(len(progress), 0)
        for m in progress:
            self.assertTrue(0.0 <= float(m.group(2)) <= 100.0)
        frames = soundfile.info(input_path).frames
        base = folder.rstrip("/")
        expected = []
        for t, name in enumerate(names):
            p = os.path.join(base, f"target_{t}_{name}.wav")
            expected += [f'Writing wav file "{p}"', "Encoder Status: 0"]
            info = soundfile.info(p)
            self.assertEqual((info.samplerate, info.channels, info.frames, info.subtype),
                             (44100, 2, frames, "FLOAT"))
            self.assertEqual(os.path.getsize(p), 44 + 12 + frames * 8, "RIFF, fmt, fact and data")
        self.assertEqual(o[-2 * len(names):], expected)
        return [soundfile.read(os.path.join(base, f"target_{t}_{n}.wav"))[0] for t, n in enumerate(names)]

    def test_mono_input_into_a_new_nested_folder(self):
        # A mono recording is the stereo recording with the same samples on both sides.
        # (Its outputs need not have equal sides: the network treats left and right apart.)
        mono = wav("mono.wav", 2, channels=1)
        twin = path("mono-as-stereo.wav")
        data, rate = soundfile.read(mono, dtype="int16")
        soundfile.write(twin, np.stack([data, data], axis=1), rate, subtype="PCM_16")
        names = ["drums", "bass", "other", "vocals"]
        start = "Starting hybrid transformer (4-source) inference"
        outs = self.check_run(SEPARATOR, model("ht4"), mono, path("mono/a/b"), 4, names, start)
        twins = self.check_run(SEPARATOR, model("ht4"), twin, path("twin"), 4, names, start)
        for a, b in zip(outs, twins):
            self.assertTrue(np.isfinite(a).all())
            np.testing.assert_array_equal(a, b)

    def test_six_sources_and_a_trailing_slash(self):
        self.check_run(SEPARATOR, model("ht6"), wav("good.wav", 3), path("six") + "/", 2,
                       ["drums", "bass", "other", "vocals", "guitar", "piano"],
                       "Starting hybrid transformer (6-source) inference")

    def test_stems_that_cannot_be_written_fail_the_run(self):
        """A file-size limit fails the writes part way, as a full disk does (SIGXFSZ ignored)
        or as `ulimit -f` does (SIGXFSZ at its default): the run ends with status 1 and a
        message, and no stem is left, whole or cut."""
        def limited(disposition):
            def setup():
                signal.signal(signal.SIGXFSZ, disposition)
                resource.setrlimit(resource.RLIMIT_FSIZE, (300000, 300000))
            return setup
        rows = [(program, kind, disposition) for program, kind in [(SEPARATOR, "ht4"), (DRUMSEP, "v3")]
                if program is not None for disposition in (signal.SIG_IGN, signal.SIG_DFL)]
        for program, kind, disposition in rows:
            with self.subTest(os.path.basename(program), sigxfsz=disposition.name):
                folder = path(f"full-{kind}-{disposition.name}")
                p = subprocess.run([program, model(kind), wav("good.wav", 3), folder, "2"], capture_output=True,
                                   text=True, timeout=600, preexec_fn=limited(disposition))
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(f"[ERROR] could not write {folder}/target_0_drums.wav (encoder status 3", p.stderr)
                self.assertIn("Encoder Status: 3", p.stdout.splitlines())
                self.assertEqual(os.listdir(folder), [])

    def test_a_run_stopped_while_it_writes_leaves_no_partial_stem(self):
        """SIGTERM or SIGINT while a stem is being written: the run ends by that signal and
        leaves no partial file. A preloaded shim holds the program once it has created its
        first partial file, so the signal comes while the file is being written."""
        shim = path("hold_partial.so")
        if not os.path.exists(shim):
            source = path("hold_partial.c")
            with open(source, "w") as f:
                f.write(HOLD_PARTIAL_SHIM)
            subprocess.run(["cc", "-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"], check=True)
        env = dict(os.environ, LD_PRELOAD=shim, ASAN_OPTIONS="verify_asan_link_order=0:" +
                   os.environ.get("ASAN_OPTIONS", ""))
        rows = [(SEPARATOR, "ht4", signal.SIGTERM), (DRUMSEP, "v3", signal.SIGINT)]
        for program, kind, sig in rows:
            if program is None:
                continue
            with self.subTest(os.path.basename(program), signal=sig.name):
                folder = path(f"stopped-{kind}")
                proc = subprocess.Popen([program, model(kind), wav("good.wav", 3), folder, "2"], env=env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    partial = os.path.join(folder, "target_0_drums.wav.partial-%d" % proc.pid)
                    deadline = time.monotonic() + 600  # a hang guard: the run itself takes seconds
                    while not os.path.exists(partial) and proc.poll() is None and time.monotonic() < deadline:
                        time.sleep(0.05)
                    self.assertTrue(os.path.exists(partial), "the run never began its first stem")
                    proc.send_signal(sig)
                    self.assertEqual(proc.wait(timeout=60), -sig)
                finally:
                    proc.kill()
                    proc.wait()
                self.assertEqual(os.listdir(folder), [])

    @unittest.skipIf(DRUMSEP is None, "the drum program is not built")
    def test_drum_program(self):
        self.check_run(DRUMSEP, model("v3"), wav("good.wav", 3), path("drums/"), 2,
                       ["drums", "bass", "other", "vocals"], "Starting hybrid v3 inference")


if __name__ == "__main__":
    unittest.main(verbosity=2)
