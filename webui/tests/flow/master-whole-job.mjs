// The user's whole job on the master's page, in Chromium, against the real master playing in
// the session host: receivers on a small multitrack, stub separators in the data folder (they
// hand the excerpt back as every stem) and the real audio helper on a PulseAudio null sink of
// the test's own. Every step is done through the page's own controls and leaves a screenshot.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, eventually, HANG_MS } from "../support/browser.mjs";
import { startSession } from "../support/session.mjs";
import { installTools } from "../support/tools.mjs";
import { writeStereoWav } from "../support/wav.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const shots = process.env.TQ_SCREENSHOTS || "/tmp/tq-screenshots";
const helper = process.env.TQ_HELPER;
const decoder = process.env.TQ_DECODER;
const pulseModule = path.join(here, "..", "support", "pulse.mjs");
const skip = !process.env.TQ_HOST ? "TQ_HOST names the session host"
  : !helper || !decoder ? "TQ_HELPER and TQ_DECODER name the built helper and decoder" : false;
// The import and capture steps need the PulseAudio server of the import tests.
const havePulse = existsSync(pulseModule);

const STUB = `#!/bin/sh
# MODEL INPUT OUTDIR/ THREADS: every stem is the excerpt itself.
echo "[THREAD 0] ( 50.000%) separating"
mkdir -p "$3" || exit 1
for t in target_0_drums target_1_bass target_2_other target_3_vocals; do cp "$2" "$3/$t.wav" || exit 1; done
echo "[THREAD 0] (100.000%) done"
`;

/** A stereo 16-bit 44.1 kHz WAV: a bright chord with a slow swell, so it differs from the mix. */
function writeSong(file, seconds) {
  const rate = 44100;
  const n = Math.round(rate * seconds);
  writeStereoWav(file, rate, n, (i) => {
    const t = i / rate;
    const swell = 0.5 + 0.5 * Math.sin((2 * Math.PI * i) / n);
    return (0.25 * Math.sin(2 * Math.PI * 110 * t) + 0.2 * Math.sin(2 * Math.PI * 1760 * t) + 0.15 * Math.sin(2 * Math.PI * 5200 * t)) * swell;
  });
}

const TRACKS = [
  { name: "Kick", freq: 50, pulse: true },
  { name: "Bass", freq: 55 },
  { name: "Lead Vox", freq: 440, pulse: true },
];

let pulse, session, browser, page, dir, song, player;
let missing = {}; // function name -> true when this master lacks it

function findFile(root, name) {
  for (const e of readdirSync(root, { withFileTypes: true })) {
    const p = path.join(root, e.name);
    if (e.isDirectory()) {
      const f = findFile(p, name);
      if (f) return f;
    } else if (e.name === name) return p;
  }
  return null;
}

async function prepareFolder(sessionDir) {
  if (!havePulse) return {};
  const { startPulse } = await import(pulseModule);
  pulse = await startPulse(sessionDir);
  const home = installTools(sessionDir, { helper, decoder, separatorScript: STUB });
  return { ...pulse.env, HOME: home };
}

before(async () => {
  if (skip) return;
  mkdirSync(shots, { recursive: true });
  session = await startSession({
    tracks: TRACKS,
    master: true,
    firstRun: true,
    prepare: (sessionDir) => {
      song = path.join(sessionDir, "Reference Song.wav");
      writeSong(song, 40);
      return prepareFolder(sessionDir);
    },
  });
  dir = session.dir;
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 930, height: 642 } });
  page.on("pageerror", (e) => console.error("page error:", e.message));
  // The functions the flow needs; a master without them cannot run it.
  const url = session.page("master");
  await page.goto(url + "OFL.txt");
  missing = await page.evaluate(async ([base, hangMs]) => {
    const bridge = await import(base + "juce/index.js");
    await window.__JUCE__.backend.ready;
    const out = {};
    // Each answer has its own shape; a function this master lacks answers otherwise, or never.
    const probes = [
      ["getStatus", [], (a) => Array.isArray(a?.panels)],
      ["getPreviewPeaks", [], (a) => Array.isArray(a)],
      ["getCaptureMeter", [], (a) => typeof a?.db === "number"],
      ["audioAccess", ["status", false], (a) => a && typeof a === "object" && "supported" in a],
    ];
    for (const [name, args, ok] of probes) {
      try {
        const answer = await Promise.race([bridge.getNativeFunction(name)(...args), new Promise((r) => setTimeout(() => r(null), hangMs))]);
        if (!ok(answer)) out[name] = true;
      } catch (_) {
        out[name] = true;
      }
    }
    return out;
  }, [url, HANG_MS]);
});
after(async () => {
  player?.kill();
  try {
    await browser?.close();
    await session?.stop();
  } finally {
    // Always: a server left running keeps the test process alive until its time-out.
    await pulse?.stop();
  }
});

