// The master's Learn, match and library functions over the bridge, against the master and
// two receivers running in the session host: the page's own calls load a reference, learn,
// edit the groups, compare, and save, load and restore the match.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, eventually, openBridge, callNative, HANG_MS } from "./support/browser.mjs";
import { loudness } from "./support/loudness.mjs";
import { startSession } from "./support/session.mjs";

let session, browser, page;
let factoryId, deletedId;

before(async () => {
  session = await startSession({
    tracks: [
      { name: "Bass", freq: 55 },
      { name: "Lead Vox", freq: 440, pulse: true },
    ],
    master: true,
  });
  browser = await launchBrowser();
  page = await openBridge(browser, session.page("master"));
});
after(async () => {
  await browser?.close();
  await session?.stop();
});

const call = (name, ...args) => callNative(page, name, ...args);

function header() {
  const block = readFileSync(path.join(session.dir, "data", "Tonequill", "shared-v14.shm"));
  return { correctionsActive: block.readInt32LE(36), learnGeneration: block.readUInt32LE(40) };
}

const dataDir = () => path.join(session.dir, "data", "Tonequill");
const libraryDir = () => path.join(dataDir(), "library");
// Waits for two more publications of the track's correction (its guard counter steps by two
// per write): the later one began after whatever was asked before, so the slot shows it.
async function republished(track) {
  const seq = session.slot(track).correctionSeq;
  await eventually(() => ((session.slot(track).correctionSeq - seq) >>> 0) >= 4, `${track}'s correction published again`);
}

test("before any reference: the library lists the factory references and nothing can be saved", async () => {
  const library = await call("getLibrary");
  assert.ok(library.length > 0);
  for (const entry of library) {
    assert.equal(entry.factory, true, entry.id);
    assert.match(entry.id, /^factory-/);
    assert.equal(typeof entry.genre, "string");
    assert.ok(!("date" in entry), entry.id);
  }
  assert.equal(await call("getCurrentReferenceId"), "");
  assert.equal(await call("saveMatchAs", "Nothing yet"), "");
  assert.equal(await call("loadReference", "factory-no-such-reference"), false);
  assert.equal(await call("getCurrentReferenceId"), "");

  // Unsafe ids delete and rename nothing, and say so; a folder beside the library survives.
  mkdirSync(path.join(dataDir(), "keep"), { recursive: true });
  mkdirSync(libraryDir(), { recursive: true });
  writeFileSync(path.join(libraryDir(), "keep.txt"), "");
  for (const id of ["", ".", "..", "../keep", "a/b", "a\\b", library[0].id]) {
    assert.equal(await call("deleteReference", id), false, JSON.stringify(id));
    assert.equal(await call("renameReference", id, "x"), false, JSON.stringify(id));
  }
  assert.ok(existsSync(path.join(dataDir(), "keep")));
  assert.ok(existsSync(path.join(libraryDir(), "keep.txt")), "an empty id never reaches the library folder itself");
  assert.equal((await call("getLibrary")).length, library.length);

  // The page's folder file: text only, written with CR LF line ends.
  assert.equal(await call("setPresetFolders", 5), false);
  assert.equal(await call("getPresetFolders"), "");
  assert.equal(await call("setPresetFolders", '{"folders":\n["Rock"]}'), true);
  assert.equal(readFileSync(path.join(dataDir(), "preset-folders.json"), "utf8"), '{"folders":\r\n["Rock"]}');
  assert.equal(await call("getPresetFolders"), '{"folders":\r\n["Rock"]}');
});

test("startLearn learns the mix and the corrections go live", { timeout: 2 * HANG_MS }, async () => {
  await eventually(() => session.slot("Bass") && session.slot("Lead Vox"), "both receivers live");

  const library = await call("getLibrary");
  const factory = library.find((e) => e.factory);
  assert.ok(factory, "the factory references are listed");
  factoryId = factory.id;
  assert.equal(await call("loadReference", "../" + factory.id), false);
  assert.equal(await call("loadReference", factory.id), true);
  assert.equal(await call("getCurrentReferenceId"), factory.id);
  assert.equal(header().correctionsActive, 0, "nothing learned yet");

  const generation = header().learnGeneration;
  assert.equal(await call("startLearn"), true);
  await eventually(() => header().learnGeneration !== generation, "the learn started");
  await eventually(() => header().correctionsActive === 1, "the learn finished with corrections");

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
  deletedId = id;
});


test("a deleted current entry stays current until the match is left", async () => {
  assert.ok(deletedId, "the learn test ran");
  assert.equal(await call("getCurrentReferenceId"), deletedId);
  assert.equal(header().correctionsActive, 1);
});

