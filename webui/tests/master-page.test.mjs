// The master page in headless Chromium, against a stand-in plug-in injected as the page's
// bridge backend: it answers getStatus/getMeters from a scripted status and records every call.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, eventually, servePageFiles } from "./support/browser.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const shots = process.env.TQ_SCREENSHOTS || "/tmp/tq-screenshots";
let closeServer, base, browser;

before(async () => {
  await mkdir(shots, { recursive: true });
  ({ base, close: closeServer } = await servePageFiles(root));
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  closeServer?.();
});

// Runs in the page before its modules: a plug-in with receivers on Vocals, Kick and Drum bus.
function fakePlugin() {
  const panel = (g, names, slots, learned) => ({
    memberCount: names.length, hasReceiver: names.length > 0, memberNames: names, memberSlots: slots, learnedValid: learned,
    amounts: [0, 0, 0, 0, 0, 0], trimDb: 0, hpHz: 0, lpHz: 0, eqFromHz: 0, eqToHz: 0,
    corrEqDb: Array.from({ length: 16 }, (_, i) => 4 * Math.sin(i / 3)), corrGainDb: -2, corrDynamicsDb: 1.5, corrSpreadDb: 0.3,
    corrSideDb: [0, 1, 0], corrSynthDb: [-100, -100, -100], autoSideDb: [0, 1.5, 0], autoSynthDb: [-100, -100, -100],
    learnedWidth: [-20, -8, -6], hitLufs: -20, soloLufs: -22, learnedCrestDb: 12, learnedSpreadDb: 5,
    busLtas: Array.from({ length: 28 }, (_, i) => -30 - i * 0.8), eqScalePeakDb: 6, widthAlgo: -1,
  });
  const status = {
    settingsVersion: 1, widthAlgo: 3, sideEq: true, profileValid: true, phase: 0, tunedGroups: 0, currentMatchId: "m1",
    knobDefaults: { amountGlobal: 1, amountEq: 0.8 },
    learn: { state: 4, learned: true, mixLufs: -14, activeStem: -1, waitingStem: -1 },
    comparison: { before: false, levelMatch: true },
    audition: { stem: -1, mode: 0, mixAvailable: true },
    mixProfile: { valid: true, lufs: -12 },
    stems: Array.from({ length: 7 }, () => ({ valid: true, ltas: Array.from({ length: 28 }, (_, i) => -28 - i), width: [-18, -6, -5], lufs: -20, hit: -18, crest: 14, spread: 4 })),
    panels: Array.from({ length: 7 }, () => panel(0, [], [], false)),
  };
  status.panels[5] = panel(5, ["Lead vox", "  "], [3, 4], true);
  status.panels[5].amounts[3] = 1;
  status.panels[0] = panel(0, ["Kick in"], [1], true);
  status.panels[6] = panel(6, ["Drums"], [2], false);
  const sliders = new Map(["amountGlobal", "amountBalance", "amountEq", "eqSmoothing", "amountWidth"].map((n) => [n, { value: n === "eqSmoothing" ? 0.5 : 1 }]));
  const calls = [];
  const listeners = new Map();
  let t = 0;
  window.__fake = { status, calls, sliders };
  window.__JUCE__ = {
    initialisationData: {},
    backend: {
      ready: Promise.resolve(),
      addEventListener(type, fn) { (listeners.get(type) ?? listeners.set(type, []).get(type)).push(fn); },
      sliderState: (name) => sliders.get(name),
      sendSliderEvent(name, kind, value) {
        calls.push({ name: "slider:" + kind, args: [name, value] });
        if (kind === "value") sliders.get(name).value = value;
      },
      async call(name, args) {
        if (name !== "getStatus" && name !== "getMeters" && name !== "getEqCurves") calls.push({ name, args, t: performance.now() });
        switch (name) {
          case "getStatus": {
            // Read when asked; a busy plug-in (window.__statusDelay ms) answers later.
            window.__polls = (window.__polls || 0) + 1;
            const copy = JSON.parse(JSON.stringify(status));
            if (window.__statusDelay) await new Promise((r) => setTimeout(r, window.__statusDelay));
            window.__answered = (window.__answered || 0) + 1;
            return copy;
          }
          case "getMeters": t += 1; return [{ slotIndex: 1, meterDb: -6 - 6 * Math.sin(t / 5) }, { slotIndex: 2, meterDb: -12 }, { slotIndex: 3, meterDb: -18 }];
          case "getUiState": return "";
          case "checkForUpdate": return { available: false };
          case "getEqCurves": return [];
          // The setters land in the status, as the plug-in's do.
          case "setStemEqRange": Object.assign(status.panels[args[0]], { eqFromHz: args[1], eqToHz: args[2] }); return null;
          case "setStemFilter": Object.assign(status.panels[args[0]], { hpHz: args[1], lpHz: args[2] }); return null;
          case "setStemTrim": status.panels[args[0]].trimDb = args[1]; return null;
          case "setAudition": Object.assign(status.audition, { stem: args[0], mode: args[1] }); return null;
          default: return null;
        }
      },
    },
  };
  // With window.__push the backend watches as the plug-in's bridge does: a watched function is
  // taken at its period (counted in __polls), and an answer that changed reaches the page
  // __statusDelay ms later, in the order taken, with the number of the call answered last.
  if (!window.__push) return;
  const backend = window.__JUCE__.backend;
  const answer = backend.call;
  let seq = 0, answered = 0, delivered = Promise.resolve();
  backend.settledSeq = 0;
  backend.call = async (name, args) => {
    if (name === "getStatus" || name === "getMeters") window.__pulled = (window.__pulled || 0) + 1;
    const mine = ++seq;
    const result = await answer(name, args);
    answered = Math.max(answered, mine);
    backend.settledSeq = mine;
    return result;
  };
  const watches = new Map();
  const take = (name, force) => {
    const w = watches.get(name);
    const after = answered;
    const result = answer(name, []);
    delivered = delivered.then(() => result).then((r) => {
      const text = JSON.stringify(r);
      if (!force && text === w.last) return;
      w.last = text;
      w.listener(JSON.parse(text), after);
    });
  };
  backend.watch = (name, everyMs, listener) => {
    watches.set(name, { listener, last: undefined });
    setInterval(() => take(name, false), everyMs);
    take(name, false);
  };
  backend.refresh = (name) => take(name, true);
}