const shot = (name) => page.screenshot({ path: path.join(shots, `flow-session-${name}.png`) });
const text = (sel) => page.locator(sel).first().textContent();
const tq = (...parts) => path.join(dir, "data", "Tonequill", ...parts);

function block() {
  return readFileSync(tq("shared-v14.shm"));
}
function correctionOf(track) {
  const s = session.slot(track);
  const base = 1400 + 2328 * s.index;
  return block().subarray(base + 1224, base + 1224 + 1096).toString("hex");
}
const correctionsActive = () => block().readInt32LE(36);

async function openMaster() {
  await page.goto(session.page("master"));
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains("interface-ready")), "page shown");
  await eventually(() => page.locator(".tq-tile").count().then((n) => n >= 3), "three tiles from the receivers");
}

test("the whole job on the master's page", { skip, timeout: 2 * HANG_MS }, async (t) => {
  if (missing.getStatus) return t.skip("getStatus is not registered in this master: the page shows nothing of it");
  const importSkip = (st) => {
    const lacking = ["getPreviewPeaks", "getCaptureMeter", "audioAccess"].filter((n) => missing[n]);
    if (lacking.length) return st.skip(`${lacking.join(", ")} not registered in this master (the import and capture functions)`), true;
    if (!havePulse || !session.dir || !song || !existsSync(song)) return st.skip("no PulseAudio test server (support/pulse.mjs) or no session preparation: the import and capture functions' test support is missing"), true;
    return false;
  };
  await eventually(() => TRACKS.every((tr) => session.slot(tr.name)), "receivers live");

  await t.test("4. the tour shows on the first window, and only once", async (st) => {
    await openMaster();
    const shown = await eventually(() => page.locator("#tutorial-overlay").count(), "tour").catch(() => 0);
    if (!shown) {
      const answer = await page.evaluate(async () => {
        const bridge = await import("./juce/index.js");
        const a = await bridge.getNativeFunction("beginTutorial")(false);
        if (a === "main") await bridge.getNativeFunction("cancelTutorial")();
        return a;
      });
      if (answer === "unavailable") return st.skip("beginTutorial answers \"unavailable\" for a page without an editor");
      assert.fail(`no tour; beginTutorial answers ${answer}`);
    }
    assert.equal(await text(".tq-tour-title"), "Welcome to Tonequill");
    await shot("1-tour");
    await eventually(() => existsSync(findFile(path.join(dir), "tutorial.json") ?? "/nonexistent"), "seen recorded");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator("#tutorial-overlay").count(), 0);
    // The page's answers to beginTutorial, noted as its link to the plug-in is made: once one
    // is more than "busy" the page has decided, and a tour it shows is mounted two frames on.
    await page.addInitScript(() => {
      let juce;
      window.__tourAnswers = [];
      Object.defineProperty(window, "__JUCE__", {
        configurable: true,
        get: () => juce,
        set: (v) => {
          const call = v?.backend?.call?.bind(v.backend);
          if (call && !v.backend.__noted) {
            v.backend.__noted = true;
            v.backend.call = (name, args) => {
              const answer = call(name, args);
              if (name === "beginTutorial") answer.then((a) => window.__tourAnswers.push(a), () => {});
              return answer;
            };
          }
          juce = v;
        },
      });
    });
    await openMaster();
    await eventually(() => page.evaluate(() => window.__tourAnswers.some((a) => a !== "busy")), "the page asked for the tour");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
    assert.equal(await page.locator("#tutorial-overlay").count(), 0, "not again");
  });

  await t.test("1. Learn my mix ends in Mix learned", async () => {
    assert.equal(await text("#learn-btn"), "Learn my mix");
    await page.click("#learn-btn");
    await eventually(async () => (await text("#learn-btn")) === "Cancel learn", "learning");
    await eventually(async () => (await text("#learn-status")).length > 0, "stage text");
    await shot("2-learning");
    await eventually(() => page.locator("#tq-toast.tq-shown").count(), "Mix learned");
    assert.equal(await text(".tq-toast-title"), "Mix learned");
    assert.equal(await text("#learn-btn"), "Re-learn my mix");
    await shot("3-learned");
  });

  await t.test("2. a chosen file: waveform, Analyse, under Recent, loaded, After changes the corrections", async (st) => {
    if (importSkip(st)) return;
    await session.command({ cmd: "master", command: "chooseFile", text: song, argument: 0 });
    await page.click("#ref-add-btn");
    await page.click("#ref-modal .tq-choose");
    await eventually(() => page.locator("#ref-modal .tq-analyse").isVisible(), "preview ready");
    assert.equal(await text(".tq-preview-name"), "Reference Song.wav");
    assert.equal(await page.locator(".tq-choose-hint").isVisible(), true, "40 s is longer than the selection");
    await eventually(() => page.evaluate(() => {
      const c = document.querySelector(".tq-wave");
      const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 0; i < d.length; i += 4) if (d[i] === 0xe8) lit++;
      return lit > 500;
    }), "waveform drawn");
    await shot("4-preview");
    await page.click("#ref-modal .tq-analyse");
    await page.click("#refs-btn");
    await page.click(".tq-folder[data-id='recent']");
    const entries = page.locator(".tq-row[data-id] .tq-row-name");
    await eventually(async () => (await entries.allTextContents()).includes("Reference Song"), "under Recent");
    await shot("5-recent");
    const before = correctionOf("Bass");
    assert.equal(correctionsActive(), 0, "no match: the mix plays uncorrected");
    await page.locator(".tq-row[data-id]", { hasText: "Reference Song" }).locator(".tq-row-name").click();
    await eventually(async () => (await text("#ref-btn-name")) === "Reference Song", "loaded");
    await page.keyboard.press("Escape");
    await page.click("#compare-seg [data-face='after']");
    await eventually(() => page.locator("#compare-seg [data-face='after'].tq-selected").count(), "After");
    await eventually(() => correctionsActive() === 1, "corrections on");
    await eventually(() => correctionOf("Bass") !== before, "the Bass receiver's correction changed");
    await shot("6-after");
  });

  await t.test("3. recorded computer audio becomes a reference", async (st) => {
    if (importSkip(st)) return;
    player = pulse.play(song); // what the computer plays
    const count = await page.locator(".tq-row[data-id]").count();
    await page.click("#ref-add-btn");
    await page.click("#ref-modal .tq-record-link");
    await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box");
    await page.click(".tq-rec-btn");
    await eventually(async () => /^[1-9]\d*s \/ 30s$/.test(await text(".tq-rec-seconds")), "recording");
    // A take of six seconds or more.
    await eventually(async () => Number(/^(\d+)s/.exec(await text(".tq-rec-seconds"))?.[1]) >= 6, "six seconds recorded");
    await shot("7-recording");
    await page.click(".tq-rec-btn");
    await eventually(() => page.locator(".tq-rec-analyse").isVisible(), "take offered");
    const take = await text(".tq-rec-seconds");
    assert.ok(take.length > 0, "the take is named");
    await page.click(".tq-rec-analyse");
    await page.click("#refs-btn");
    await page.click(".tq-folder[data-id='recent']");
    await eventually(async () => (await page.locator(".tq-row[data-id]").count()) > count, "the take under Recent");
    await shot("8-take-imported");
    await page.keyboard.press("Escape");
  });

  await t.test("5. the defaults editor saves, and a new master starts from them", async () => {
    await page.click("#settings-pick");
    await eventually(() => page.locator(".tq-def-section").count().then((n) => n === 8), "defaults table");
    const bar = await page.locator(".tq-def-section[data-section='master'] [data-bar='0'] .tq-def-bar").boundingBox();
    await page.mouse.click(bar.x + bar.width * 0.25, bar.y + bar.height / 2);
    assert.equal(await text(".tq-def-section[data-section='master'] [data-bar='0'] .tq-def-value"), "25%");
    await shot("9-defaults");
    const file = await eventually(() => {
      const f = findFile(dir, "defaults.json");
      return f && JSON.parse(readFileSync(f, "utf8")).global?.match < 0.3 && f;
    }, "defaults.json written");
    // A new master in a new session with this user's settings folder.
    const relative = path.relative(dir, file);
    const second = await startSession({
      tracks: [{ name: "Bass", freq: 55 }],
      master: true,
      prepare: (d) => {
        mkdirSync(path.dirname(path.join(d, relative)), { recursive: true });
        copyFileSync(file, path.join(d, relative));
      },
    });
    try {
      const match = await second.command({ cmd: "get", channel: "mix", key: "amountGlobal" });
      assert.ok(Math.abs(Number(match.value) - 0.25) < 0.01, `the new master's Match is ${JSON.stringify(match)}`);
      const p2 = await browser.newPage({ viewport: { width: 930, height: 642 } });
      await p2.goto(second.page("master"));
      await eventually(async () => (await p2.locator("#global-knobs [data-param='amountGlobal'] .tq-knob-readout").textContent()) === "25%", "25 % on the new page");
      await p2.close();
    } finally {
      await second.stop();
    }
  });
});
