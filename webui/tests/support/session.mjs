// Starts the session host in its page-test mode with real plug-in binaries on a small
// multitrack, and talks to it: page addresses, host automation, closing pages.
//
//   const s = await startSession({ tracks: [{ name: "Bass", freq: 55 }, { name: "Pad", format: "lv2" }], master: true });
//   s.pages -> [{ kind, track, url }];  await s.command({ cmd: "get", channel: "mix", key: "amountEq" })
//   s.slot("Bass") -> the receiver's slot record read from the shared block;  await s.stop()
//   await s.take(3, "/tmp/x.wav") -> the mix bus's next 3 s as a WAV file

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { writeStereoWav } from "./wav.mjs";

const RATE = 48000;

/** The bundle folder of a plug-in binary (…/X.vst3/Contents/x86_64-linux/X.so -> …/X.vst3). */
export function bundleOf(file) {
  const parts = file.split(path.sep);
  const i = parts.findIndex((p) => p.endsWith(".vst3") || p.endsWith(".lv2"));
  return i >= 0 ? parts.slice(0, i + 1).join(path.sep) : file;
}

export const binaries = {
  host: process.env.TQ_HOST,
  receiver: process.env.TQ_RECEIVER && bundleOf(process.env.TQ_RECEIVER),
  receiverLv2: process.env.TQ_RECEIVER_LV2 && bundleOf(process.env.TQ_RECEIVER_LV2),
  master: process.env.TQ_MASTER && bundleOf(process.env.TQ_MASTER),
};

/** A stereo 16-bit WAV of a sine (silence for freq 0), `seconds` long; with `pulse` its
    level drops by 30 dB every other quarter second, so a meter has something to follow. */
function writeWav(file, freq, seconds = 2, amplitude = 0.3, pulse = false) {
  writeStereoWav(file, RATE, Math.round(RATE * seconds), (i) => {
    const gain = pulse && Math.floor((4 * i) / RATE) % 2 === 1 ? 0.03 : 1;
    return freq > 0 ? Math.sin((2 * Math.PI * freq * i) / RATE) * amplitude * gain : 0;
  });
}

/** `prepare(dir)` runs before the host starts (its data folder is dir/data) and may return
    more environment variables for the host; `env` adds some directly. The user has seen the
    first-run tour, whose card makes the rest of the page inert, unless `firstRun` is set. */
