// The receiver page in headless Chromium, against receivers playing in the session host;
// and the Standalone receiver showing the page in its own window under Xvfb.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { eventually, launchBrowser, HANG_MS } from "./support/browser.mjs";
import { startSession } from "./support/session.mjs";

const WARNING = "Couldn't find track identity. Please select correct instrument type.";
let session, browser;

before(async () => {
  session = await startSession({
    tracks: [
      { name: "Guitar Amp", freq: 330 },
      { name: "Pad Synth", freq: 220 },
      { name: "Untitled", freq: 110, format: "lv2" },
      { name: "Lead Vox", freq: 440, pulse: true },
    ],
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await session?.stop();
});

async function openReceiver(track) {
  const page = await browser.newPage({ viewport: { width: 425, height: 257 } });
  page.on("pageerror", (e) => console.error(`page error (${track}):`, e));
  await page.goto(session.page("receiver", track));
  return page;
}

const button = (page, value) => page.locator(`.tq-pick[data-value="${value}"]`);

/** Counts the statuses the plug-in sends the page from now on, in window.__statuses. */
const countStatuses = (page) =>
  eventually(() => page.evaluate(() => {
    const w = window.__JUCE__?.backend?.watchers?.get("getReceiverStatus");
    if (!w) return false;
    const inner = w.listener;
    window.__statuses = 0;
    w.listener = (result, after) => {
      window.__statuses++;
      inner(result, after);
    };
    return true;
  }), "the page watches its receiver");
/** Asks for the status at once, and waits until the page has it. */
async function oneMoreStatus(page) {
  const from = await page.evaluate(() => window.__statuses);
  await page.evaluate(() => window.__JUCE__.backend.refresh("getReceiverStatus"));
  await eventually(() => page.evaluate((n) => window.__statuses > n, from), "one more status");
}
/** Counts the page's own status calls (a watched page makes none). */
function countStatusCalls(page) {
  const counter = { calls: 0 };
  page.on("request", (r) => r.url().endsWith("/call") && r.postDataJSON()?.name === "getReceiverStatus" && counter.calls++);
  return counter;
}
const hasClass = (locator, name) => locator.evaluate((el, name) => el.classList.contains(name), name);

describe("receiver page", () => {
  test("pressing Bass assigns stem 3 in the receiver's slot and lights Bass", async () => {
    const page = await openReceiver("Guitar Amp");
    await eventually(() => session.slot("Guitar Amp"), "the receiver holds a slot");
    await button(page, 3).click();
    await eventually(() => session.slot("Guitar Amp")?.assignedStem === 3, "assigned stem 3");
    await eventually(() => hasClass(button(page, 3), "selected"), "Bass lit");
    assert.equal(await hasClass(button(page, -1), "on"), false);
    assert.equal(session.slot("Guitar Amp").resolvedStem, 3);
    await page.close();
  });

  test("pressing Off twice goes back to Auto", async () => {
    const page = await openReceiver("Pad Synth");
    await eventually(() => hasClass(button(page, -1), "on"), "Auto on at first");
    await button(page, 7).click();
    await eventually(() => session.slot("Pad Synth")?.assignedStem === 7, "assigned Off");
    await eventually(() => hasClass(page.locator("#picks"), "is-off"), "the grid recedes");
    await button(page, 7).click();
    await eventually(() => session.slot("Pad Synth")?.assignedStem === -1, "back to Auto in the slot");
    await eventually(() => hasClass(button(page, -1), "on"), "Auto on again");
    assert.equal(await hasClass(page.locator("#picks"), "is-off"), false);
    await page.close();
  });

  test("an unnamed track (LV2 passes no name) shows the warning until OK, and again once it returns", async () => {
    const page = await openReceiver("");
    const popup = page.locator("#recv-popup");
    await eventually(() => popup.isVisible(), "the warning shows");
    assert.equal((await popup.locator(".tq-recv-popup-text").textContent()).trim(), WARNING);
    // It acts as Everything else meanwhile, with Auto on.
    await eventually(() => hasClass(button(page, 4), "selected"), "Everything else lit");
    assert.equal(await hasClass(button(page, -1), "on"), true);
    await countStatuses(page);
    await popup.locator(".tq-recv-popup-ok").click();
    assert.equal(await popup.isVisible(), false);
    // A dismissed warning stays away: two more statuses have been rendered.
    await oneMoreStatus(page);
    await oneMoreStatus(page);
    assert.equal(await popup.isVisible(), false);
    // A chosen group clears it; Auto again brings it back.
    await button(page, 5).click();
    await button(page, -1).click();
    await eventually(() => popup.isVisible(), "the warning shows again");
    await page.close();
  });

  test("the page is sent what changed and asks for nothing, even for a change made elsewhere", async () => {
    // Two windows on one receiver: a press in one shows in the other.
    const pressing = await openReceiver("Guitar Amp");
    const watching = await openReceiver("Guitar Amp");
    const calls = [countStatusCalls(pressing), countStatusCalls(watching)];
    await countStatuses(watching);
    const from = session.slot("Guitar Amp")?.assignedStem === 5 ? 6 : 5;
    await button(pressing, from).click();
    await eventually(() => session.slot("Guitar Amp")?.assignedStem === from, `assigned ${from}`);
    for (const page of [pressing, watching])
      await eventually(() => hasClass(button(page, from), "selected"), `group ${from} lit in both windows`);
    assert.ok(await watching.evaluate(() => window.__statuses > 0));
    assert.deepEqual(calls.map((c) => c.calls), [0, 0], "no window asked for its status");
    await pressing.close();
    await watching.close();
  });

  test("the meters move while the track plays", async () => {
    const page = await openReceiver("Lead Vox");
    const readings = [];
    // Read until the meter has shown the track and followed its level, or the deadline.
    await eventually(async () => {
      readings.push(
        await page.evaluate(async () => {
          const { getNativeFunction } = await import("./juce/index.js");
          return (await getNativeFunction("getReceiverStatus")()).meterDb;
        }),
      );
      return Math.max(...readings) > -20 && Math.max(...readings) - Math.min(...readings) > 6;
    }, "the meter moves").catch(() => {});
    const loudest = Math.max(...readings);
    const quietest = Math.min(...readings);
    assert.ok(loudest > -20, `the meter shows the track (${loudest} dB)`);
    assert.ok(loudest - quietest > 6, `the meter follows the level (${readings.join(", ")})`);
    await page.close();
  });

  test("the card fits the window and centres", async () => {
    const page = await openReceiver("Guitar Amp");
    const box = await page.evaluate(() => {
      const s = document.getElementById("stage");
      return { zoom: Number(s.style.zoom), left: parseFloat(s.style.left), top: parseFloat(s.style.top) };
    });
    const scale = Math.min(425 / 360, 257 / 218); // about 1.18
    assert.ok(Math.abs(box.zoom - scale) < 1e-4, `zoom ${box.zoom}`);
    assert.ok(Math.abs(box.left - (425 - 360 * scale) / 2 / scale) < 1e-2, `left ${box.left}`);
    assert.ok(Math.abs(box.top - (257 - 218 * scale) / 2 / scale) < 1e-2, `top ${box.top}`);
    await page.close();
  });
});

// ---- the Standalone receiver under Xvfb ----------------------------------------------------

function waitForExit(child, ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(null), ms);
    child.on("exit", (code) => {
      clearTimeout(timer);
      resolve(code);
    });
  });
}

