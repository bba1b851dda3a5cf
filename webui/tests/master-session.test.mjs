// The master page as a user meets it, in headless Chromium against the real master playing in
// the session host with receivers on a generated multitrack. The oracles are the host (the
// parameter values it automates) and the shared block (what the receivers are told to apply).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, mkdirSync } from "node:fs";
import path from "node:path";
import { launchBrowser, eventually, HANG_MS } from "./support/browser.mjs";
import { startSession } from "./support/session.mjs";

const shots = process.env.TQ_SCREENSHOTS || "/tmp/tq-screenshots";
let session, browser, page;
const errors = [];

before(async () => {
  mkdirSync(shots, { recursive: true });
  // Listed out of tile order on purpose.
  session = await startSession({
    tracks: [
      { name: "Lead Vox", freq: 440, pulse: true },
      { name: "Bass", freq: 55, pulse: true },
      { name: "Kick", freq: 60, amplitude: 0.5, pulse: true },
    ],
    master: true,
  });
  browser = await launchBrowser();
  page = await browser.newPage({ viewport: { width: 620, height: 428 } });
  page.on("pageerror", (e) => errors.push(e.message));
  // The page's timers on a clock the tests can push forward (time still flows): see settle().
  await page.clock.install();
  await page.goto(session.page("master"));
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains("interface-ready")), "reveal");
});
after(async () => {
  await browser?.close();
  await session?.stop();
});

// The receiver slot of a track as the shared block holds it now.
function slot(track) {
  const block = readFileSync(path.join(session.dir, "data", "Tonequill", "shared-v14.shm"));
  for (let i = 0; i < 24; i++) {
    const base = 1400 + 2328 * i;
    if (block.readInt32LE(base) === 0) continue;
    if (block.subarray(base + 32, base + 96).toString("utf8").replace(/\0.*$/s, "") !== track) continue;
    return { eqAmount: block.readFloatLE(base + 2236), hpHz: block.readFloatLE(base + 2220), present: block.readInt32LE(base + 2320) };
  }
  return null;
}
const correctionsActive = () => readFileSync(path.join(session.dir, "data", "Tonequill", "shared-v14.shm")).readInt32LE(36);
const TRACKS = ["Lead Vox", "Bass", "Kick"];
const eqAmounts = () => TRACKS.map((t) => slot(t)?.eqAmount);
const near = (a, b, eps = 0.002) => typeof a === "number" && Math.abs(a - b) <= eps;
const hostValue = async (key) => (await session.command({ cmd: "get", channel: "mix", key })).value;
const call = (name, ...args) =>
  page.evaluate(async ([n, a]) => (await import("./juce/index.js")).getNativeFunction(n)(...a), [name, args]);
const centreOf = async (selector) => {
  const b = await page.locator(selector).boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
};
async function dragBy(selector, dy) {
  const c = await centreOf(selector);
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  await page.mouse.move(c.x, c.y + dy / 2);
  await page.mouse.move(c.x, c.y + dy);
  await page.mouse.up();
}
// One undo step closes 400 ms after its last change: run that window out on the page's clock,
// so a busy machine cannot merge the next gesture into the step.
const settle = () => page.clock.runFor(450);

test("the tiles appear in group order with live meters", async () => {
  await eventually(async () => (await page.locator(".tq-tile-name").allTextContents()).join() === "Kick,Bass,Vocals", "three tiles in order");
  assert.deepEqual(await page.locator(".tq-tile .tq-count-n").allTextContents(), ["1 receiver", "1 receiver", "1 receiver"]);
  // The pulsing tracks move every bar: sample them until every tile has shown its level and moved.
  const meters = () => page.evaluate(() => [...document.querySelectorAll(".tq-tile .tq-level-bar")].map((b) => parseFloat(b.style.width) / 100 || 0));
  const seen = [];
  const ranges = () => [0, 1, 2].map((tile) => seen.map((s) => s[tile])).map((v) => ({ max: Math.max(...v), swing: Math.max(...v) - Math.min(...v) }));
  await eventually(async () => {
    seen.push(await meters());
    return ranges().every((r) => r.max > 0.3 && r.swing > 0.05);
  }, "every tile shows its level (above 0.3) and its bar follows the pulses").catch((e) => {
    throw new Error(`${e.message}: ${JSON.stringify(ranges())}`);
  });
  await page.screenshot({ path: path.join(shots, "master-session-tiles.png") });
});