// With `clock`, the page's timers run on a clock the test can push forward: time still flows,
// and `quiet(page)` runs out the undo step's quiet window at once however busy the machine is.
// With `push`, the page watches its status and meters instead of polling them.
async function openPage(size = { width: 620, height: 428 }, { clock = false, push = false } = {}) {
  const page = await browser.newPage({ viewport: size });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (clock) await page.clock.install();
  if (push) await page.addInitScript(() => (window.__push = true));
  await page.addInitScript(fakePlugin);
  await page.goto(base + "index.html");
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains("interface-ready")), "reveal");
  return { page, errors };
}

// Closes the undo step in progress: more than its 400 ms quiet window passes on the page's clock.
const quiet = (page) => page.clock.runFor(450);
// The group view has glided open: its animations are over (they are dropped once done).
const viewSettled = (page) =>
  eventually(() => page.evaluate(() => document.getElementById("group-detail").getAnimations({ subtree: true }).length === 0), "view settled");

// Polled, and watched (what the plug-in's own bridge does): the page must show the same.
for (const push of [false, true])
test(`tiles in order with live meters, placeholder texts, reveal and reload poll${push ? ", watched" : ""}`, async () => {
  const { page, errors } = await openPage({ width: 930, height: 642 }, { push });
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "three tiles");
  assert.deepEqual(await page.locator(".tq-tile-name").allTextContents(), ["Drum bus", "Kick", "Vocals"]);
  assert.equal(await page.locator(".tq-tile[data-group='5'] .tq-count-n").textContent(), "2 receivers");
  assert.equal(await page.locator(".tq-tile[data-group='6'] .tq-tile-badge").textContent(), "Learn again");
  const meter = () => page.evaluate(() => parseFloat(document.querySelector(".tq-tile[data-group='0'] .tq-level-bar").style.width) / 100 || 0);
  const a = await eventually(meter, "kick meter up");
  await eventually(async () => (await meter()) !== a, "the meter keeps moving");
  // It moves in whole device pixels of its strip, and in more than a few of them.
  const widths = await page.evaluate(async () => {
    const bar = document.querySelector(".tq-tile[data-group='0'] .tq-level-bar");
    const strip = bar.parentElement.offsetWidth * parseFloat(document.getElementById("stage").style.zoom) * devicePixelRatio;
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await new Promise((r) => requestAnimationFrame(r));
      seen.add((parseFloat(bar.style.width) / 100) * strip);
    }
    return [...seen];
  });
  assert.ok(widths.length >= 3, `the bar took ${widths.length} widths`);
  for (const px of widths) assert.ok(Math.abs(px - Math.round(px)) < 1e-3, `${px} px is not a whole pixel`);
  // The stage is scaled as a whole: 930 x 642 is 1.5 x the design size.
  assert.equal(await page.evaluate(() => document.getElementById("stage").style.zoom), "1.5");
  await page.screenshot({ path: path.join(shots, "master-tiles.png") });
  // Track list from the count badge.
  await page.click(".tq-tile[data-group='5'] .tq-count");
  assert.deepEqual(await page.locator(".tq-tile[data-group='5'] .tq-track").allTextContents(), ["Lead vox", "Unnamed track"]);
  await page.keyboard.press("Escape");
  // The reload poll gives up after three failed fetches. Counted by the document itself, so a
  // late request of the page before the reload cannot count; "stopped" is judged on the page's
  // own clock: four more status polls (1.6 s) are more than three reload periods.
  await page.addInitScript(() => {
    window.__reloads = 0;
    const fetchOriginal = window.fetch;
    window.fetch = (url, ...rest) => {
      if (String(url).endsWith("/__reload__")) window.__reloads++;
      return fetchOriginal(url, ...rest);
    };
  });
  await page.reload();
  const reloads = () => page.evaluate(() => window.__reloads);
  await eventually(async () => (await reloads()) >= 3, "three reload requests");
  const polls = await page.evaluate(() => window.__polls);
  await eventually(() => page.evaluate((n) => window.__polls >= n, polls + 4), "four more polls");
  assert.equal(await reloads(), 3);
  if (push) assert.equal(await page.evaluate(() => window.__pulled ?? 0), 0, "watched, never polled");
  assert.deepEqual(errors, []);
  await page.close();
});

