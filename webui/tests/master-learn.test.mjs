// The master's Learn and library functions over the bridge, against the master and two
// receivers running in the session host: the page's own calls load a reference and learn.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, eventually } from "./support/browser.mjs";
import { startSession } from "./support/session.mjs";

let session, browser, page;

before(async () => {
  session = await startSession({
    tracks: [
      { name: "Bass", freq: 55 },
      { name: "Lead Vox", freq: 440, pulse: true },
    ],
    master: true,
  });
  browser = await launchBrowser();
  page = await browser.newPage();
  const url = session.page("master");
  await page.goto(url + "OFL.txt");
  await page.evaluate(async (base) => {
    window.bridge = await import(base + "juce/index.js");
    await window.__JUCE__.backend.ready;
  }, url);
});
after(async () => {
  await browser?.close();
  await session?.stop();
});

const call = (name, ...args) =>
  page.evaluate(([n, a]) => window.bridge.getNativeFunction(n)(...a), [name, args]);

function header() {
  const block = readFileSync(path.join(session.dir, "data", "Tonequill", "shared-v14.shm"));
  return { correctionsActive: block.readInt32LE(36), learnGeneration: block.readUInt32LE(40) };
}

test("startLearn learns the mix and the corrections go live", { timeout: 150000 }, async () => {
  await eventually(() => session.slot("Bass") && session.slot("Lead Vox"), "both receivers live");

  const library = await call("getLibrary");
  const factory = library.find((e) => e.factory);
  assert.ok(factory, "the factory references are listed");
  assert.equal(await call("loadReference", "../" + factory.id), false);
  assert.equal(await call("loadReference", factory.id), true);
  assert.equal(await call("getCurrentReferenceId"), factory.id);
  assert.equal(header().correctionsActive, 0, "nothing learned yet");

  const generation = header().learnGeneration;
  assert.equal(await call("startLearn"), true);
  await eventually(() => header().learnGeneration !== generation, "the learn started", 10000);
  await eventually(() => header().correctionsActive === 1, "the learn finished with corrections", 120000);

  // The learned match is saved, renamed, reloaded and deleted through the page's calls.
  const id = await call("saveMatchAs", "My mix");
  assert.match(id, /^[0-9]+$/);
  assert.equal(await call("getCurrentReferenceId"), id);
  assert.equal(await call("renameReference", id, "Renamed"), true);
  const entry = (await call("getLibrary")).find((e) => e.id === id);
  assert.equal(entry.name, "Renamed");
  assert.equal(entry.factory, false);
  assert.equal(await call("loadReference", id), true);
  assert.equal(header().correctionsActive, 1, "a learned mix corrects against the loaded entry at once");
  assert.equal(await call("deleteReference", id), true);
  assert.ok(!(await call("getLibrary")).some((e) => e.id === id));
});
