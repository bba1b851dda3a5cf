// The master page's flow controls in headless Chromium against a stand-in plug-in: Learn and its
// lock, the comparison, the add/record/save boxes, the presets panel, the settings sheet with the
// defaults editor and the audio-access page, and the first-run tour.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchBrowser, eventually, servePageFiles } from "../support/browser.mjs";
import { fakeMaster } from "../support/fake-master.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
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

async function openPage({ tour = "none", uiState = "", setup, waitForTiles = true } = {}) {
  const page = await browser.newPage({ viewport: { width: 930, height: 642 } });
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(fakeMaster, { tour, uiState });
  if (setup) await page.addInitScript(setup);
  await page.goto(base + "index.html");
  await eventually(() => page.evaluate(() => document.documentElement.classList.contains("interface-ready")), "reveal");
  if (waitForTiles) await eventually(() => page.locator(".tq-tile").count(), "tiles");
  const fake = (fn, arg) => page.evaluate(fn, arg);
  const callsOf = (name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);
  const text = (sel) => page.locator(sel).first().textContent();
  // Two more status polls answered: the one in flight when asked may have started before a
  // change, the next one renders after it. Checks that something did not happen wait on this.
  const afterPolls = async (n = 2) => {
    const from = await page.evaluate(() => window.__fake.state.polls);
    await eventually(() => page.evaluate((k) => window.__fake.state.polls >= k, from + n), `${n} more polls`);
  };
  // Before a screenshot: every animation with an end has run to it.
  const settled = () =>
    eventually(() => page.evaluate(() => document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity)), "animations settled");
  return { page, errors, fake, callsOf, text, afterPolls, settled };
}

test("Learn: label, stage text, the page lock, the toast, the comparison and level matching", async () => {
  const { page, errors, fake, callsOf, text, afterPolls } = await openPage();
  assert.equal(await text("#learn-btn"), "Learn my mix");
  assert.equal(await text("#ref-btn-name"), "No match selected");
  await page.click("#learn-btn");
  assert.equal((await callsOf("startLearn")).length, 1);
  await fake(() => Object.assign(window.__fake.status.learn, { state: 3, stageIndex: 2, stageCount: 4, stageProgress: 0.5, activeStem: 0 }));
  await eventually(async () => (await text("#learn-status")) === "Measuring Kick (2 of 3)", "stage text");
  assert.equal(await text("#learn-btn"), "Cancel learn");
  assert.equal(await page.evaluate(() => document.getElementById("learn-btn").style.getPropertyValue("--learn-rest")), "37%");
  await page.screenshot({ path: path.join(shots, "flow-learning.png") });
  // Locked: a tile knob and the match button do nothing; keys are claimed.
  await page.locator(".tq-tile[data-group='0'] .tq-knob-svg").first().click({ force: true });
  await page.click("#refs-btn", { force: true });
  assert.equal(await page.locator("#presets-panel.tq-panel-open").count(), 0);
  assert.equal((await callsOf("setStemAmount")).length, 0);
  // The learn ends learned, without a match: the toast asks for one and Before is forced once.
  await fake(() => Object.assign(window.__fake.status.learn, { state: 4, learned: true }));
  await eventually(() => page.locator("#tq-toast.tq-shown").count(), "toast");
  assert.equal(await text(".tq-toast-title"), "Mix learned");
  assert.equal(await text(".tq-toast-hint"), "Select a match to hear changes");
  await eventually(async () => (await callsOf("setComparison")).length === 1, "forced Before");
  assert.deepEqual((await callsOf("setComparison"))[0], [true]);
  await page.screenshot({ path: path.join(shots, "flow-learned.png") });
  // After without a match: only the tip.
  await page.click("#compare-seg [data-face='after']");
  assert.equal(await text("#tq-header-tip"), "Select a match first");
  await afterPolls();
  assert.equal((await callsOf("setComparison")).length, 1);
  // A tile knob with no match loaded says why it does not turn.
  await fake(() => (window.__fake.status.panels[0].learnedValid = true));
  await afterPolls();
  await page.locator(".tq-tile[data-group='0'] .tq-knob-svg").first().dispatchEvent("pointerdown", { button: 0 });
  assert.equal(await text("#tq-header-tip"), "Select a match to make changes");
  // Level matching switched off by a saved project is asked back on once, not on every poll
  // while the status still says off; the guard re-arms once the status reads on.
  await fake(() => Object.defineProperty(window.__fake.status.comparison, "levelMatch", { get: () => false, set() {}, configurable: true }));
  await afterPolls();
  assert.deepEqual(await callsOf("setLevelMatch"), [[true]]);
  await fake(() => Object.defineProperty(window.__fake.status.comparison, "levelMatch", { value: true, writable: true, configurable: true }));
  await afterPolls();
  await fake(() => (window.__fake.status.comparison.levelMatch = false));
  await eventually(async () => (await callsOf("setLevelMatch")).length === 2, "asked again after it was on");
  // A match arrives: the comparison flips to After once; the needs-learn badge stays hidden.
  await fake(() => window.__fake.state.current = "");
  await page.evaluate(() => window.__JUCE__.backend.call("loadReference", ["1700000000001"]));
  await eventually(async () => (await callsOf("setComparison")).some((a) => a[0] === false), "After on a new match");
  await eventually(async () => (await text("#ref-btn-name")) === "Summer Song", "match name");
  assert.equal(await page.locator("#ref-btn-needs-learn").isVisible(), false);
  // The picture of the page the README shows: learned, matched, After.
  await fake(() => window.__fake.status.panels.forEach((p) => (p.learnedValid = p.memberCount > 0)));
  await afterPolls();
  await page.screenshot({ path: path.join(shots, "master-page.png") });
  // Re-learn with tuned matches asks first.
  await fake(() => (window.__fake.status.tunedMatches = ["1700000000001"]));
  await afterPolls();
  await page.click("#learn-btn");
  assert.match(await text("#tq-confirm .tq-card-text"), /^Re-learning resets every setting/);
  assert.equal((await callsOf("startLearn")).length, 1);
  await page.click("#tq-confirm .tq-btn-primary");
  assert.equal((await callsOf("startLearn")).length, 2);
  assert.deepEqual(errors, []);
  await page.close();
});