test("no receivers: only the placeholder", async () => {
  const page = await browser.newPage({ viewport: { width: 620, height: 428 } });
  await page.addInitScript(fakePlugin);
  await page.addInitScript(() => { for (const p of window.__fake.status.panels) { p.memberCount = 0; p.hasReceiver = false; } });
  await page.goto(base + "index.html");
  await eventually(() => page.locator(".tq-placeholder").count().then((n) => n === 1), "placeholder");
  assert.equal(await page.locator(".tq-tile").count(), 1);
  assert.equal(await page.locator(".tq-placeholder-note").textContent(), "Receivers show here when they run as the same user with the same data folder");
  await page.screenshot({ path: path.join(shots, "master-empty.png") });
  await page.close();
});

test("global EQ knob: drag, wheel, double-click, undo and redo", async () => {
  const { page } = await openPage(undefined, { clock: true });
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "tiles");
  const knob = page.locator("#global-knobs [data-param='amountEq'] .tq-knob-svg");
  const box = await knob.boundingBox();
  const value = () => page.evaluate(() => window.__fake.sliders.get("amountEq").value);
  // Drag down 75 design px: half the dial.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 40);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2 + 75);
  await page.mouse.up();
  assert.ok(Math.abs((await value()) - 0.5) < 1e-9, "150 px per dial");
  const kinds = await page.evaluate(() => window.__fake.calls.filter((c) => c.args[0] === "amountEq").map((c) => c.name));
  assert.equal(kinds[0], "slider:dragStart");
  assert.equal(kinds.at(-1), "slider:dragEnd");
  assert.equal(await page.locator("#global-knobs [data-param='amountEq'] .tq-knob-readout").textContent(), "50%");
  await page.screenshot({ path: path.join(shots, "master-knob-turned.png") });
  await quiet(page);
  // Wheel up one tick.
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, -100);
  await eventually(async () => Math.abs((await value()) - 0.51) < 1e-9, "wheel step");
  await quiet(page);
  // Double-click restores the knob default from the status.
  await page.mouse.dblclick(box.x + box.width / 2, box.y + box.height / 2);
  assert.ok(Math.abs((await value()) - 0.8) < 1e-9);
  await quiet(page);
  // Undo walks back through the three steps; redo forward.
  const undo = () => page.click("#undo-btn");
  await undo();
  assert.ok(Math.abs((await value()) - 0.51) < 1e-9);
  await undo();
  assert.ok(Math.abs((await value()) - 0.5) < 1e-9);
  await page.keyboard.press("Control+Shift+Z");
  assert.ok(Math.abs((await value()) - 0.51) < 1e-9);
  await page.keyboard.press("Control+z");
  await page.keyboard.press("Control+z");
  assert.ok(Math.abs((await value()) - 1) < 1e-9);
  assert.equal(await page.locator("#undo-btn").isDisabled(), true);
  await page.close();
});

