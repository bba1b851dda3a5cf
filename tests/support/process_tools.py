"""Small pieces the Python checks and benchmarks share: a stereo test file, and ending the
process groups a run started."""

import os
import signal
import subprocess
import wave


def write_stereo16(path, value_at, frames, rate):
    """A stereo 16-bit WAV of `frames` frames: value_at(i) in -1..1, the same on both sides."""
    data = bytearray()
    for i in range(frames):
        data += int(value_at(i) * 32767).to_bytes(2, "little", signed=True) * 2
    with wave.open(path, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(bytes(data))


def end_groups(processes, grace=10):
    """SIGTERM to each process's group, then SIGKILL to a group whose leader outlives `grace` s."""
    for p in processes:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for p in processes:
        try:
            p.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
