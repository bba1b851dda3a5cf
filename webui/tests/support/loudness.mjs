// Integrated loudness (LUFS) of WAV files, measured by libebur128: an oracle that shares no
// code with the plug-ins' own meters.

import { execFileSync } from "node:child_process";

const script = `
import ctypes, sys
import numpy as np
import soundfile as sf
lib = ctypes.CDLL("libebur128.so.1")
lib.ebur128_init.restype = ctypes.c_void_p
lib.ebur128_init.argtypes = [ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
lib.ebur128_add_frames_float.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_float), ctypes.c_size_t]
lib.ebur128_loudness_global.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_double)]
lib.ebur128_destroy.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
MODE_I = 5
skip = float(sys.argv[1])
for name in sys.argv[2:]:
    x, rate = sf.read(name, dtype="float32", always_2d=True)
    x = np.ascontiguousarray(x[int(round(skip * rate)):])
    state = ctypes.c_void_p(lib.ebur128_init(x.shape[1], rate, MODE_I))
    lib.ebur128_add_frames_float(state, x.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), x.shape[0])
    value = ctypes.c_double()
    lib.ebur128_loudness_global(state, ctypes.byref(value))
    lib.ebur128_destroy(ctypes.byref(state))
    print(value.value)
`;

/** The integrated loudness of each file, in LUFS; with a number first, of each file without
    that many seconds at its start. */
export function loudness(...files) {
  const skip = typeof files[0] === "number" ? files.shift() : 0;
  const out = execFileSync(process.env.TQ_PYTHON || "/usr/bin/python3", ["-c", script, String(skip), ...files], {
    encoding: "utf8",
  });
  return out.trim().split("\n").map(Number);
}
