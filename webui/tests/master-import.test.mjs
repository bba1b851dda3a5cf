// The master's import, preview, capture and audio-access functions over the bridge: the
// master plays in the session host with stub separators in its data folder (they hand the
// excerpt back as every stem) and the real audio helper on a PulseAudio null sink of the
// test's own. Files come in through the chooser seam and the chunked upload, takes through
// the helper; each ends as a new library entry.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, eventually, openBridge, callNative, HANG_MS } from "./support/browser.mjs";
import { startPulse } from "./support/pulse.mjs";
import { startSession } from "./support/session.mjs";
import { HOLDABLE_SEPARATOR, helperPid, installTools, stopWithHelper } from "./support/tools.mjs";
import { writeStereoWav } from "./support/wav.mjs";

const helper = process.env.TQ_HELPER;
const decoder = process.env.TQ_DECODER;
const skip = !helper || !decoder ? "TQ_HELPER and TQ_DECODER name the built helper and decoder" : false;


/** A stereo 16-bit 44.1 kHz WAV: a 220 Hz tone with a slow swell, peak `amplitude`. */
function writeSong(file, seconds, amplitude) {
  const rate = 44100;
  const n = Math.round(rate * seconds);
  return writeStereoWav(file, rate, n, (i) =>
    Math.sin((2 * Math.PI * 220 * i) / rate) * (0.5 + 0.5 * Math.sin((2 * Math.PI * i) / n)) * amplitude);
}

let pulse, session, browser, page, dir, home, chosenSong, chosenPeak, dropSong, player;

before(async () => {
  if (skip) return;
  session = await startSession({
    tracks: [{ name: "Bass", freq: 55 }],
    master: true,
    prepare: async (sessionDir) => {
      dir = sessionDir;
      pulse = await startPulse(dir);
      // The master launches the helper it finds in ~/.local/bin, as the README installs it.
      home = installTools(dir, { helper, decoder, separatorScript: HOLDABLE_SEPARATOR });
      chosenSong = path.join(dir, "chosen-song.wav");
      chosenPeak = writeSong(chosenSong, 6, 0.5);
      dropSong = path.join(dir, "drop-song.wav");
      writeSong(dropSong, 12, 0.4);
      return { ...pulse.env, HOME: home };
    },
  });
  player = pulse.play(dropSong); // something for the takes to hear
  browser = await launchBrowser();
  page = await openPage(session.page("master"));
});
after(async () => {
  player?.kill();
  await browser?.close();
  await stopWithHelper(session, pulse, dir);
});

const openPage = (url) => openBridge(browser, url);
const callOn = callNative;
const call = (name, ...args) => callOn(page, name, ...args);
const tq = (...parts) => path.join(dir, "data", "Tonequill", ...parts);
const lockPid = () => helperPid(dir);
const userEntries = async () => (await call("getLibrary")).filter((e) => !e.factory);
const entryNamed = (name) => eventually(async () => (await userEntries()).find((e) => e.name === name), `entry ${name}`);
const master = (command, text = "", argument = 0) => session.command({ cmd: "master", command, text, argument });

/** The chooser seam answers with `file`; the preview decodes it; its peaks come back. */
async function choose(file) {
  await master("chooseFile", file);
  assert.equal(await call("chooseReferenceFile"), true);
  return eventually(async () => {
    const peaks = await call("getPreviewPeaks");
    return peaks.length > 0 && peaks;
  }, "the preview's peaks");
}

/** Asks the helper for a take of `seconds` and waits until the master picked it up. */
async function record(seconds) {
  // A silent take is refused as a reference: play the song afresh for each take.
  player?.kill();
  player = pulse.play(dropSong);
  assert.equal(await call("pingRecordMonitor"), true);
  assert.equal(await call("startCapture", seconds), true);
  assert.equal((await call("getCaptureMeter")).state, 1, "a fresh request reads as recording");
  return eventually(async () => {
    await call("pingRecordMonitor");
    const status = await master("captureStatus");
    return status.path && status;
  }, "the take picked up");
}

test("a chosen file previews, and confirming it makes a library entry", { skip, timeout: 2 * HANG_MS }, async () => {
  const peaks = await choose(chosenSong);
  assert.equal(peaks.length, 600);
  // The peaks are the file's own: the loudest lies at the song's peak (a resampler may
  // overshoot a little), none above it by more.
  assert.ok(Math.abs(Math.max(...peaks) - chosenPeak) < 0.02, `peak ${Math.max(...peaks)} vs ${chosenPeak}`);
  assert.equal(await call("setPreviewSelection", 1e300), true, "a far start clamps, no overflow");
  assert.equal(await call("confirmPreview"), true);
  assert.deepEqual(await call("getPreviewPeaks"), [], "the preview became the import");
  const entry = await entryNamed("chosen-song");
  assert.match(entry.id, /^[0-9]+$/);
  assert.ok(existsSync(chosenSong), "the user's own file stays where it was");
});