test("learned: the EQ knob changes the receivers' corrections; undo and redo restore them", { timeout: 2 * HANG_MS }, async () => {
  const factory = (await call("getLibrary")).find((e) => e.factory);
  assert.equal(await call("loadReference", factory.id), true);
  assert.equal(await call("startLearn"), true);
  await eventually(() => page.locator(".tq-tile.tq-lit").count(), "a tile lights while it is measured");
  await page.screenshot({ path: path.join(shots, "master-session-learning.png") });
  await eventually(() => correctionsActive() === 1, "the learn finished with corrections");
  // The learn's automatic EQ may have set the EQ knob below full: that is where it starts.
  const start = await hostValue("amountEq");
  await eventually(() => eqAmounts().every((a) => near(a, start)), `every receiver applies the EQ at ${start}`);
  await eventually(() => page.locator(".tq-tile.tq-unlearned").count().then((n) => n === 0), "tiles learned");

  // Half a dial down: 75 design px.
  await dragBy("#global-knobs [data-param='amountEq'] .tq-knob-svg", 75);
  const half = start - 0.5;
  await eventually(async () => near(await hostValue("amountEq"), half, 1e-4), `the host sees the parameter half a dial down from ${start}`);
  await eventually(() => eqAmounts().every((a) => near(a, half)), "every receiver applies the lower EQ");
  await settle();
  await page.click("#undo-btn");
  await eventually(() => eqAmounts().every((a) => near(a, start)), "undo restores the EQ");
  assert.ok(near(await hostValue("amountEq"), start, 1e-4));
  await page.keyboard.press("Control+Shift+Z");
  await eventually(() => eqAmounts().every((a) => near(a, half)), "redo brings the lower EQ back");
  assert.equal(await page.locator("#global-knobs [data-param='amountEq'] .tq-knob-readout").textContent(), Math.round(half * 100) + "%");

  // A group's own EQ knob offsets only its receivers: Bass 30 px down is 20 % below the others.
  await settle();
  await dragBy(".tq-tile[data-group='3'] .tq-tk-eq .tq-knob-svg", 30);
  await eventually(() => near(slot("Bass").eqAmount, half - 0.2) && near(slot("Kick").eqAmount, half), "Bass alone 20 % lower");
  await settle();
  await page.keyboard.press("Control+z");
  await eventually(() => near(slot("Bass").eqAmount, half), "undo puts Bass back with the others");
  await page.screenshot({ path: path.join(shots, "master-session-learned.png") });
});

test("the group view opens and closes; its low-cut handle reaches the receiver", async () => {
  await page.click(".tq-tile[data-group='3'] .tq-tile-name");
  await eventually(() => page.locator("#group-detail.tq-open").count(), "view open");
  assert.equal(await page.locator(".tq-gv-title").textContent(), "Bass");
  assert.equal(await page.locator(".tq-gv-names").textContent(), ": Bass");
  await eventually(() => page.locator(".tq-eq-graph .tq-eq-line").count(), "the learned correction is drawn");
  await eventually(() => page.evaluate(() => document.getElementById("group-detail").getAnimations({ subtree: true }).length === 0), "view settled");
  // Drag the low cut from its parked place a third of the plot in: the receiver's high-pass follows.
  const plot = await page.locator(".tq-eq-handles").boundingBox();
  const c = await centreOf(".tq-handle-low .tq-handle-grip");
  await page.mouse.move(c.x, c.y);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(c.x + (plot.width / 3) * (i / 10), c.y);
  await page.mouse.up();
  const label = await page.locator(".tq-handle-low .tq-handle-label").textContent();
  const hz = Number(label.replace(/ Hz$/, ""));
  assert.ok(hz > 120 && hz < 330, `about a decade up from 20 Hz (${label})`);
  await eventually(() => Math.abs(slot("Bass").hpHz - hz) <= 1, "the Bass receiver's high-pass");
  assert.equal(slot("Kick").hpHz, 0, "other groups keep theirs");
  await page.screenshot({ path: path.join(shots, "master-session-group.png") });
  await page.dblclick(".tq-handle-low .tq-handle-grip");
  await eventually(() => slot("Bass").hpHz === 0, "double-click turns the cut off");
  await page.keyboard.press("Escape");
  await eventually(() => page.locator("#group-detail.tq-open, #group-detail.tq-closing").count().then((n) => n === 0), "view closed");
  assert.equal(await page.locator(".tq-tile").count(), 3);
});

test("global knobs answer drag, wheel and double-click in the host", async () => {
  await settle();
  const knob = "#global-knobs [data-param='amountBalance'] .tq-knob-svg";
  await dragBy(knob, 150);
  await eventually(async () => near(await hostValue("amountBalance"), 0, 1e-6), "150 design px is the whole dial");
  const c = await centreOf(knob);
  await page.mouse.move(c.x, c.y);
  await page.mouse.wheel(0, -100);
  await page.mouse.wheel(0, -100);
  await eventually(async () => near(await hostValue("amountBalance"), 0.02, 1e-6), "two wheel ticks up");
  await settle();
  await page.mouse.dblclick(c.x, c.y);
  await eventually(async () => near(await hostValue("amountBalance"), 1, 1e-6), "double-click: the default");
  assert.equal(await page.locator("#global-knobs [data-param='amountBalance'] .tq-knob-readout").textContent(), "100%");
  assert.deepEqual(errors, []);
});
