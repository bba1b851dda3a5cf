"""A stand-in for the second product: it makes the reference-meter block, beats, says
when its "B" signal is audible, asks for resets and reads what the helper publishes.
Written from the block layout, apart from the helper's code."""

import mmap
import os
import struct
import time

REF_SIZE = 6440
STEREO_SIZE = 276
MAGIC = 0x4B535230   # 'KSR0', first character in the top byte
VERSION = 5
STEREO_MAGIC = 0x4B535253  # 'KSRS'

SEQ, HELPER_HB, HELPER_STATUS, PLUGIN_HB, EXCLUDE_PID = 8, 16, 24, 32, 40
RESET, SPECTRUM_RESET, WANTS_B = 44, 48, 52
MEASUREMENT = 56  # integrated, shortTerm, momentary, blockPeak, maxPeak, peakMeterDb, normaliserDb
SPECTRUM = 84
BLOCKS = 200
HISTORY = 208
HISTORY_WRITE, HISTORY_RESET = 6352, 6360
CENTRE = 6368


def folder_of(data_home):
    return os.path.join(data_home, "Brontiva Plugins", "Kestrun")


class KestrunClient:
    def __init__(self, data_home, create=True):
        self.folder = folder_of(data_home)
        self.path = os.path.join(self.folder, "reference-meter-b-v5.shm")
        self.stereo_path = os.path.join(self.folder, "stereo-field-b-v1.shm")
        self.stereo = None
        if create:
            self.attach()

    def attach(self):
        """Creates the block as the plug-in does: zeroed, the initial values, then magic
        and version in one store."""
        os.makedirs(self.folder, mode=0o700, exist_ok=True)
        fd = os.open(self.path, os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, REF_SIZE)
        self.map = mmap.mmap(fd, REF_SIZE)
        os.close(fd)
        self.map[0:REF_SIZE] = bytes(REF_SIZE)
        struct.pack_into("<Q", self.map, HISTORY_RESET, 1)
        struct.pack_into("<BBxxf", self.map, CENTRE + 16, 1, 1, -14.0)
        struct.pack_into("<fff", self.map, CENTRE + 24, -100.0, -100.0, -100.0)
        struct.pack_into("<fff", self.map, CENTRE + 40, -100.0, -100.0, -100.0)
        struct.pack_into("<Q", self.map, 0, MAGIC | (VERSION << 32))

    def detach(self):
        """The plug-in goes: no more heartbeat, no want."""
        self.set_u32(WANTS_B, 0)

    def u32(self, off):
        return struct.unpack_from("<I", self.map, off)[0]

    def i64(self, off):
        return struct.unpack_from("<q", self.map, off)[0]

    def set_u32(self, off, v):
        struct.pack_into("<I", self.map, off, v & 0xFFFFFFFF)

    def beat(self, heartbeat_ms=None):
        ms = int(time.time()) * 1000 if heartbeat_ms is None else heartbeat_ms
        struct.pack_into("<q", self.map, PLUGIN_HB, ms)

    def want(self, on):
        self.set_u32(WANTS_B, 1 if on else 0)

    def reset(self):
        self.set_u32(RESET, self.u32(RESET) + 1)

    def new_epoch(self):
        self.set_u32(CENTRE, self.u32(CENTRE) + 1)

    def measurement(self):
        """Bytes 56..207 under the sequence counter; None when no clean copy was had."""
        for _ in range(50):
            c1 = self.u32(SEQ)
            raw = bytes(self.map[MEASUREMENT:208])
            if c1 % 2 == 0 and self.u32(SEQ) == c1:
                v = struct.unpack_from("<7f", raw, 0)
                names = ("integrated", "shortTerm", "momentary", "blockPeak", "maxPeak", "peakMeterDb",
                         "normaliserDb")
                m = dict(zip(names, v))
                m["spectrumDb"] = list(struct.unpack_from("<28f", raw, SPECTRUM - MEASUREMENT))
                m["blocksProcessed"] = struct.unpack_from("<Q", raw, BLOCKS - MEASUREMENT)[0]
                return m
            time.sleep(0.001)
        return None

    def centre(self):
        v = struct.unpack_from("<IIqBBxxfffffffffIIIBBxx", self.map, CENTRE)
        names = ("epoch", "epochAck", "timeMs", "enabled", "running", "targetLufs", "integrated", "shortTerm",
                 "momentary", "loudnessRange", "truePeakDb", "maxTruePeakDb", "maxSamplePeakDb",
                 "elapsedSeconds", "belowCount", "aboveCount", "overCount", "measuring", "lraValid")
        return dict(zip(names, v))

    def history(self):
        """Complete entries, newest last, and the reset marker."""
        write = struct.unpack_from("<Q", self.map, HISTORY_WRITE)[0]
        marker = struct.unpack_from("<Q", self.map, HISTORY_RESET)[0]
        entries = []
        for k in range(max(1, write - 255), write + 1):
            seq, t, ms = struct.unpack_from("<Qdd", self.map, HISTORY + 24 * (k % 256))
            if seq == k:
                entries.append((k, t, ms))
        return entries, marker

    def open_stereo(self):
        fd = os.open(self.stereo_path, os.O_RDWR)
        self.stereo = mmap.mmap(fd, STEREO_SIZE)
        os.close(fd)
        magic, version = struct.unpack_from("<II", self.stereo, 0)
        return magic == STEREO_MAGIC and version == 1

    def stereo_field(self):
        v = struct.unpack_from("<61f4fII", self.stereo, 8)
        return {"histogram": list(v[:61]), "correlation": v[61], "stereoWidth": v[62], "balanceDb": v[63],
                "levelDb": v[64], "publishCount": v[65], "resetRequest": v[66]}

    def open_stereo_window(self):
        r = struct.unpack_from("<I", self.stereo, 272)[0]
        struct.pack_into("<I", self.stereo, 272, (r + 1) & 0xFFFFFFFF)
