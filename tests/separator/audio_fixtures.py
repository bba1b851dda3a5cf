#!/usr/bin/python3
"""Makes the reader's test fixtures from one generated signal with the real codec tools.

Usage: audio_fixtures.py OUTDIR

Every fixture X.<ext> that decodes losslessly gets X.expect.f32, the samples the reader
must produce (interleaved float32), computed here from what libsndfile reads back from
the encoder's own input. Lossy fixtures are compared against ref44.f32 / ref48.f32, the
source at 44100 Hz and resampled to 48000 Hz.
"""
import os
import subprocess
import sys

import numpy as np
import soundfile as sf
from scipy.signal import resample_poly

RATE = 44100
FRAMES = 127890  # 2.9 s: Vorbis reports 2 whole seconds, WAV 2.9


def run(*args, stdin=None, stdout=None):
    subprocess.run(args, check=True, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)


def pipe_encode(args, data, path):
    with open(path, "wb") as dst:
        subprocess.run(args, input=data, stdout=dst, stderr=subprocess.DEVNULL, check=True)


def concatenate(target, *parts):
    with open(target, "wb") as dst:
        for part in parts:
            with open(part, "rb") as src:
                dst.write(src.read())


def source_signal():
    t = np.arange(FRAMES) / RATE
    rng = np.random.default_rng(7)
    noise = np.convolve(rng.standard_normal(FRAMES + 63), np.ones(64) / 64, mode="valid")
    left = 0.4 * np.sin(2 * np.pi * 220 * t) + 0.2 * np.sin(2 * np.pi * 1375 * t) + 0.5 * noise
    right = 0.3 * np.sin(2 * np.pi * 330 * t + 0.5) + 0.25 * np.sin(2 * np.pi * 2750 * t) - 0.4 * noise
    fade = np.minimum(1.0, np.minimum(t, t[-1] - t) / 0.05)  # no clicks at the ends for the lossy coders
    return np.stack([left * fade, right * fade], axis=1)


def save(path, interleaved):
    np.asarray(interleaved, dtype="<f4").ravel().tofile(path)


def integer_expectation(wav, bits):
    """Reader's conversion of an integer WAV, from libsndfile's full-scale int32 read."""
    raw = sf.read(wav, dtype="int32", always_2d=True)[0].astype(np.int64) >> (32 - bits)
    if bits == 8:
        return raw.astype(np.float32) * np.float32(1 / 127)
    if bits == 16:
        return raw.astype(np.float32) / np.float32(32767)
    return raw.astype(np.float32) * np.float32(2.0 ** -(bits - 1))


def ima_expectation(wav):
    """libsndfile decodes each block's header sample as its first frame; the reader does
    not output it, so every block starts one frame later and is one frame shorter.
    libsndfile also decodes the last block's padding, while the reader stops at the frame
    count of the "fact" chunk."""
    with open(wav, "rb") as f:
        blob = f.read()
    field = lambda tag, offset, size: int.from_bytes(blob[blob.index(tag) + offset:][:size], "little")
    channels, block_align, fact_frames = field(b"fmt ", 10, 2), field(b"fmt ", 20, 2), field(b"fact", 8, 4)
    per_block = (block_align - 4 * channels) * 2 // channels + 1
    frames = sf.read(wav, dtype="int16", always_2d=True)[0]
    kept = np.concatenate([frames[start + 1:start + per_block] for start in range(0, len(frames), per_block)])
    return kept[:fact_frames].astype(np.float32) / np.float32(32767)


def claim_flac_total(source, target, frames):
    data = bytearray(open(source, "rb").read())
    # STREAMINFO follows "fLaC" and its 4-byte block header; the total is the low 36 bits
    # of the 64-bit field at its offset 10 (rate, channels and bits above it).
    at = 4 + 4 + 10
    field = int.from_bytes(data[at:at + 8], "big")
    field = (field & ~((1 << 36) - 1)) | frames
    data[at:at + 8] = field.to_bytes(8, "big")
    open(target, "wb").write(bytes(data))


