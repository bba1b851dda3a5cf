#!/usr/bin/python3
"""Song files for the reference import's tests, made with sox, lame and ffmpeg, and a check
of the import's decoder against ffmpeg's own decoding.

    import_fixtures.py make OUTDIR
    import_fixtures.py check-decoder DECODER OUTDIR   (after make)
"""

import os
import struct
import subprocess
import sys

import numpy as np
import soundfile as sf


def run(*args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def sox_song(path, seconds, rate=44100, channels=2, extra=()):
    """Tones over quiet noise: something every codec keeps."""
    run("sox", "-R", "-n", "-r", str(rate), "-c", str(channels), "-b", "16", path,
        "synth", str(seconds), "sine", "220", "synth", str(seconds), "sine", "mix", "880",
        "synth", str(seconds), "pinknoise", "mix", "gain", "-8", *extra)


# --- a crafted Ogg Vorbis file ---------------------------------------------------------------
# Four bytes of the setup header set to FF and the page checksums made right again: the
# system's libvorbis divides by zero while it reads the codebooks (SIGFPE).

def _crc_table():
    table = []
    for i in range(256):
        r = i << 24
        for _ in range(8):
            r = ((r << 1) ^ 0x04C11DB7) if r & 0x80000000 else (r << 1)
        table.append(r & 0xFFFFFFFF)
    return table


CRC = _crc_table()


def ogg_crc(data):
    c = 0
    for b in data:
        c = ((c << 8) & 0xFFFFFFFF) ^ CRC[((c >> 24) & 0xFF) ^ b]
    return c


def craft_ogg(source, target, offset=17):
    data = bytearray(open(source, "rb").read())
    at = data.find(b"\x05vorbis") + offset
    data[at:at + 4] = b"\xff\xff\xff\xff"
    i = 0
    while i < len(data):
        assert data[i:i + 4] == b"OggS"
        segments = data[i + 26]
        header = 27 + segments
        body = sum(data[i + 27:i + 27 + segments])
        if i <= at < i + header + body:
            data[i + 22:i + 26] = b"\0\0\0\0"
            data[i + 22:i + 26] = struct.pack("<I", ogg_crc(bytes(data[i:i + header + body])))
        i += header + body
    open(target, "wb").write(data)


def make(out):
    os.makedirs(out, exist_ok=True)
    j = lambda name: os.path.join(out, name)
    sox_song(j("source.wav"), 8)
    run("lame", "--quiet", "-b", "192", j("source.wav"), j("song.mp3"))
    run("ffmpeg", "-loglevel", "error", "-y", "-i", j("source.wav"), "-c:a", "aac", "-b:a", "192k", j("song.m4a"))
    sox_song(j("song48k.flac"), 8, rate=48000)
    sox_song(j("mono.wav"), 6, channels=1)
    sox_song(j("three.wav"), 3)
    sox_song(j("two.wav"), 2)
    # Twenty-one minutes of near silence: a small file that claims too much music.
    run("sox", "-n", "-r", "8000", "-c", "1", "-b", "16", j("long.flac"), "trim", "0", str(21 * 60))
    with open(j("damaged.mp3"), "wb") as f:
        f.write(np.random.default_rng(5).integers(0, 256, 50000, dtype=np.uint8).tobytes())
    # An MP3 whose frames after the first second are overwritten.
    data = bytearray(open(j("song.mp3"), "rb").read())
    data[len(data) // 8:] = bytes(len(data) - len(data) // 8)
    open(j("truncated.mp3"), "wb").write(data)
    run("oggenc", "-Q", j("source.wav"), "-o", j("song.ogg"))
    craft_ogg(j("song.ogg"), j("crafted.ogg"))
    os.remove(j("source.wav"))


def check_decoder(decoder, out):
    """The AAC decoding through our FFmpeg reader equals ffmpeg's own; a 48 kHz file comes
    out at 44100 Hz with its tones where they were."""
    j = lambda name: os.path.join(out, name)
    failures = []

    subprocess.run([decoder, j("song.m4a"), j("m4a.wav"), "1200"], check=True, stdout=subprocess.DEVNULL)
    ours, rate = sf.read(j("m4a.wav"), dtype="float32", always_2d=True)
    raw = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", j("song.m4a"), "-f", "f32le", "-ac", "2", "-"],
                         check=True, capture_output=True).stdout
    theirs = np.frombuffer(raw, dtype="<f4").reshape(-1, 2)
    n = min(len(ours), len(theirs))
    if rate != 44100 or abs(len(ours) - len(theirs)) > 2048:
        failures.append("m4a: %d frames at %d Hz, ffmpeg %d frames" % (len(ours), rate, len(theirs)))
    worst = float(np.max(np.abs(ours[:n] - theirs[:n])))
    if worst > 1e-5:
        failures.append("m4a: differs from ffmpeg by %g" % worst)

    subprocess.run([decoder, j("song48k.flac"), j("flac.wav"), "1200"], check=True, stdout=subprocess.DEVNULL)
    ours, rate = sf.read(j("flac.wav"), dtype="float64", always_2d=True)
    source, _ = sf.read(j("song48k.flac"), dtype="float64", always_2d=True)
    expected = int(len(source) / (48000 / 44100))
    if rate != 44100 or len(ours) != expected:
        failures.append("flac 48k: %d frames at %d Hz, expected %d at 44100" % (len(ours), rate, expected))
    spectrum = np.abs(np.fft.rfft(ours[:, 0] * np.hanning(len(ours))))
    freqs = np.fft.rfftfreq(len(ours), 1 / 44100)
    for tone in (220, 880):
        band = (freqs > tone * 0.97) & (freqs < tone * 1.03)
        peak = freqs[band][np.argmax(spectrum[band])]
        if abs(peak - tone) > 0.5:
            failures.append("flac 48k: the %d Hz tone is at %.2f Hz" % (tone, peak))

    for f in failures:
        print("FAIL: " + f, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    elif sys.argv[1] == "check-decoder":
        sys.exit(check_decoder(sys.argv[2], sys.argv[3]))
