// What the master's page tells a user when something cannot go on, in Chromium against the
// real master in the session host: a preview that cannot start, an import refused after a
// cancelled one, and a take that failed. Stub separators and the
// built decoder in the data folder, the real audio helper on a PulseAudio server of its own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, eventually, HANG_MS } from "./support/browser.mjs";
import { startPulse } from "./support/pulse.mjs";
import { startSession } from "./support/session.mjs";
import { HOLDABLE_SEPARATOR, helperPid, installTools, stopWithHelper } from "./support/tools.mjs";
import { writeStereoWav } from "./support/wav.mjs";
import * as L from "../master-flow-logic.js";

const helper = process.env.TQ_HELPER;
const decoder = process.env.TQ_DECODER;
const skip = !helper || !decoder ? "TQ_HELPER and TQ_DECODER name the built helper and decoder" : false;


let pulse, session, browser, dir, song, player;

function writeSong(file, seconds) {
  const rate = 44100;
  return writeStereoWav(file, rate, Math.round(rate * seconds), (i) => 0.4 * Math.sin((2 * Math.PI * 220 * i) / rate));
}

before(async () => {
  if (skip) return;
  session = await startSession({
    tracks: [{ name: "Bass", freq: 55 }],
    master: true,
    prepare: async (sessionDir) => {
      dir = sessionDir;
      pulse = await startPulse(dir);
      const home = installTools(dir, { helper, decoder, separatorScript: HOLDABLE_SEPARATOR });
      song = path.join(dir, "song.wav");
      writeSong(song, 6);
      return { ...pulse.env, HOME: home };
    },
  });
  browser = await launchBrowser();
});
after(async () => {
  player?.kill();
  await browser?.close();
  await stopWithHelper(session, pulse, dir);
});

const tq = (...parts) => path.join(dir, "data", "Tonequill", ...parts);
const lockPid = () => helperPid(dir);

/** The master's own page, as its window shows it. */
async function openMaster() {
  const page = await browser.newPage({ viewport: { width: 930, height: 642 } });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  await page.goto(session.page("master"));
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains("interface-ready")), "page shown");
  return page;
}
const text = (page, sel) => page.locator(sel).first().textContent();
/** A native function called through `page`'s own link (the plug-in keeps a few pages' links). */
const callIn = (page, name, ...args) => page.evaluate(([n, a]) => window.__JUCE__.backend.call(n, a), [name, args]);

/** Chooses `file` in the add box as a user does: the chooser seam answers with it. */
async function choose(page, file) {
  await session.command({ cmd: "master", command: "chooseFile", text: file, argument: 0 });
  if (!(await page.locator("#ref-modal.tq-panel-open").count())) await page.click("#ref-add-btn");
  await eventually(() => page.locator("#ref-modal.tq-panel-open").count(), "the add box open");
  await page.click("#ref-modal .tq-choose");
}

test("a preview that cannot start says why in the add box, in the import's words", { skip, timeout: 2 * HANG_MS }, async () => {
  const page = await openMaster();
  const m4a = path.join(dir, "song.m4a");
  writeFileSync(m4a, "not decoded here");
  const short = path.join(dir, "short.wav");
  writeSong(short, 1.5);
  const installed = tq("separator", "tonequill-decode");
  const rows = [
    { what: "an M4A with no decoder installed", file: m4a, withoutDecoder: true, says: "Audio decoder not installed" },
    { what: "a file of a second and a half", file: short, says: "That file is too short to analyse" },
  ];
  for (const row of rows) {
    if (row.withoutDecoder) renameSync(installed, installed + ".aside");
    try {
      await choose(page, row.file);
      await eventually(async () => (await text(page, "#ref-modal .tq-add-error")) === row.says, `${row.what}: the reason shown`);
    } finally {
      if (row.withoutDecoder) renameSync(installed + ".aside", installed);
    }
    assert.equal(await page.locator("#ref-modal .tq-add-error").isVisible(), true, row.what);
    assert.equal(await page.locator("#ref-modal .tq-choose").isVisible(), true, `${row.what}: another file can be chosen`);
    assert.equal(await page.locator("#ref-modal .tq-analyse").isVisible(), false, row.what);
  }
  // Closing the box forgets the reason.
  await page.keyboard.press("Escape");
  await eventually(async () => (await callIn(page, "getStatus")).preview.error === "", "the reason forgotten");
  await page.close();
});