/** Pixel counts of a PNG, measured in the browser (no image library here). */
async function measure(png) {
  const page = await browser.newPage();
  const result = await page.evaluate(async (dataUrl) => {
    const img = new Image();
    img.src = dataUrl;
    await img.decode();
    const canvas = document.createElement("canvas");
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext("2d");
    g.drawImage(img, 0, 0);
    const { data } = g.getImageData(0, 0, img.width, img.height);
    let accent = 0, light = 0, white = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, gr, b] = [data[i], data[i + 1], data[i + 2]];
      if (Math.abs(r - 0x6f) < 40 && Math.abs(gr - 0xd3) < 40 && Math.abs(b - 0xc1) < 40) accent++;
      if (r > 200 && gr > 200 && b > 200) light++;
      if (r === 255 && gr === 255 && b === 255) white++;
    }
    return { width: img.width, height: img.height, accent, light, white, total: data.length / 4 };
  }, "data:image/png;base64," + png.toString("base64"));
  await page.close();
  return result;
}

test("the Standalone receiver shows the page in its window under Xvfb", { timeout: 2 * HANG_MS }, async (t) => {
  const standalone = process.env.TQ_RECEIVER_STANDALONE;
  if (!standalone || !existsSync(standalone)) return t.skip("no Standalone receiver was built");
  const dir = mkdtempSync(path.join(tmpdir(), "tq-standalone-"));
  const display = `:${90 + (process.pid % 100)}`;
  const xvfb = spawn("Xvfb", [display, "-screen", "0", "800x600x24", "-nolisten", "tcp"], { stdio: "ignore" });
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: path.join(dir, "data"),
    XDG_CONFIG_HOME: path.join(dir, "config"),
    HOME: dir,
  };
  let app;
  try {
    // The server is up once its socket is there.
    await eventually(() => existsSync(`/tmp/.X11-unix/X${display.slice(1)}`), "Xvfb listening");
    // A group of its own: the web view runs in a child process that must go with it.
    app = spawn(standalone, [], { env, stdio: ["ignore", "ignore", "pipe"], detached: true });
    let stderr = "";
    app.stderr.on("data", (d) => (stderr += d));
    const outDir = process.env.TQ_SCREENSHOTS || dir;
    mkdirSync(outDir, { recursive: true });
    const shot = path.join(outDir, "receiver-standalone.png");
    let stats;
    await eventually(async () => {
      rmSync(shot, { force: true });
      const grab = spawn("ffmpeg", ["-loglevel", "error", "-y", "-f", "x11grab", "-video_size", "800x600", "-i",
        display, "-frames:v", "1", shot], { stdio: "ignore" });
      await waitForExit(grab, HANG_MS / 5);
      if (!existsSync(shot)) return false;
      stats = await measure(readFileSync(shot));
      return stats.accent > 200 && stats.light > 100;
    }, `the page in the Standalone window (${stderr})`);
    t.diagnostic(`screenshot: ${shot} ${JSON.stringify(stats)}`);
  } finally {
    const group = (signal) => {
      try {
        process.kill(-app.pid, signal);
      } catch {}
    };
    if (app) {
      group("SIGTERM");
      if ((await waitForExit(app, HANG_MS / 5)) === null) group("SIGKILL");
      group("SIGKILL"); // the web view's process, should it linger
    }
    xvfb.kill("SIGTERM");
    await waitForExit(xvfb, HANG_MS / 5);
    rmSync(dir, { recursive: true, force: true });
  }
});