test("a group edit changes the corrections published for that group only", async () => {
  assert.equal(await call("loadReference", factoryId), true);
  const bass = session.slot("Bass");
  assert.notEqual(bass.resolvedStem, session.slot("Lead Vox").resolvedStem, "the two tracks sit in different groups");
  const group = bass.resolvedStem;
  // The other group's values are taken once the loaded reference's amounts are published
  // and have stopped moving.
  const edited = (s) => [s.hpHz, s.lpHz, s.trimDb, s.eqAmount];
  let vox;
  await eventually(async () => {
    const before = edited(session.slot("Lead Vox"));
    await republished("Lead Vox");
    vox = session.slot("Lead Vox");
    return session.slot("Bass").eqAmount > 0 && vox.eqAmount > 0 &&
      JSON.stringify(before) === JSON.stringify(edited(vox));
  }, "the groups' EQ amounts are published");

  assert.equal(await call("setStemFilter", group, 10, 30000), true); // clamped to 20 Hz and 20 kHz
  assert.equal(await call("setStemTrim", group, 40), true); // clamped to 24 dB
  assert.equal(await call("setStemAmount", group, 0, -3), true); // EQ offset clamped to -1
  await eventually(() => {
    const s = session.slot("Bass");
    return s.hpHz === 20 && s.lpHz === 20000 && s.trimDb === 24 && s.eqAmount === 0;
  }, "the edits reach the group's slot");
  assert.deepEqual(edited(session.slot("Lead Vox")), edited(vox));

  // The EQ range recomputes the learned curves at once.
  const curves = (s) => [...s.corrEqDb, ...s.corrFineDb];
  const learned = curves(session.slot("Bass"));
  assert.ok(learned.some((v) => Math.abs(v) > 0.1), `the learn left a curve to correct: ${learned}`);
  assert.equal(await call("setStemEqRange", group, 6000, 30000), true); // 5 kHz .. 20 kHz
  await eventually(() => curves(session.slot("Bass")).some((v, i) => Math.abs(v - learned[i]) > 0.05),
    "the curves are recomputed for the narrower range");

  // A stem outside 0..6 changes nothing and still answers true.
  assert.equal(await call("setStemTrim", 7, 3), true);
  assert.equal(await call("setStemFilter", -1, 100, 1000), true);
  await republished("Bass");
  assert.equal(session.slot("Bass").trimDb, 24);

  // Back to neutral for what follows.
  assert.equal(await call("setStemFilter", group, 0, 0), true);
  assert.equal(await call("setStemTrim", group, 0), true);
  assert.equal(await call("setStemAmount", group, 0, 0), true);
  assert.equal(await call("setStemEqRange", group, 0, 0), true);
  await eventually(() => session.slot("Bass").trimDb === 0 && session.slot("Bass").hpHz === 0, "neutral again");
});

test("each saved match keeps its own edits; save as, rename and odd entries", async () => {
  const group = session.slot("Bass").resolvedStem;
  assert.equal(await call("getCurrentReferenceId"), factoryId);

  // Saved while a factory reference is current: all five files, no stems.
  const a = await call("saveMatchAs", "  Entry A ");
  assert.match(a, /^[0-9]+$/);
  assert.equal(await call("getCurrentReferenceId"), a);
  const files = readdirSync(path.join(libraryDir(), a)).sort();
  assert.deepEqual(files, ["fine.bin", "name.txt", "profile.bin", "settings.json", "width.bin"]);
  assert.equal(readFileSync(path.join(libraryDir(), a, "name.txt"), "utf8"), "Entry A");

  // Edit A, leave it for the factory reference, come back: the edit returns with A.
  assert.equal(await call("setStemTrim", group, 5), true);
  await eventually(() => session.slot("Bass").trimDb === 5, "A's trim is published");
  assert.equal(await call("loadReference", factoryId), true);
  await eventually(() => session.slot("Bass").trimDb === 0, "the factory reference starts from the defaults");
  assert.equal(await call("loadReference", a), true);
  await eventually(() => session.slot("Bass").trimDb === 5, "A's edit comes back");
  assert.equal(await call("loadReference", a), true);
  await republished("Bass");
  assert.equal(session.slot("Bass").trimDb, 5, "loading the current entry keeps its edits");

  // Names: a clash in other letter case gets a numbered suffix; blanks only save nothing;
  // renaming an entry to its own name keeps it.
  const b = await call("saveMatchAs", " entry a");
  assert.equal((await call("getLibrary")).find((e) => e.id === b).name, "entry a (1)");
  assert.equal(await call("saveMatchAs", "   "), "");
  assert.equal(await call("renameReference", a, "Entry A"), true);
  assert.equal((await call("getLibrary")).find((e) => e.id === a).name, "Entry A");

  // An entry of the oldest profile layout loads; a profile of no known size does not.
  const profile = readFileSync(path.join(libraryDir(), a, "profile.bin"));
  for (const [size, loads] of [[1120, true], [1000, false]]) {
    const id = String(1000000 + size);
    mkdirSync(path.join(libraryDir(), id));
    writeFileSync(path.join(libraryDir(), id, "profile.bin"), profile.subarray(0, size));
    writeFileSync(path.join(libraryDir(), id, "name.txt"), `Old ${size}`);
    const current = await call("getCurrentReferenceId");
    assert.equal(await call("loadReference", id), loads, `${size} bytes`);
    assert.equal(await call("getCurrentReferenceId"), loads ? id : current);
  }
  for (const id of [b, "1001120", "1001000"]) assert.equal(await call("deleteReference", id), true);
  assert.equal(await call("loadReference", a), true);
});

