"""Checks 65,536 binary32 patterns (little-endian, one per binary16 pattern in order) against
numpy's float16 -> float32 conversion, bit for bit (NaN payloads included)."""
import sys

import numpy as np


def main(path):
    got = np.fromfile(path, dtype="<u4")
    if got.size != 65536:
        print(f"expected 65536 values, found {got.size}")
        return 1
    want = np.arange(65536, dtype=np.uint16).view(np.float16).astype(np.float32).view(np.uint32)
    bad = np.nonzero(got != want)[0]
    for h in bad[:10]:
        print(f"half 0x{h:04x}: got 0x{got[h]:08x}, numpy 0x{want[h]:08x}")
    if bad.size:
        print(f"{bad.size} patterns differ")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