export async function startSession({ tracks = [], master = false, format = "vst3", env: extraEnv = {}, prepare, firstRun = false } = {}) {
  if (!binaries.host || !binaries.receiver) throw new Error("TQ_HOST and TQ_RECEIVER must name the built binaries");
  const dir = mkdtempSync(path.join(tmpdir(), "tq-pages-"));
  const session = {
    sampleRate: RATE,
    blockSize: 512,
    realtime: true,
    tracks: tracks.map((t, i) => {
      const file = path.join(dir, `track${i}.wav`);
      writeWav(file, t.freq ?? 220, 2, t.amplitude ?? 0.3, t.pulse ?? false);
      // An LV2 host passes no track name: such a receiver's track is unnamed.
      const receiver = t.format === "lv2" ? binaries.receiverLv2 : binaries.receiver;
      return { name: t.name, file, plugins: t.receiver === false ? [] : [{ path: receiver }] };
    }),
    mix: { plugins: master ? [{ path: binaries.master }] : [] },
  };
  const sessionFile = path.join(dir, "session.json");
  writeFileSync(sessionFile, JSON.stringify(session));

  if (!firstRun) {
    mkdirSync(path.join(dir, "config", "Tonequill"), { recursive: true });
    writeFileSync(path.join(dir, "config", "Tonequill", "tutorial.json"), '{"firstRunSeen": true}\r\n');
  }
  const env = { ...process.env, XDG_DATA_HOME: path.join(dir, "data"), XDG_CONFIG_HOME: path.join(dir, "config"), ...extraEnv };
  if (prepare) Object.assign(env, (await prepare(dir)) ?? {});
  delete env.DISPLAY; // the host shows no window
  const child = spawn(binaries.host, [sessionFile, "--serve"], { env, stdio: ["pipe", "pipe", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (d) => (stderr += d));
  const lines = readline.createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  lines.on("line", (line) => {
    if (!line.startsWith("{")) return; // plug-ins may print their own lines
    const value = JSON.parse(line);
    const next = waiting.shift();
    if (next) next.resolve(value);
    else early.push(value);
  });
  const exited = new Promise((resolve) => child.on("exit", (code) => resolve(code)));
  const nextLine = (ms = 30000) =>
    new Promise((resolve, reject) => {
      if (early.length > 0) return resolve(early.shift());
      const timer = setTimeout(() => reject(new Error(`the session host did not answer: ${stderr}`)), ms);
      waiting.push({ resolve: (v) => { clearTimeout(timer); resolve(v); } });
      exited.then((code) => reject(new Error(`the session host ended (${code}): ${stderr}`)));
    });

  const ready = await nextLine(60000);
  if (!ready.ready) throw new Error(`the session host did not start: ${JSON.stringify(ready)} ${stderr}`);

  let queue = Promise.resolve();
  const command = (value) => {
    // One command at a time: answers come back in order.
    const run = queue.then(() => {
      child.stdin.write(JSON.stringify(value) + "\n");
      return nextLine();
    });
    queue = run.catch(() => {});
    return run;
  };

  const pages = (await command({ cmd: "pages" })).pages;
  const blockFile = path.join(dir, "data", "Tonequill", "shared-v14.shm");

  return {
    dir,
    pages,
    command,
    page(kind, track) {
      const p = pages.find((x) => x.kind === kind && (kind === "master" || x.track === track));
      if (!p) throw new Error(`no ${kind} page for ${track}`);
      return p.url;
    },
    /** The live slot whose track name is `track`: {index, assignedStem, resolvedStem, meterDb,
        appliedGainDb (the trim the receiver applies now, 0 while it does not correct)} and the
        correction published for it (corrEqDb, corrFineDb, hpHz, lpHz, trimDb, eqAmount). */
    slot(track) {
      const block = readFileSync(blockFile);
      for (let i = 0; i < 24; i++) {
        const base = 1400 + 2328 * i;
        if (block.readInt32LE(base) === 0) continue;
        const name = block.subarray(base + 32, base + 96).toString("utf8").replace(/\0.*$/s, "");
        if (name !== track) continue;
        return {
          index: i,
          resolvedStem: block.readInt32LE(base + 20),
          assignedStem: block.readInt32LE(base + 1212),
          meterDb: block.readFloatLE(base + 100),
          appliedGainDb: block.readFloatLE(base + 116),
          // What the master published for this slot's group.
          correctionSeq: block.readUInt32LE(base + 1220),
          corrEqDb: Array.from({ length: 16 }, (_, b) => block.readFloatLE(base + 1224 + 4 * b)),
          corrFineDb: Array.from({ length: 224 }, (_, b) => block.readFloatLE(base + 1288 + 4 * b)),
          hpHz: block.readFloatLE(base + 2220),
          lpHz: block.readFloatLE(base + 2224),
          trimDb: block.readFloatLE(base + 2232),
          eqAmount: block.readFloatLE(base + 2236),
        };
      }
      return null;
    },
    /** Records the mix bus's next `seconds` into `file` (a WAV) and resolves once written. */
    async take(seconds, file) {
      const started = await command({ cmd: "take", seconds });
      if (!started.started) throw new Error(`no take: ${JSON.stringify(started)}`);
      const end = Date.now() + seconds * 1000 + 10000;
      while (Date.now() < end) {
        await new Promise((r) => setTimeout(r, 200));
        const answer = await command({ cmd: "writeTake", file });
        if (answer.error) throw new Error(answer.error);
        if (answer.written) return file;
      }
      throw new Error("the take never completed");
    },
    /** Ends the host, runs `beforeRemove` (when given) and removes the session's folder. */
    async stop(beforeRemove) {
      try {
        child.stdin.write(JSON.stringify({ cmd: "quit" }) + "\n");
        child.stdin.end();
      } catch {}
      const timer = setTimeout(() => child.kill("SIGKILL"), 10000);
      const code = await exited;
      clearTimeout(timer);
      await beforeRemove?.();
      // A helper the master started may still be writing into the data folder for a while
      // on a loaded machine (each retry waits 100 ms longer: about 80 s at most).
      rmSync(dir, { recursive: true, force: true, maxRetries: 40, retryDelay: 100 });
      return code;
    },
  };
}