test("notice and match button: a failed import reads Analysis failed and shows its reason", async () => {
  const { page, fake, text } = await openPage({
    setup: () => Object.assign(window.__fake.status, { phase: 5, error: "No audio in file" }),
  });
  await eventually(async () => (await text("#ref-btn-name")) === "Analysis failed", "failed name");
  assert.equal(await page.locator("#refs-btn").getAttribute("title"), "No audio in file");
  assert.equal(await text("#tq-notice .tq-card-text"), "The reference could not be analysed. No audio in file");
  await fake(() => Object.assign(window.__fake.status, { error: "Cancelled", separatorInstalled: false }));
  await eventually(async () => (await text("#ref-btn-name")) === "Separator not installed", "no separator");
  assert.equal(await page.locator("#tq-notice").isVisible(), false);
  await page.close();
});

test("add box: choose, waveform, drag the selection, seek, analyse; record box; save box", async () => {
  const { page, errors, fake, callsOf, text, afterPolls, settled } = await openPage();
  await page.click("#ref-add-btn");
  await eventually(() => page.locator("#ref-modal.tq-panel-open").count(), "add box");
  assert.equal(await text("#ref-modal .tq-panel-title"), "Add a match");
  await page.click("#ref-modal .tq-choose");
  assert.equal((await callsOf("chooseReferenceFile")).length, 1);
  await eventually(async () => (await text(".tq-preview-name")) === "Loading\u2026", "loading line");
  await fake(() => Object.assign(window.__fake.status.preview, { state: 2, durationSec: 120, selStartSec: 0, selLenSec: 30 }));
  await eventually(() => page.locator("#ref-modal .tq-analyse").isVisible(), "ready");
  assert.equal(await text(".tq-preview-name"), "song.wav");
  assert.equal(await page.locator(".tq-choose-hint").isVisible(), true);
  await eventually(() => page.evaluate(() => {
    const c = document.querySelector(".tq-wave");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    for (let i = 0; i < d.length; i += 4) if (d[i] === 0xe8 && d[i + 1] === 0xe8) lit++;
    return lit > 500;
  }), "waveform drawn");
  await page.screenshot({ path: path.join(shots, "flow-add-preview.png") });
  // Drag the selection from its middle (15 s of 120) to the wave's middle: start ≈ 45 s.
  const box = await page.locator(".tq-wave").boundingBox();
  await page.mouse.move(box.x + box.width * (15 / 120), box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2, { steps: 3 });
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 3 });
  await page.mouse.up();
  const sel = (await callsOf("setPreviewSelection")).at(-1)[0];
  assert.ok(Math.abs(sel - 45) < 1.5, `selection start ${sel}`);
  assert.equal((await callsOf("previewSeek")).length, 0, "a drag does not seek");
  await page.mouse.click(box.x + box.width * 0.9, box.y + box.height / 2);
  assert.ok(Math.abs((await callsOf("previewSeek")).at(-1)[0] - 108) < 1.5);
  await page.keyboard.press(" ");
  assert.deepEqual((await callsOf("setPreviewPlaying")).at(-1), [true]);
  await page.click("#ref-modal .tq-analyse");
  assert.equal((await callsOf("confirmPreview")).length, 1);
  assert.equal(await page.locator("#ref-modal.tq-panel-open").count(), 0);
  assert.equal((await callsOf("cancelPreview")).length, 0, "Analyse closes silently");
  await eventually(async () => (await page.locator("#ref-add-btn").getAttribute("title")) === "Analysing \u201csong\u201d", "import title");
  // The add button during an import opens Recent with the import row and says why.
  await page.click("#ref-add-btn");
  assert.equal(await text("#tq-header-tip"), "You can't add a match while one is analysing");
  await eventually(async () => (await text(".tq-list-title")) === "Recent", "recent shown");
  assert.equal(await text(".tq-import-row .tq-row-name"), "song");
  await page.keyboard.press("Escape");
  await fake(() => Object.assign(window.__fake.status, { phase: 4 }));
  await eventually(async () => (await page.locator("#ref-add-btn").getAttribute("title")) === "Add a match", "import over");

  // Record box: monitor, record, stop, the take offered, analysed.
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box");
  assert.ok((await callsOf("cancelCapture")).length >= 1, "opening resets the box");
  await page.click(".tq-rec-btn");
  assert.deepEqual((await callsOf("startCapture")).at(-1), [30]);
  await eventually(async () => /^\d+s \/ 30s$/.test(await text(".tq-rec-seconds")), "seconds line");
  await eventually(async () => (await text(".tq-rec-btn")) === "Stop", "Stop label");
  await settled();
  await page.screenshot({ path: path.join(shots, "flow-recording.png") });
  await page.click(".tq-rec-btn");
  assert.equal((await callsOf("stopCapture")).length, 1);
  await eventually(() => page.locator(".tq-rec-analyse").isVisible(), "take offered");
  assert.equal(await text(".tq-rec-seconds"), "Computer audio");
  await page.click(".tq-rec-analyse");
  assert.equal((await callsOf("applyCapture")).length, 1);
  assert.equal(await page.locator("#rec-modal.tq-panel-open").count(), 0);

  // Closing the record box while recording cancels the take.
  await fake(() => Object.assign(window.__fake.status, { phase: 4 }));
  await eventually(async () => (await page.locator("#ref-add-btn").getAttribute("title")) === "Add a match", "import over");
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await page.click(".tq-rec-btn");
  const cancels = (await callsOf("cancelCapture")).length;
  await page.keyboard.press("Escape");
  assert.equal((await callsOf("cancelCapture")).length, cancels + 1);

  // Save box: needs an edited match, proposes the name with " edited".
  await page.click("#ref-save-btn");
  assert.equal(await text("#tq-header-tip"), "Edit a match to save it");
  await page.evaluate(() => window.__JUCE__.backend.call("loadReference", ["1700000000001"]));
  await fake(() => (window.__fake.status.tunedMatches = ["1700000000001"]));
  await afterPolls();
  await page.click("#ref-save-btn");
  assert.equal(await page.locator(".tq-save-name").inputValue(), "Summer Song edited");
  await page.screenshot({ path: path.join(shots, "flow-save.png") });
  await page.keyboard.press("Enter");
  assert.deepEqual((await callsOf("saveMatchAs")).at(-1), ["Summer Song edited"]);
  assert.equal(await page.locator("#save-panel.tq-panel-open").count(), 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test("record box: a take recorded from another window that fails says so here too", async () => {
  const { page, errors, fake, text, afterPolls } = await openPage();
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box");
  // Another master's window starts a take on the shared helper: this box draws it.
  await fake(() => {
    window.__fake.state.meter = { db: -12, seconds: 0, state: 1 };
    window.__fake.status.helper.recordState = 1;
  });
  await eventually(async () => /^\d+s \/ 30s$/.test(await text(".tq-rec-seconds")), "the take drawn here");
  // The helper dies: the take is lost.
  await fake(() => {
    window.__fake.state.meter = { db: -100, seconds: 0, state: 3 };
    Object.assign(window.__fake.status.helper, { alive: false, recordState: 3 });
  });
  const stopped = "Recording stopped: the audio helper is not running. Press Record to start it again.";
  await eventually(async () => (await text(".tq-rec-seconds")) === stopped, "the failure said here");
  // The helper is back and idle: the box still says what happened to the take it showed.
  await fake(() => {
    window.__fake.state.meter.state = 0;
    Object.assign(window.__fake.status.helper, { alive: true, recordState: 0 });
  });
  await afterPolls();
  assert.equal(await text(".tq-rec-seconds"), stopped);
  // Reopened, the box starts empty.
  await page.keyboard.press("Escape");
  await page.click("#ref-add-btn");
  await page.click("#ref-modal .tq-record-link");
  await eventually(() => page.locator("#rec-modal.tq-panel-open").count(), "record box again");
  assert.equal(await text(".tq-rec-seconds"), "");
  assert.deepEqual(errors, []);
  await page.close();
});

test("presets panel: genres without tags, load, search, folders, filing by drag, arrows", async () => {
  const { page, errors, callsOf, text } = await openPage({
    setup: () => (window.__fake.state.folders = JSON.stringify({ version: 1, folders: [
      { id: "pop", items: ["1700000000001", "1700000000001"] }, { id: "recent", items: [] }, { id: "f1", name: "Mixes", items: ["gone", "1700000000002"] }, { id: 7 }] })),
  });
  await page.click("#refs-btn");
  await eventually(async () => (await page.locator(".tq-folder").count()) === 8, "side list");
  assert.deepEqual(await page.locator(".tq-folder .tq-folder-name").allTextContents(),
    ["Recent", "Pop", "Hip-Hop", "R&B", "Rock", "Electronic", "Country", "Mixes"]);
  assert.deepEqual(await page.locator(".tq-side-label").allTextContents(), ["Genres", "Your folders"]);
  // Pop: the factory entry first, then the filed one, once.
  assert.equal(await text(".tq-list-title"), "Pop");
  assert.deepEqual(await page.locator(".tq-row .tq-row-name").allTextContents(), ["Bright Pop", "Summer Song"]);
  assert.deepEqual(await page.locator(".tq-row .tq-row-tag").allTextContents(), ["Yours"]);
  // A template modelled on a song shows under its genre, tagged as such.
  await page.click(".tq-folder[data-id='rock']");
  assert.deepEqual(await page.locator(".tq-row .tq-row-name").allTextContents(), ["Arena Rock"]);
  assert.deepEqual(await page.locator(".tq-row .tq-row-tag").allTextContents(), ["Inspired by"]);
  await page.screenshot({ path: path.join(shots, "flow-presets.png") });
  // Load by clicking; the panel stays open.
  await page.click(".tq-row[data-id='factory-pt-rock-1'] .tq-row-name");
  assert.deepEqual((await callsOf("loadReference")).at(-1), ["factory-pt-rock-1"]);
  assert.equal(await page.locator(".tq-row.tq-current").getAttribute("data-id"), "factory-pt-rock-1");
  // Search: two words, any order and case, own entries first.
  await page.fill(".tq-presets-search input", "song SUMMER");
  assert.equal(await text(".tq-list-title"), "Search");
  assert.deepEqual(await page.locator(".tq-row .tq-row-name").allTextContents(), ["Summer Song"]);
  await page.fill(".tq-presets-search input", "zzz");
  assert.equal(await text(".tq-list-empty"), "No matches called \u201czzz\u201d.");
  await page.click(".tq-search-clear");
  assert.equal(await text(".tq-list-title"), "Rock");
  // Drag a row from Recent onto the user's folder: a copy is filed there.
  await page.click(".tq-folder[data-id='recent']");
  const row = await page.locator(".tq-row[data-id='1700000000001']").boundingBox();
  const target = await page.locator(".tq-folder[data-id='f1']").boundingBox();
  await page.mouse.move(row.x + 30, row.y + row.height / 2);
  await page.mouse.down();
  await page.mouse.move(row.x + 30, row.y + row.height / 2 + 12, { steps: 3 });
  await page.mouse.move(target.x + 20, target.y + target.height / 2, { steps: 5 });
  await page.mouse.up();
  await eventually(async () => {
    const saved = (await callsOf("setPresetFolders")).at(-1);
    return saved && JSON.parse(saved[0]).folders.find((f) => f.id === "f1").items.includes("1700000000001");
  }, "filed by drag");
  const doc = JSON.parse((await callsOf("setPresetFolders")).at(-1)[0]);
  assert.deepEqual(doc.folders.map((f) => f.id), ["pop", "hiphop", "rnb", "rock", "electronic", "country", "f1"]);
  assert.deepEqual(doc.folders[0].items, ["1700000000001"]);
  assert.deepEqual(doc.folders[6].items, ["gone", "1700000000002", "1700000000001"]);
  assert.equal(await page.locator(".tq-row[data-id='1700000000001']").count(), 1, "Recent still lists it");
  // Next arrow: walks the list holding the current match, with wrap-around.
  await page.click(".tq-folder[data-id='f1']");
  await page.click(".tq-row[data-id='1700000000001'] .tq-row-name");
  await page.click("#refs-next");
  await eventually(async () => (await callsOf("loadReference")).at(-1)[0] === "1700000000002", "next wraps to the first");
  // New folder: appended, selected, renamed inline.
  await page.click(".tq-new-folder");
  await page.keyboard.type("Drafts");
  await page.keyboard.press("Enter");
  await eventually(async () => JSON.parse((await callsOf("setPresetFolders")).at(-1)[0]).folders.at(-1).name === "Drafts", "folder named");
  assert.equal(await text(".tq-list-empty"), "Drag matches here from Recent.");
  // Delete the current match from Recent: unloaded, gone from every folder.
  await page.click(".tq-folder[data-id='recent']");
  await page.locator(".tq-row[data-id='1700000000002']").hover();
  await page.click(".tq-row[data-id='1700000000002'] .tq-row-delete");
  assert.equal(await text(".tq-question"), "Delete this match everywhere?");
  await page.click(".tq-yes");
  await eventually(async () => (await callsOf("unloadMatch")).length === 1, "unloaded");
  await eventually(async () => (await text("#ref-btn-name")) === "No match selected", "no match");
  assert.ok(!JSON.parse((await callsOf("setPresetFolders")).at(-1)[0]).folders.some((f) => f.items.includes("1700000000002")));
  assert.deepEqual(errors, []);
  await page.close();
});

test("settings sheet: defaults editor sends once per burst; audio access; replay tutorial", async () => {
  const { page, errors, fake, callsOf, text, settled } = await openPage();
  await page.click("#settings-pick");
  assert.equal(await page.locator("#settings-pick").getAttribute("data-mode"), "x");
  await eventually(() => page.locator(".tq-def-section").count().then((n) => n === 8), "defaults table");
  assert.deepEqual(await page.locator(".tq-def-head").allTextContents(),
    ["Master", "Kick", "Snare", "Cym/Hats", "Drum bus", "Bass", "Vocals", "Everything else"]);
  // Vocals' width shows Master (100 %) plus its offset (−85 %).
  const vocalsWidth = page.locator(".tq-def-section[data-section='5'] [data-bar='3'] .tq-def-value");
  assert.equal(await vocalsWidth.textContent(), "15% \u221285%");
  await page.screenshot({ path: path.join(shots, "flow-defaults.png") });
  // Five bars within a quarter second: one send.
  const bars = [];
  for (let i = 0; i < 5; i++) bars.push(await page.locator(".tq-def-section[data-section='0'] [data-bar] .tq-def-bar").nth(i).boundingBox());
  // The presses land in one task, so a loaded machine cannot spread them past the quarter
  // second; after the one send no timer is left that could send again.
  await page.evaluate((points) => {
    Element.prototype.setPointerCapture = () => {}; // a synthetic pointer has nothing to capture
    const bars = document.querySelectorAll(".tq-def-section[data-section='0'] [data-bar] .tq-def-bar");
    points.forEach(([x, y], i) => {
      for (const type of ["pointerdown", "pointerup"])
        bars[i].dispatchEvent(new PointerEvent(type, { bubbles: true, button: 0, pointerId: 1, clientX: x, clientY: y }));
    });
  }, bars.map((bar) => [bar.x + bar.width * 0.25, bar.y + bar.height / 2]));
  await eventually(async () => (await callsOf("setUserDefaults")).length >= 1, "one send");
  const sent = await callsOf("setUserDefaults");
  assert.equal(sent.length, 1);
  assert.ok(Math.abs(sent[0][0].groups[0].amounts[5] - -0.75) < 0.02, "Amount stored as an offset against Match");
  assert.equal(sent[0][0].groups[0].hpHz > 0, false);
  await page.click(".tq-def-restore");
  await eventually(async () => (await callsOf("resetUserDefaults")).length === 1, "restore");
  assert.equal(await page.locator(".tq-def-section[data-section='0'] [data-bar='0'] .tq-def-value").textContent(), "100%");
  // Audio access: opening check, then live status; reset only after a reconnect with missing permission.
  await page.click(".tq-settings-cat[data-page='settings-audio']");
  await eventually(async () => (await text("#audio-access-status")) === "Connected. Receiving audio.", "receiving");
  assert.equal(await page.locator("#audio-access-reset").isVisible(), false);
  await settled();
  await page.screenshot({ path: path.join(shots, "flow-audio-access.png") });
  await fake(() => (window.__fake.state.access.meterDb = -120));
  await eventually(async () => (await text("#audio-access-status")) === "Connected, but no audio detected. Play your reference and check its volume.", "silent after 2 s");
  await fake(() => (window.__fake.state.access.status = 2));
  await page.click(".tq-aa-reconnect");
  await eventually(() => page.locator("#audio-access-reset").isVisible(), "reset offered");
  assert.match(await text("#audio-access-status"), /PulseAudio or PipeWire/);
  // Opening the sheet again shows the defaults first.
  await page.click("#settings-pick");
  await page.click("#settings-pick");
  assert.equal(await page.locator("#settings-menu").getAttribute("data-page"), "settings-defaults");
  // Replay tutorial closes the sheet and shows the tour even when seen.
  await fake(() => (window.__fake.state.tour = "main"));
  await page.click(".tq-replay");
  await eventually(() => page.locator("#tutorial-overlay").count(), "tour");
  assert.deepEqual((await callsOf("beginTutorial")).at(-1), [true]);
  assert.deepEqual(errors, []);
  await page.close();
});

test("page state: the open group, the presets folder and the settings sheet come back at start", async () => {
  const open = (page) => page.evaluate(() => document.getElementById("groups").classList.contains("tq-detail-open"));
  // The open group: read before the first status (held back until the state is read), and
  // read after it while no further status arrives (the view opens at once, not at a later
  // poll). The page reveals itself once the state is read, or by its own time without it.
  const cases = [
    {
      when: "before the first status",
      setup: () => (window.__fake.state.holds.getStatus = true),
      order: (page) => page.evaluate(() => window.__fake.release("getStatus")),
    },
    {
      when: "after the first status",
      setup: () => {
        window.__fake.state.holds.getUiState = true;
        const fake = window.__fake;
        const original = window.__JUCE__.backend.call;
        window.__JUCE__.backend.call = (name, args) =>
          name === "getStatus" && fake.state.polls >= 1 ? new Promise(() => {}) : original(name, args);
      },
      order: async (page) => {
        await eventually(() => page.locator(".tq-tile").count(), "the first status shown");
        assert.equal(await open(page), false);
        await page.evaluate(() => window.__fake.release("getUiState"));
      },
    },
  ];
  for (const { when, setup, order } of cases) {
    const { page, errors } = await openPage({ uiState: JSON.stringify({ openGroup: 3, presetFolder: "", resumeSettings: false }), setup, waitForTiles: false });
    await order(page);
    await eventually(() => open(page), "group view " + when);
    assert.deepEqual(errors, []);
    await page.close();
  }
  // The presets folder: the panel opens on it.
  {
    const { page, text } = await openPage({ uiState: JSON.stringify({ openGroup: null, presetFolder: "rock", resumeSettings: false }) });
    await page.click("#refs-btn");
    await eventually(async () => (await text("#presets-panel .tq-folder.tq-selected .tq-folder-name")) === "Rock", "Rock selected");
    await page.close();
  }
  // A saved request to resume the settings sheet opens it once, on its page, and is spent.
  for (const [resumePage, shown] of [["settings-audio", "settings-audio"], [undefined, "settings-defaults"], ["no-such-page", "settings-defaults"]]) {
    const { page, callsOf } = await openPage({ uiState: JSON.stringify({ openGroup: null, presetFolder: "pop", resumeSettings: true, resumePage }) });
    await eventually(() => page.locator("#settings-menu.tq-open").count(), "sheet reopened");
    assert.equal(await page.locator("#settings-menu").getAttribute("data-page"), shown);
    await eventually(async () => (await callsOf("setUiState")).length === 1, "state written back");
    assert.deepEqual(JSON.parse((await callsOf("setUiState"))[0][0]), { openGroup: null, presetFolder: "pop", resumeSettings: false });
    await page.close();
  }
  // A state that does not parse restores nothing and says why.
  {
    const { page, callsOf } = await openPage({ uiState: "{openGroup: 3" });
    await eventually(async () => (await callsOf("debugLog")).some((a) => String(a[0]).startsWith("restoreUiState failed: ")), "reported");
    assert.equal(await open(page), false);
    assert.equal(await page.locator("#settings-menu.tq-open").count(), 0);
    await page.close();
  }
});

test("renderers fail alone: the notice card keeps its own guard", async () => {
  const failed = { setup: () => Object.assign(window.__fake.status, { phase: 5, error: "No audio in file" }) };
  // The learn row broken: the notice still shows, and only the learn row is reported.
  {
    const { page, callsOf } = await openPage(failed);
    await page.evaluate(() => document.getElementById("learn-btn").remove());
    await eventually(async () => (await callsOf("debugLog")).some((a) => String(a[0]).startsWith("renderLearn failed: ")), "learn reported");
    await eventually(() => page.locator("#tq-notice").isVisible(), "notice shown");
    assert.equal((await callsOf("debugLog")).some((a) => String(a[0]).startsWith("renderNotice failed: ")), false);
    await page.close();
  }
  // The notice card broken: reported under its own name, and the learn row still renders.
  {
    const { page, fake, callsOf, text } = await openPage(failed);
    await page.evaluate(() => document.getElementById("tq-notice").remove());
    await eventually(async () => (await callsOf("debugLog")).some((a) => String(a[0]).startsWith("renderNotice failed: ")), "notice reported");
    await fake(() => Object.assign(window.__fake.status.learn, { state: 1 }));
    await eventually(async () => (await text("#learn-btn")) === "Cancel learn", "learn row renders");
    await page.close();
  }
});

test("defaults editor: a reload never loses a pending edit", async () => {
  const { page, errors, fake, callsOf } = await openPage();
  await page.click("#settings-pick");
  await eventually(() => page.locator(".tq-def-section").count().then((n) => n === 8), "defaults table");
  const widener = (v) => `.tq-def-section[data-section='master'] [data-choice='widener'] button[data-v='${v}']`;
  const choose = (v) => page.evaluate((sel) => document.querySelector(sel).click(), widener(v));
  const order = () => page.evaluate(() => window.__fake.calls.map((c) => c.name).filter((n) => /UserDefaults$/.test(n)));
  // An edit, then "Back" in the same moment: the edit is sent before the file is read again.
  await eventually(async () => (await order()).length >= 1, "first read");
  const start = (await order()).length;
  await page.evaluate((sel) => {
    document.querySelector(sel).click();
    document.querySelector(".tq-settings-back").click();
  }, widener(0));
  await eventually(async () => (await order()).length >= start + 2, "send and read");
  assert.deepEqual((await order()).slice(start), ["setUserDefaults", "getUserDefaults"]);
  assert.equal(await fake(() => window.__fake.state.defaults.global.widthAlgo), 0);
  await eventually(() => page.locator(widener(0) + ".tq-selected").count(), "the edit still shows");
  // A read that answers late, overtaken by an edit: the edit stands, and the next send holds it.
  await fake(() => (window.__fake.state.holds.getUserDefaults = true));
  const reads = (await callsOf("getUserDefaults")).length;
  await page.click(".tq-settings-back");
  await eventually(async () => (await callsOf("getUserDefaults")).length === reads + 1, "slow read asked");
  await choose(1);
  await eventually(async () => (await callsOf("setUserDefaults")).length === 2, "second send");
  await fake(() => window.__fake.release("getUserDefaults"));
  await eventually(() => fake(() => window.__fake.state.late >= 1), "the late answer delivered");
  assert.equal(await fake(() => window.__fake.state.defaults.global.widthAlgo), 1, "the plug-in holds the edit");
  assert.equal(await page.locator(widener(1) + ".tq-selected").count(), 1, "the page shows the edit");
  await choose(2);
  await eventually(async () => (await callsOf("setUserDefaults")).length === 3, "third send");
  assert.equal((await callsOf("setUserDefaults"))[2][0].global.widthAlgo, 2);
  assert.deepEqual(errors, []);
  await page.close();
});

test("first-run tour: recorded as seen, keys move and close it, the page comes back", async () => {
  const { page, errors, callsOf, text } = await openPage({ tour: "main" });
  await eventually(() => page.locator("#tutorial-overlay").count(), "tour shows");
  await eventually(async () => (await callsOf("tutorialVisible")).length === 1, "recorded as seen");
  assert.equal(await text(".tq-tour-title"), "Welcome to Tonequill");
  assert.equal(await text(".tq-tour-progress"), "1/6");
  await page.screenshot({ path: path.join(shots, "flow-tour-1.png") });
  await page.keyboard.press("ArrowRight");
  await eventually(async () => (await text(".tq-tour-title")) === "Set up your groups", "step 2");
  await page.keyboard.press("Enter");
  await eventually(async () => (await text(".tq-tour-title")) === "Learn your mix", "step 3");
  await page.screenshot({ path: path.join(shots, "flow-tour-3.png") });
  // Keys do not reach the page: "Escape" closes the tour, not an open panel.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator("#tutorial-overlay").count(), 0);
  assert.equal(await page.evaluate(() => [...document.getElementById("stage").children].some((c) => c.inert)), false);
  assert.deepEqual(errors, []);
  await page.close();
});

test("tour: another window holds it; the page asks ten times and shows nothing", async () => {
  const { page, callsOf, afterPolls } = await openPage({ tour: "busy" });
  await eventually(async () => (await callsOf("beginTutorial")).length === 10, "ten attempts");
  await afterPolls();
  assert.equal((await callsOf("beginTutorial")).length, 10);
  assert.equal(await page.locator("#tutorial-overlay").count(), 0);
  await page.close();
});
