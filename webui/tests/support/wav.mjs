// The test material's audio files: stereo 16-bit PCM WAV, both channels alike.

import { writeFileSync } from "node:fs";

/** Writes `n` frames at `rate`; `sampleAt(i)` gives frame i in -1..1. Returns the peak
    written, as a fraction of full scale. */
export function writeStereoWav(file, rate, n, sampleAt) {
  const data = Buffer.alloc(n * 4);
  let peak = 0;
  for (let i = 0; i < n; i++) {
    const v = Math.max(-32768, Math.min(32767, Math.round(sampleAt(i) * 32767)));
    peak = Math.max(peak, Math.abs(v) / 32768);
    data.writeInt16LE(v, i * 4);
    data.writeInt16LE(v, i * 4 + 2);
  }
  const header = Buffer.alloc(44);
  header.write("RIFF", 0);
  header.writeUInt32LE(36 + data.length, 4);
  header.write("WAVEfmt ", 8);
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20); // PCM
  header.writeUInt16LE(2, 22);
  header.writeUInt32LE(rate, 24);
  header.writeUInt32LE(rate * 4, 28);
  header.writeUInt16LE(4, 32);
  header.writeUInt16LE(16, 34);
  header.write("data", 36);
  header.writeUInt32LE(data.length, 40);
  writeFileSync(file, Buffer.concat([header, data]));
  return peak;
}