test("group view opens from a tile and closes; group knob sends its offset", async () => {
  const { page, errors } = await openPage({ width: 620, height: 428 });
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "tiles");
  await page.click(".tq-tile[data-group='5'] .tq-tile-name");
  await eventually(() => page.locator("#group-detail.tq-open").count(), "view open");
  assert.equal(await page.locator(".tq-gv-title").textContent(), "Vocals");
  assert.match(await page.locator(".tq-gv-names").textContent(), /Lead vox, Untitled track/);
  assert.equal(await page.locator("[data-row='level'] .tq-gv-row-line").textContent(), "2.0 dB quieter");
  assert.equal(await page.locator("[data-row='dynamics'] .tq-gv-row-line").textContent(), "Peaks tamed 1.5 dB");
  const saved = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "setUiState").map((c) => JSON.parse(c.args[0])));
  assert.deepEqual(saved.at(-1), { openGroup: 5, presetFolder: "", resumeSettings: false });
  await viewSettled(page);
  await page.screenshot({ path: path.join(shots, "master-group-view.png") });
  // Double-click the EQ row knob: resets the offset (0) from a dragged value.
  const k = await page.locator("[data-row='eq'] .tq-knob-svg").last().boundingBox();
  await page.mouse.move(k.x + k.width / 2, k.y + k.height / 2);
  await page.mouse.down();
  await page.mouse.move(k.x + k.width / 2, k.y + k.height / 2 + 30);
  await page.mouse.up();
  const sent = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "setStemAmount").at(-1).args);
  assert.equal(sent[0], 5);
  assert.equal(sent[1], 0);
  assert.ok(Math.abs(sent[2] + 0.2) < 1e-9, "30 px down is -20 %");
  for (const row of ["level", "width", "dynamics"]) {
    await page.click(`[data-row='${row}'] .tq-gv-row-name`);
    await page.screenshot({ path: path.join(shots, `master-group-${row}.png`) });
  }
  // Solo plays this group on the sliding face; closing the view stops it.
  await page.click(".tq-gv-audition [data-mode='1']");
  await eventually(() => page.locator(".tq-gv-audition .tq-seg-face.tq-shown").count(), "solo face");
  const audition = () => page.evaluate(() => window.__fake.calls.filter((c) => c.name === "setAudition").map((c) => c.args));
  assert.deepEqual(await audition(), [[5, 1]]);
  await page.keyboard.press("Escape");
  assert.deepEqual((await audition()).at(-1), [-1, 0]);
  await eventually(() => page.locator("#group-detail.tq-open").count().then((n) => n === 0), "view closed");
  const last = await page.evaluate(() => window.__fake.calls.filter((c) => c.name === "setUiState").map((c) => JSON.parse(c.args[0])).at(-1));
  assert.equal(last.openGroup, null);
  assert.deepEqual(errors, []);
  await page.close();
});

