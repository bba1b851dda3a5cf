#!/usr/bin/python3
"""Independent decoder of the shared block file, written from the layout tables.

Usage: decode_block.py FILE SLOT
Prints one "name value" line per decoded field; floats with repr precision."""
import struct
import sys

path, slot_index = sys.argv[1], int(sys.argv[2])
data = open(path, "rb").read()
out = []


def put(name, value):
    out.append(f"{name} {value}")


put("size", len(data))
put("head", data[0:8].hex())
magic, version, master_hb = struct.unpack_from("<IIq", data, 0)
put("magic", magic)
put("version", version)
put("masterHeartbeatMs", master_hb)
put("correctionsActive", struct.unpack_from("<i", data, 36)[0])
put("learnGeneration", struct.unpack_from("<I", data, 40)[0])
put("referenceSeq", struct.unpack_from("<I", data, 44)[0])
put("referenceGeneration", struct.unpack_from("<I", data, 48)[0])


def profile(prefix, offset):
    words = struct.unpack_from("<I36f", data, offset)
    put(prefix + ".valid", words[0])
    put(prefix + ".lufs", repr(words[1]))
    put(prefix + ".peak", repr(words[2]))
    put(prefix + ".crest", repr(words[3]))
    put(prefix + ".ltas0", repr(words[4]))
    put(prefix + ".ltas27", repr(words[31]))
    put(prefix + ".width2", repr(words[34]))
    put(prefix + ".spread", repr(words[35]))
    put(prefix + ".hit", repr(words[36]))


profile("referenceMix", 52)
profile("referenceStems6", 200 + 6 * 148)
name = data[1236:1396]
put("referenceName", name.split(b"\0", 1)[0].decode("utf-8", "replace"))
put("referenceNameLastByte", name[159])

base = 1400 + 2328 * slot_index
owner, hb = struct.unpack_from("<iq", data, base + 0)[0], struct.unpack_from("<q", data, base + 8)[0]
put("slot.ownerId", owner)
put("slot.heartbeatMs", hb)
put("slot.resolvedStem", struct.unpack_from("<i", data, base + 20)[0])
put("slot.guessedStem", struct.unpack_from("<i", data, base + 24)[0])
put("slot.nameSeq", struct.unpack_from("<I", data, base + 28)[0])
put("slot.trackName", data[base + 32:base + 96].split(b"\0", 1)[0].decode("utf-8", "replace"))
put("slot.meterDb", repr(struct.unpack_from("<f", data, base + 100)[0]))
put("slot.appliedGainDb", repr(struct.unpack_from("<f", data, base + 116)[0]))
put("slot.ltas5", repr(struct.unpack_from("<f", data, base + 124 + 5 * 4)[0]))
put("slot.widthPrint.valid", struct.unpack_from("<I", data, base + 248)[0])
put("slot.widthPrint.delayMs", repr(struct.unpack_from("<f", data, base + 248 + 40)[0]))
put("slot.fineDb223", repr(struct.unpack_from("<f", data, base + 316 + 223 * 4)[0]))
put("slot.assignedStem", struct.unpack_from("<i", data, base + 1212)[0])
put("slot.mute", struct.unpack_from("<i", data, base + 1216)[0])
put("slot.correctionSeq", struct.unpack_from("<I", data, base + 1220)[0])
put("slot.corrEqDb15", repr(struct.unpack_from("<f", data, base + 1224 + 15 * 4)[0]))
put("slot.corrGainDb", repr(struct.unpack_from("<f", data, base + 2184)[0]))
put("slot.widthAlgo", struct.unpack_from("<i", data, base + 2228)[0])
put("slot.autoSideEqDb7", repr(struct.unpack_from("<f", data, base + 2284 + 7 * 4)[0]))
put("slot.sideEq", struct.unpack_from("<i", data, base + 2316)[0])
put("slot.correctionsPresent", struct.unpack_from("<i", data, base + 2320)[0])

put("helperHeartbeatMs", struct.unpack_from("<q", data, 57272)[0])
put("pluginHeartbeatMs", struct.unpack_from("<q", data, 57288)[0])
put("recordMaxSeconds", struct.unpack_from("<i", data, 57312)[0])
put("pendingRequestMs", struct.unpack_from("<q", data, 57336)[0])
put("lastRecordingPath", data[57348:57860].split(b"\0", 1)[0].decode("utf-8", "replace"))
print("\n".join(out))