test("the comparison plays Before and After at the same loudness", { timeout: 2 * HANG_MS }, async () => {
  // Trims that make After plainly louder than Before, then the level match is measured.
  const groups = [session.slot("Bass").resolvedStem, session.slot("Lead Vox").resolvedStem];
  for (const g of groups) assert.equal(await call("setStemTrim", g, 8), true);
  assert.equal(await call("setLevelMatch", true), true);
  assert.equal(await call("setComparison", false), true);
  // The new trims restart the level match (seen as not measured); it listens for five seconds
  // after the first and then reports itself measured.
  const measured = async () => (await call("getStatus")).comparison?.ready === true;
  await eventually(async () => !(await measured()), "the level match restarted");
  await eventually(measured, "the level match measured");

  const file = (name) => path.join(session.dir, name + ".wav");
  // Each switch is waited for where the receivers show it (the gain they apply: 0 exactly
  // while they do not correct, the trims and more while they do), and each take then starts
  // with a second of audio left out of the measurement: the receivers glide to a new
  // correction with a 0.35 s time constant, so a second of audio is the window of that
  // glide, counted in the audio itself, not on the wall clock.
  const applied = () => groups.map((_, i) => session.slot(["Bass", "Lead Vox"][i]).appliedGainDb);
  const lead = 1;
  await eventually(() => applied().every((db) => db !== 0), "the receivers correct");
  await session.take(3 + lead, file("after"));
  assert.equal(await call("setComparison", true), true);
  assert.equal(header().correctionsActive, 0, "Before plays the mix uncorrected");
  await eventually(() => applied().every((db) => db === 0), "the receivers stop correcting");
  await session.take(3 + lead, file("before"));
  assert.equal(await call("setComparison", false), true);
  assert.equal(await call("setLevelMatch", false), true);
  await eventually(() => applied().every((db) => db !== 0), "the receivers correct again");
  await session.take(3 + lead, file("unmatched"));

  const [after, beforeLufs, unmatched] = loudness(lead, file("after"), file("before"), file("unmatched"));
  assert.ok(Math.abs(after - beforeLufs) < 1.0, `After ${after} LUFS vs Before ${beforeLufs} LUFS`);
  assert.ok(unmatched - beforeLufs > 4.0, `without the level match After is louder: ${unmatched} vs ${beforeLufs}`);
  for (const g of groups) assert.equal(await call("setStemTrim", g, 0), true);
});

test("the saved plug-in state brings the match back", async () => {
  const group = session.slot("Bass").resolvedStem;
  const id = await call("getCurrentReferenceId");
  assert.match(id, /^[0-9]+$/);
  assert.equal(await call("setStemTrim", group, -7), true);
  assert.equal(await call("setStemFilter", group, 90, 0), true);
  await eventually(() => session.slot("Bass").trimDb === -7 && session.slot("Bass").hpHz === 90, "the edits are live");

  const saved = await session.command({ cmd: "saveState", channel: "mix" });
  assert.ok(saved.state, JSON.stringify(saved));

  // Leave the match: no reference, the defaults' settings, no corrections.
  assert.equal(await call("unloadMatch"), true);
  assert.equal(await call("getCurrentReferenceId"), "");
  await eventually(() => header().correctionsActive === 0 && session.slot("Bass").trimDb === 0, "the match is left");

  assert.deepEqual(await session.command({ cmd: "loadState", channel: "mix", state: saved.state }), { loaded: true });
  assert.equal(await call("getCurrentReferenceId"), id);
  await eventually(() => {
    const s = session.slot("Bass");
    return s.trimDb === -7 && s.hpHz === 90 && header().correctionsActive === 1;
  }, "the restored state corrects with its edits");
});