test("a file dropped in 1 MiB Base64 chunks imports", { skip, timeout: 2 * HANG_MS }, async () => {
  const text = readFileSync(dropSong).toString("base64");
  assert.equal(await call("dropBegin", "Dropped Song.Final.wav"), true);
  let chunks = 0;
  for (let at = 0; at < text.length; at += 1 << 20, chunks++)
    assert.equal(await call("dropChunk", text.slice(at, at + (1 << 20))), true);
  assert.ok(chunks >= 2);
  assert.equal(await call("dropEnd"), true);
  await eventually(async () => (await call("getPreviewPeaks")).length === 600, "the upload's preview");
  await eventually(async () => await call("confirmPreview"), "the upload's import started");
  await entryNamed("Dropped Song.Final");
  await eventually(() => !existsSync(tq("incoming", "dropped.wav")), "the stored upload's file removed");
});

test("a hostile upload name stays inside incoming", { skip, timeout: 2 * HANG_MS }, async () => {
  const victim = tq("f"); // where "incoming/dropped./../../f" would land
  writeFileSync(victim, "keep me");
  assert.equal(await call("dropBegin", "x./../../f"), true);
  assert.equal(await call("dropChunk", Buffer.from("hostile").toString("base64")), true);
  assert.equal(await call("dropBegin", "next.ogg"), true); // closes the first upload
  assert.equal(readFileSync(tq("incoming", "dropped.wav"), "utf8"), "hostile");
  assert.equal(readFileSync(victim, "utf8"), "keep me");
  assert.equal(await call("dropEnd"), false, "nothing uploaded: no preview");
});

test("a recorded take applies as a new entry", { skip, timeout: 2 * HANG_MS }, async () => {
  const before = (await userEntries()).length;
  const take = await record(5);
  assert.ok(take.path.endsWith("/Tonequill/captures/capture.wav"), take.path);
  assert.match(take.name, /^Captured /);
  assert.equal(await call("applyCapture"), true);
  await eventually(async () => (await userEntries()).length === before + 1, "the take's entry");
  assert.ok((await userEntries()).some((e) => e.name.startsWith("Captured ")));
  assert.equal((await master("captureStatus")).path, "", "the applied take is no longer offered");
});

test("an apply refused while an import runs keeps the take", { skip, timeout: 2 * HANG_MS }, async () => {
  const take = await record(5);
  writeFileSync(tq("separator", "slow"), "");
  await choose(chosenSong);
  assert.equal(await call("confirmPreview"), true);
  assert.equal(await call("applyCapture"), false);
  assert.equal((await master("captureStatus")).path, take.path, "the take is still offered");
  assert.ok(existsSync(take.path));

  const before = (await userEntries()).length;
  rmSync(tq("separator", "slow"));
  await eventually(async () => (await userEntries()).length === before + 1, "the running import's entry");
  await eventually(async () => await call("applyCapture"), "the kept take applied");
  await eventually(async () => (await userEntries()).length === before + 2, "the take's entry");
});

test("reconnect restarts the helper under a new pid", { skip, timeout: 2 * HANG_MS }, async () => {
  await call("pingRecordMonitor");
  // A helper of an earlier test may have quit since (its keep-alive runs on the wall clock),
  // leaving its pid in the lock until the ping's helper takes it: wait for a live one.
  const first = await eventually(() => { const p = lockPid(); return p > 0 && existsSync(`/proc/${p}`) && p; }, "a helper running");
  const result = await call("audioAccess", "reconnect");
  assert.equal(result.error, undefined, result.error);
  assert.equal(result.supported, true);
  assert.equal(result.reconnecting, true);
  const second = lockPid();
  assert.ok(second > 0 && second !== first, `pid ${first} -> ${second}`);
  // Stopped and reaped: the host launched it, so a zombie would still show in /proc.
  assert.ok(!existsSync(`/proc/${first}`), "the old helper is gone");
  await eventually(async () => {
    await call("pingRecordMonitor");
    const status = await call("audioAccess", "status");
    return status.available && status.alive && status.status === 1;
  }, "the new helper capturing");
});

test("two reconnects at once: one restarts, the other is already running", { skip, timeout: 2 * HANG_MS }, async () => {
  // A page whose every answer comes late, so the second call goes out while the first runs.
  await session.command({ cmd: "close", kind: "master" });
  const { url } = await session.command({ cmd: "open", kind: "master", late: true });
  const late = await openPage(url);
  const first = await eventually(() => lockPid(), "a helper running");
  // A helper that does not answer SIGTERM holds the first repair for seconds, until its
  // SIGKILL: the second call comes in while it runs however busy the machine is.
  process.kill(first, "SIGSTOP");
  const answers = await Promise.all([callOn(late, "audioAccess", "reconnect"), callOn(late, "audioAccess", "reconnect")]);
  const busy = answers.filter((a) => a.error === "Audio repair is already running. Please wait.");
  const done = answers.filter((a) => a.reconnecting === true && a.error === undefined);
  assert.equal(busy.length, 1, JSON.stringify(answers));
  assert.equal(done.length, 1, JSON.stringify(answers));
  assert.notEqual(lockPid(), first);
  await late.close();
});
