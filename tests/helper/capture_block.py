"""The capture area of the shared block, as a test master writes and reads it (offsets
from the block format, written apart from the helper's code)."""

import mmap
import os
import struct
import time

BLOCK_SIZE = 58120
MAGIC = 0x54514C31
VERSION = 14
HELPER_HEARTBEAT = 57272
HELPER_STATUS = 57280
PLUGIN_HEARTBEAT = 57288
EXCLUDE_PID = 57296
RECORD_REQUEST = 57300
RECORD_STOP = 57304
RECORD_CANCEL = 57308
RECORD_MAX_SECONDS = 57312
RECORD_STATE = 57316
RECORD_SECONDS = 57320
CAPTURE_PEAK_DB = 57324
MONITOR_UNTIL = 57328
PENDING_REQUEST = 57336
RECORD_SEQ = 57344
LAST_PATH = 57348


def heartbeat_now():
    return int(time.time()) * 1000


def precise_now():
    return int(time.time() * 1000)


class Block:
    """Maps (and with `initialise`, makes) the block file at `path`."""

    def __init__(self, path, initialise=True, version=VERSION):
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        fd = os.open(path, os.O_RDWR | os.O_CREAT, 0o600)
        os.ftruncate(fd, BLOCK_SIZE)
        self.map = mmap.mmap(fd, BLOCK_SIZE)
        os.close(fd)
        if initialise:
            self.map[0:BLOCK_SIZE] = bytes(BLOCK_SIZE)
            struct.pack_into("<II", self.map, 0, MAGIC, version)

    def u32(self, off):
        return struct.unpack_from("<I", self.map, off)[0]

    def i64(self, off):
        return struct.unpack_from("<q", self.map, off)[0]

    def f32(self, off):
        return struct.unpack_from("<f", self.map, off)[0]

    def set_u32(self, off, v):
        struct.pack_into("<I", self.map, off, v & 0xFFFFFFFF)

    def set_i32(self, off, v):
        struct.pack_into("<i", self.map, off, v)

    def set_i64(self, off, v):
        struct.pack_into("<q", self.map, off, v)

    def beat(self, pid=0):
        self.set_i64(PLUGIN_HEARTBEAT, heartbeat_now())
        self.set_i32(EXCLUDE_PID, pid)

    def request(self, seconds):
        self.set_i32(RECORD_MAX_SECONDS, seconds)
        self.set_i64(PENDING_REQUEST, precise_now())
        self.set_u32(RECORD_REQUEST, self.u32(RECORD_REQUEST) + 1)

    def stop(self):
        self.set_u32(RECORD_STOP, self.u32(RECORD_STOP) + 1)

    def cancel(self):
        self.set_i64(PENDING_REQUEST, 0)
        self.set_u32(RECORD_CANCEL, self.u32(RECORD_CANCEL) + 1)

    def path(self):
        for _ in range(8):
            c1 = self.u32(RECORD_SEQ)
            raw = bytes(self.map[LAST_PATH:LAST_PATH + 512])
            if c1 % 2 == 0 and self.u32(RECORD_SEQ) == c1:
                return raw.split(b"\0", 1)[0].decode()
        return None