def ogg_crc(page):
    crc = 0
    for byte in page:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def claim_last_granule(source, target, granule):
    """The same stream with the granule position of its last page replaced and that page's
    CRC computed again."""
    data = bytearray(open(source, "rb").read())
    last = data.rfind(b"OggS")
    segments = data[last + 26]
    length = 27 + segments + sum(data[last + 27:last + 27 + segments])
    data[last + 6:last + 14] = granule.to_bytes(8, "little")
    data[last + 22:last + 26] = b"\0\0\0\0"
    data[last + 22:last + 26] = ogg_crc(data[last:last + length]).to_bytes(4, "little")
    open(target, "wb").write(bytes(data))


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)
    signal = source_signal()

    sf.write(p("source16.wav"), signal, RATE, subtype="PCM_16")
    sf.write(p("source24.wav"), signal, RATE, subtype="PCM_24")
    save(p("ref44.f32"), sf.read(p("source16.wav"), dtype="float32")[0])
    save(p("ref48.f32"), resample_poly(sf.read(p("source16.wav"))[0], 160, 147, axis=0))

    wavs = {  # name: (sox arguments, bits or None for float)
        "wav_u8": (["-b", "8", "-e", "unsigned-integer"], 8),
        "wav_s16": (["-b", "16"], 16),
        "wav_s24": (["-b", "24"], 24),
        "wav_s32": (["-b", "32"], 32),
        "wav_f32": (["-b", "32", "-e", "floating-point"], None),
        "wav_f64": (["-b", "64", "-e", "floating-point"], None),
    }
    for name, (args, bits) in wavs.items():
        run("sox", "-D", p("source24.wav"), *args, p(name + ".wav"))
        if bits:
            expect = integer_expectation(p(name + ".wav"), bits)
        else:
            expect = sf.read(p(name + ".wav"), dtype="float64")[0].astype(np.float32)
        save(p(name + ".expect.f32"), expect)
    run("sox", "-D", p("source16.wav"), "-e", "ima-adpcm", p("wav_ima.wav"))
    save(p("wav_ima.expect.f32"), ima_expectation(p("wav_ima.wav")))

    run("flac", "-s", "-f", "-o", p("flac16.flac"), p("source16.wav"))
    save(p("flac16.expect.f32"), integer_expectation(p("source16.wav"), 16))
    run("flac", "-s", "-f", "-o", p("flac24.flac"), p("source24.wav"))
    save(p("flac24.expect.f32"), integer_expectation(p("source24.wav"), 24))
    # Raw samples through pipes: the encoder never learns the total and cannot go back
    # to store it.
    raw = sf.read(p("source16.wav"), dtype="int16")[0].astype("<i2").tobytes()
    pipe_encode(["flac", "-s", "--force-raw-format", "--endian=little", "--sign=signed", "--channels=2",
                 "--bps=16", "--sample-rate=44100", "-c", "-"], raw, p("flac_pipe.flac"))
    save(p("flac_pipe.expect.f32"), integer_expectation(p("source16.wav"), 16))

    run("wavpack", "-q", "-y", p("source16.wav"), "-o", p("wv16.wv"))
    save(p("wv16.expect.f32"), integer_expectation(p("source16.wav"), 16))
    run("wavpack", "-q", "-y", p("source24.wav"), "-o", p("wv24.wv"))
    save(p("wv24.expect.f32"), integer_expectation(p("source24.wav"), 24))
    run("wavpack", "-q", "-y", p("wav_s32.wav"), "-o", p("wv32.wv"))
    save(p("wv32.expect.f32"), integer_expectation(p("wav_s32.wav"), 32))
    run("wavpack", "-q", "-y", p("wav_f32.wav"), "-o", p("wvf32.wv"))
    save(p("wvf32.expect.f32"), sf.read(p("wav_f32.wav"), dtype="float32")[0])
    run("wavpack", "-q", "-y", p("wav_u8.wav"), "-o", p("wv8.wv"))
    save(p("wv8.expect.f32"), integer_expectation(p("wav_u8.wav"), 8))
    pipe_encode(["wavpack", "-q", "-y", "--raw-pcm=44100,16,2", "-", "-o", "-"], raw, p("wv_pipe.wv"))
    save(p("wv_pipe.expect.f32"), integer_expectation(p("source16.wav"), 16))
    run("wavpack", "-q", "-y", "-b320", p("source16.wav"), "-o", p("wv_lossy.wv"))

    run("oggenc", "-Q", "-q", "6", "-o", p("vorbis.ogg"), p("source16.wav"))
    run("opusenc", "--quiet", "--bitrate", "160", p("source16.wav"), p("opus.opus"))
    run("mpcenc", "--silent", "--overwrite", "--standard", p("source16.wav"), p("musepack.mpc"))
    run("lame", "--quiet", "-b", "256", p("source16.wav"), p("mp3.mp3"))

    # Files whose headers claim far more than they hold: a FLAC STREAMINFO total of 2^28
    # frames, and Ogg streams whose last page claims granule 2^31.
    claim_flac_total(p("flac16.flac"), p("flac_claims.flac"), 1 << 28)
    claim_last_granule(p("vorbis.ogg"), p("vorbis_claims.ogg"), 1 << 31)
    claim_last_granule(p("opus.opus"), p("opus_claims.opus"), 1 << 31)
    # A last granule before the first audio: opusfile refuses it while opening.
    claim_last_granule(p("opus.opus"), p("opus_badgranule.opus"), 1)

    # Stereo 44100 Hz then mono 22050 Hz in one file. No Xing/LAME tag, so nothing tells
    # the decoder where the first part ends.
    run("lame", "--quiet", "-t", "-b", "256", p("source16.wav"), p("switch_a.mp3"))
    run("lame", "--quiet", "-t", "-m", "m", "--resample", "22.05", p("source16.wav"), p("switch_b.mp3"))
    concatenate(p("mp3_switch.mp3"), p("switch_a.mp3"), p("switch_b.mp3"))

    # Valid streams of no samples at all.
    sf.write(p("empty.wav"), np.zeros((0, 2)), RATE, subtype="PCM_16")
    run("oggenc", "-Q", "-o", p("empty.ogg"), p("empty.wav"))
    run("opusenc", "--quiet", p("empty.wav"), p("empty.opus"))

    # Two logical bitstreams one after the other.
    run("oggenc", "-Q", "-q", "2", "-o", p("second.ogg"), p("source16.wav"))
    concatenate(p("chained.ogg"), p("vorbis.ogg"), p("second.ogg"))


if __name__ == "__main__":
    main(sys.argv[1])