test("an import refused after a cancelled one says its own reason", { skip, timeout: 2 * HANG_MS }, async () => {
  const page = await openMaster();
  writeFileSync(tq("separator", "slow"), "");
  try {
    await choose(page, song);
    await eventually(() => page.locator("#ref-modal .tq-analyse").isVisible(), "the preview ready");
    await page.click("#ref-modal .tq-analyse");
    await eventually(async () => (await callIn(page, "getStatus")).jobName === "song", "the import running");
    assert.equal((await callIn(page, "getStatus")).error, "", "an import starts clean");
    assert.equal(await callIn(page, "cancelImport"), true);
    await eventually(async () => (await callIn(page, "getStatus")).error === "Cancelled", "the import cancelled");
  } finally {
    rmSync(tq("separator", "slow"), { force: true });
  }
  // The add button opens the add box again once the page has seen the import end.
  await eventually(async () => !(await page.locator("#ref-add-btn.tq-importing").count()), "the page sees no import");
  // The next import's file goes before Analyse is pressed.
  const gone = path.join(dir, "gone.wav");
  copyFileSync(song, gone);
  await choose(page, gone);
  await eventually(() => page.locator("#ref-modal .tq-analyse").isVisible(), "the second preview ready");
  rmSync(gone);
  await page.click("#ref-modal .tq-analyse");
  const why = "Couldn't read that audio file";
  await eventually(async () => (await page.locator("#refs-btn").getAttribute("title")) === why, "the reason on the match button");
  assert.equal(await text(page, "#ref-btn-name"), "Analysis failed");
  assert.equal(await text(page, "#tq-notice .tq-card-text"), "The reference could not be analysed. " + why);
  await page.close();
});

test("a failed take says so, and keeps saying so once the helper is back", { skip, timeout: 2 * HANG_MS }, async () => {
  const page = await openMaster();
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box");
  await eventually(() => lockPid() > 0, "the helper running");
  // Something for the take to hear, longer than the test waits.
  const playing = path.join(dir, "playing.wav");
  writeSong(playing, 60);
  player = pulse.play(playing);
  await page.click(".tq-rec-btn");
  await eventually(async () => /^[1-9]\d*s \/ 30s$/.test(await text(page, ".tq-rec-seconds")), "recording shown");
  // The helper dies mid-take: the take is lost, and the master says it failed.
  const dead = lockPid();
  process.kill(dead, "SIGKILL");
  const texts = [false, true].flatMap((alive) => [0, 1, 2, 3, 4, 5].map((status) => L.takeFailedText({ helper: { alive, status } })));
  let seen = "";
  await eventually(async () => texts.includes((seen = await text(page, ".tq-rec-seconds"))), "the failure said")
    .catch((e) => assert.fail(`${e.message}; it read "${seen}"`));
  // The master starts the helper again, which reads as idle: the box still says what happened.
  await eventually(async () => {
    const h = (await callIn(page, "getStatus")).helper;
    return h.alive && h.recordState === 0 && lockPid() !== dead;
  }, "the helper back");
  assert.ok(texts.includes(await text(page, ".tq-rec-seconds")), await text(page, ".tq-rec-seconds"));
  assert.equal(await text(page, ".tq-rec-btn"), "Record");
  // A box opened afresh shows nothing of it.
  await page.keyboard.press("Escape");
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box again");
  assert.equal(await text(page, ".tq-rec-seconds"), "");
  await page.close();
});