test("EQ graph handles: range ends and cuts, 60 ms pushes, labels, edges, double-click, undo", async () => {
  const { page, errors } = await openPage(undefined, { clock: true });
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "tiles");
  await page.click(".tq-tile[data-group='5'] .tq-tile-name");
  await eventually(() => page.locator("#group-detail.tq-open").count(), "view open");
  await viewSettled(page);
  const sent = (name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n), name);
  // The graph's own grid lines are the oracle for where a frequency sits on the plot.
  const gridX = (label) => page.evaluate((l) => {
    const t = [...document.querySelectorAll(".tq-eq-graph .tq-grid-label")].find((e) => e.textContent === l);
    const r = t.getBoundingClientRect();
    return r.left + r.width / 2;
  }, label);
  const centre = async (sel) => {
    const b = await page.locator(sel).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + Math.min(b.height / 2, 30) };
  };
  const drag = async (sel, toX, steps = 24) => {
    const c = await centre(sel);
    await page.mouse.move(c.x, c.y);
    await page.mouse.down();
    for (let i = 1; i <= steps; i++) {
      await page.mouse.move(c.x + ((toX - c.x) * i) / steps, c.y);
      await page.clock.runFor(8);
    }
    await page.mouse.up();
  };
  // Both ends open: parked at the plot's edges, no labels.
  assert.equal(await page.locator(".tq-handle-from").getAttribute("data-label"), "hidden");
  const before = (await sent("setStemEqRange")).length;
  await drag(".tq-handle-from", await gridX("1k"));
  const pushes = (await sent("setStemEqRange")).slice(before);
  assert.ok(pushes.length >= 2, "pushed while dragging and on release");
  for (let i = 1; i < pushes.length - 1; i++) assert.ok(pushes[i].t - pushes[i - 1].t >= 59, "at most one push per 60 ms");
  const [g, from, to] = pushes.at(-1).args;
  assert.equal(g, 5);
  assert.ok(Math.abs(from - 1000) < 30, `the lower end at the 1k line is about 1 kHz (${from})`);
  assert.equal(to, 0);
  assert.equal(await page.locator(".tq-handle-from").getAttribute("data-label"), "shown");
  assert.match(await page.locator(".tq-handle-from .tq-handle-label").textContent(), /^(99\d Hz|1(\.\d)? kHz)$/);
  // The upper end pulled past the lower one stops an octave above it; the two labels crowd out.
  await quiet(page);
  await drag(".tq-handle-to", await gridX("500"));
  const [, from2, to2] = (await sent("setStemEqRange")).at(-1).args;
  assert.equal(from2, from);
  assert.equal(to2, 2 * from);
  assert.equal(await page.locator(".tq-handle-to").getAttribute("data-label"), "hidden");
  assert.equal(await page.locator(".tq-handle-from").getAttribute("data-label"), "hidden");
  await page.screenshot({ path: path.join(shots, "master-eq-handles.png") });
  // Undo puts the upper end back to open; a double-click opens the lower end.
  await quiet(page);
  await page.click("#undo-btn");
  assert.deepEqual((await sent("setStemEqRange")).at(-1).args, [5, from, 0]);
  await page.dblclick(".tq-handle-from .tq-handle-grip");
  assert.deepEqual((await sent("setStemEqRange")).at(-1).args, [5, 0, 0]);
  // The low cut from its parked place to the 100 line, then back into the edge zone: off.
  await quiet(page);
  // The parked cut badge sits a little inside the plot: the drag moves the handle by the
  // pointer's travel, from the plot's 20 Hz edge (found from the 100 and 1k lines).
  const x100 = await gridX("100"), x1k = await gridX("1k");
  const plotLeft = x100 - (x1k - x100) * Math.log10(5);
  const badge = await centre(".tq-handle-low");
  await drag(".tq-handle-low", x100 + (badge.x - plotLeft));
  const [cg, low, high] = (await sent("setStemFilter")).at(-1).args;
  assert.equal(cg, 5);
  assert.ok(Math.abs(low - 100) < 4, `the low cut at the 100 line is about 100 Hz (${low})`);
  assert.equal(high, 0);
  await quiet(page);
  const set = await centre(".tq-handle-low");
  await drag(".tq-handle-low", set.x - (x100 - plotLeft) + 3, 8);
  assert.deepEqual((await sent("setStemFilter")).at(-1).args, [5, 0, 0]);
  assert.deepEqual(errors, []);
  await page.close();
});

for (const push of [false, true])
test(`a status read before a handle's last push never puts the old value back${push ? ", watched" : ""}`, async () => {
  const { page, errors } = await openPage(undefined, { push });
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "tiles");
  await page.click(".tq-tile[data-group='5'] .tq-tile-name");
  await eventually(() => page.locator("#group-detail.tq-open").count(), "view open");
  await viewSettled(page);
  const label = ".tq-handle-low .tq-handle-label";
  const grip = await page.locator(".tq-handle-low .tq-handle-grip").boundingBox();
  const plot = await page.locator(".tq-eq-handles").boundingBox();
  const y = grip.y + grip.height / 2;
  await page.mouse.move(grip.x + grip.width / 2, y);
  await page.mouse.down();
  await page.mouse.move(grip.x + grip.width / 2 + plot.width / 4, y);
  await eventually(async () => (await page.evaluate(() => window.__fake.status.panels[5].hpHz)) > 0, "the first push landed");
  // Statuses now take 300 ms: wait until one is on its way, then jump and let go.
  await page.evaluate(() => (window.__statusDelay = 300));
  await eventually(() => page.evaluate(() => window.__polls > (window.__answered || 0)), "a status on its way");
  const asked = await page.evaluate(() => window.__polls);
  await page.mouse.move(grip.x + grip.width / 2 + plot.width / 2, y);
  await page.mouse.up();
  const final = await page.locator(label).textContent();
  await page.evaluate((sel) => {
    window.__labels = [];
    new MutationObserver(() => window.__labels.push(document.querySelector(sel).textContent)).observe(document.querySelector(sel), {
      childList: true, characterData: true, subtree: true,
    });
  }, label);
  // The status read before the release, and one read after it, have both been drawn.
  await eventually(() => page.evaluate((n) => window.__answered >= n + 1, asked), "statuses answered");
  const hz = await page.evaluate(() => window.__fake.status.panels[5].hpHz);
  assert.equal(final, hz + " Hz");
  assert.deepEqual((await page.evaluate(() => window.__labels)).filter((t) => t !== final), [], "the label stays at the released value");
  assert.equal(await page.locator(label).textContent(), final);
  assert.deepEqual(errors, []);
  await page.close();
});

test("animations: genie from its button with mid-flight reversal, tile-to-view glide, dotted outline", async () => {
  const { page, errors } = await openPage();
  await eventually(() => page.locator(".tq-tile").count().then((n) => n === 3), "tiles");
  // The compositor's clock runs at a twentieth of its pace, so the poses can be read mid-flight
  // however busy the machine is.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Animation.enable");
  const pace = (playbackRate) => cdp.send("Animation.setPlaybackRate", { playbackRate });
  await pace(0.05);
  const menu = () => page.evaluate(() => {
    const m = document.getElementById("width-menu");
    const a = m.getAnimations()[0];
    return { open: m.classList.contains("tq-open"), time: a?.currentTime ?? null, rate: a?.playbackRate ?? null };
  });
  await page.click(".tq-width-label");
  const opening = await eventually(() => menu().then((m) => m.time > 60 && m), "the genie under way");
  assert.ok(opening.open && opening.rate === 1 && opening.time < 400, JSON.stringify(opening));
  // Closing mid-flight turns the same animation round from where it is, at the faster out pace
  // (a fresh closing animation would start from the end, 450 ms).
  await page.click(".tq-width-label");
  const turning = await menu();
  assert.ok(turning.rate < -1.3 && turning.time > 0 && turning.time < opening.time + 150, JSON.stringify({ opening, turning }));
  await eventually(() => menu().then((m) => !m.open), "menu folded away");
  // Opened again and settled: it grew out of the algorithm box's centre.
  await pace(1);
  await page.click(".tq-width-label");
  await eventually(() => page.evaluate(() => document.getElementById("width-menu").getAnimations().length === 0), "menu settled");
  const at = await page.evaluate(() => {
    const m = document.getElementById("width-menu"), b = document.querySelector(".tq-algo-box");
    const [ox, oy] = m.style.transformOrigin.split(" ").map(parseFloat);
    const rm = m.getBoundingClientRect(), rb = b.getBoundingClientRect();
    return { dx: rm.left + ox - (rb.left + rb.width / 2), dy: rm.top + oy - (rb.top + rb.height / 2) };
  });
  assert.ok(Math.abs(at.dx) < 1.5 && Math.abs(at.dy) < 1.5, JSON.stringify(at));
  await page.keyboard.press("Escape");

  // The tile's name glides into the view's title: under way it lies between the two places.
  const from = await page.locator(".tq-tile[data-group='0'] .tq-tile-name").boundingBox();
  await pace(0.05);
  await page.click(".tq-tile[data-group='0'] .tq-tile-name");
  await eventually(() => page.evaluate(() => document.querySelector(".tq-gv-title").getAnimations()[0]?.currentTime > 45), "the glide under way");
  const mid = await page.locator(".tq-gv-title").boundingBox();
  await pace(1);
  await eventually(() => page.evaluate(() => document.getElementById("group-detail").getAnimations({ subtree: true }).length === 0), "glide over");
  const end = await page.locator(".tq-gv-title").boundingBox();
  assert.ok(mid.x < from.x && mid.x > end.x && mid.y < from.y && mid.y > end.y, JSON.stringify({ from, mid, end }));
  await pace(0.1);
  await page.click(".tq-gv-close");
  assert.ok(await page.evaluate(() => document.getElementById("group-detail").getAnimations().length === 1), "closing plays back");
  await pace(1);
  await eventually(() => page.locator("#group-detail.tq-closing, #group-detail.tq-open").count().then((n) => n === 0), "view gone");
  // With reduced motion the view opens at once.
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.click(".tq-tile[data-group='0'] .tq-tile-name");
  assert.equal(await page.evaluate(() => document.getElementById("group-detail").getAnimations({ subtree: true }).length), 0);
  await page.keyboard.press("Escape");
  await page.emulateMedia({ reducedMotion: "no-preference" });

  // Learning Kick: its tile is lit, with the two-lap dotted outline travelling round it.
  await page.evaluate(() => Object.assign(window.__fake.status.learn, { state: 3, activeStem: 0, stageProgress: 0.4 }));
  await eventually(() => page.locator(".tq-tile[data-group='0'].tq-lit").count(), "kick lit");
  const ants = await page.evaluate(() => {
    const t = document.querySelector(".tq-tile[data-group='0']"), p = t.querySelector(".tq-ants path");
    return { d: p.getAttribute("d"), length: p.getAttribute("pathLength"), anim: getComputedStyle(p).animationName,
      rest: t.style.getPropertyValue("--learn-rest"), sub: t.querySelector(".tq-tile-sub").textContent };
  });
  assert.equal(ants.d.match(/H/g).length, 4, "two laps of the rounded rectangle");
  assert.equal(ants.length, "272");
  assert.equal(ants.anim, "tq-ants");
  assert.equal(ants.rest, "60%");
  assert.equal(ants.sub, "Measuring");
  await page.screenshot({ path: path.join(shots, "master-learning.png") });
  assert.deepEqual(errors, []);
  await page.close();
});
