// The flow controls' and the presets panel's rules, without a browser.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as L from "../master-flow-logic.js";
import * as B from "../master-library-logic.js";

const status = (over = {}) => ({ learn: { state: 0 }, panels: [], ...over });

test("learn label, progress and stage texts", () => {
  const cases = [
    [{ state: 0 }, "Learn my mix", ""],
    [{ state: 4, learned: true }, "Re-learn my mix", ""],
    [{ state: 1 }, "Cancel learn", "Press play in your DAW. A busy section works best."],
    [{ state: 5 }, "Cancel learn", "Checking your routing"],
    [{ state: 2 }, "Cancel learn", "Listening to your whole mix"],
    [{ state: 3, stageIndex: 2, stageCount: 4, activeStem: 0 }, "Cancel learn", "Measuring Kick (2 of 3)"],
    [{ state: 3, stageIndex: 0, stageCount: 1, activeStem: 6 }, "Cancel learn", "Measuring Drum bus (0 of 1)"],
    [{ state: 3, activeStem: -1 }, "Cancel learn", "Measuring"],
    [{ state: 2, message: "Play your mix louder" }, "Cancel learn", "Play your mix louder"],
  ];
  for (const [learn, label, stage] of cases) {
    assert.equal(L.learnLabel(status({ learn })), label, JSON.stringify(learn));
    assert.equal(L.learnStageText(status({ learn })), stage, JSON.stringify(learn));
  }
  assert.equal(L.learnRest(status({ learn: { state: 3, stageIndex: 1, stageProgress: 0.5, stageCount: 3 } })), 50);
  assert.equal(L.learnRest(status({ learn: { state: 3, stageIndex: 4, stageProgress: 1, stageCount: 0 } })), 0, "clamped, count at least 1");
  assert.equal(L.learnRest(status({ learn: { state: 4, stageIndex: 1, stageCount: 2 } })), 0, "not learning");
});

test("notice text: first rule that applies", () => {
  const cases = [
    [{ learn: { state: 3, waitingStem: 2, message: "Play the snare" } }, "Play the snare"],
    [{ learn: { state: 3, waitingStem: -1, message: "Play the snare" } }, ""],
    [{ learn: { state: 0, message: "No receivers", notice: "Other" } }, "No receivers"],
    [{ learn: { state: 4, notice: "Bass was silent" }, phase: 5, error: "x" }, "Bass was silent"],
    [{ learn: { state: 0 }, phase: 5, error: "Decoder failed" }, "The reference could not be analysed. Decoder failed"],
    [{ learn: { state: 0 }, phase: 5, error: "Cancelled" }, ""],
  ];
  for (const [s, want] of cases) assert.equal(L.noticeText(s), want, JSON.stringify(s));
});

test("a failed take says what happened and what to do", () => {
  const cases = [
    [{ alive: false, status: 1 }, /audio helper is not running/],
    [{ alive: true, status: 2 }, /refused/],
    [{ alive: true, status: 3 }, /no output/],
    [{ alive: true, status: 4 }, /PulseAudio or PipeWire does not answer/],
    [{ alive: true, status: 1 }, /^Recording failed\. Press Record/],
  ];
  for (const [helper, text] of cases) {
    const said = L.takeFailedText({ helper: { ...helper, recordState: 3 } });
    assert.match(said, text);
    assert.match(said, /Record/, "it says what to do");
  }
});

test("a failed take shows in every record box that shows the take", () => {
  const cases = [
    [{ takeHere: true, take: [] }, true, "started here, before any reading"],
    [{ takeHere: false, take: [[0.1, 0.5]] }, true, "started elsewhere, drawn here"],
    [{ takeHere: false, take: [] }, false, "no take in this box"],
    [{}, false, "a fresh box"],
  ];
  for (const [flow, shows, what] of cases) assert.equal(L.showsTake(flow), shows, what);
});

test("a preview that cannot start gives its reason, and only then", () => {
  const cases = [
    [{ state: 0, error: "Audio decoder not installed" }, "Audio decoder not installed"],
    [{ state: 0, error: "" }, ""],
    [{ state: 1, error: "That file is too short to analyse" }, ""],
    [{ state: 2 }, ""],
    [{ state: 0 }, ""],
    [undefined, ""],
  ];
  for (const [preview, why] of cases) assert.equal(L.previewFailure(preview), why, JSON.stringify(preview));
});

test("match button, add button, knob lock and comparison face", () => {
  assert.deepEqual(L.matchButton({ profileValid: true, sourceName: "" }).name, "Reference");
  assert.deepEqual(L.matchButton({ phase: 5, error: "Bad file" }), { name: "Analysis failed", tip: "Bad file", empty: false, failed: true });
  assert.equal(L.matchButton({ phase: 5, error: "Cancelled", separatorInstalled: false }).name, "Separator not installed");
  assert.equal(L.matchButton({}).name, "No match selected");
  // A refused data folder says so, ahead of the missing programs it also implies.
  assert.deepEqual(L.matchButton({ importUnavailable: "Why", separatorInstalled: false }), { name: "Import unavailable", tip: "Why", empty: true, failed: false });
  assert.deepEqual(L.addButton({ phase: 2, progress: 0.456, preview: { name: "a.wav" } }), { fill: 46, title: "Analysing \u201ca.wav\u201d" });
  assert.deepEqual(L.addButton({ phase: 2, progress: 0.1, capturePendingName: "Take" }).title, "Analysing \u201cTake\u201d");
  assert.deepEqual(L.addButton({ phase: 4 }), { fill: null, title: "Add a match" });

  const learnedNoMatch = status({ learn: { state: 4, learned: true }, panels: [{ learnedValid: true }, { learnedValid: false }] });
  assert.equal(L.knobLockReason(status(), null), "Learn your mix to make changes");
  assert.equal(L.knobLockReason(learnedNoMatch, 0), "Select a match to make changes");
  const matched = { ...learnedNoMatch, profileValid: true };
  assert.equal(L.knobLockReason(matched, 1), "Learn this receiver to make changes");
  assert.equal(L.knobLockReason(matched, 0), null);
  assert.equal(L.knobLockReason(matched, null), null);

  assert.equal(L.compareFace(learnedNoMatch), "before");
  assert.equal(L.compareFace({ ...matched, comparison: { before: false } }), "after");
  assert.equal(L.compareFace({ ...matched, comparison: { before: true } }), "before");
  assert.equal(L.compareFace({ ...matched, audition: { stem: 7, mode: 2 } }), "reference");
  assert.equal(L.compareFace(status()), null);
  assert.equal(L.nothingToPlay({ profileValid: true, audition: { mixAvailable: false }, phase: 0 }), true);
  assert.equal(L.nothingToPlay({ profileValid: true, audition: { mixAvailable: false }, phase: 2 }), false);
});

test("edited match and the save box's name", () => {
  const s = { profileValid: true, currentMatchId: "7", tunedMatches: [] };
  assert.equal(L.matchEdited(s, new Set()), false);
  assert.equal(L.matchEdited(s, new Set(["7"])), true);
  assert.equal(L.matchEdited({ ...s, tunedMatches: [7] }, new Set()), true, "ids compared as text");
  assert.equal(L.matchEdited({ ...s, currentMatchId: "" }, new Set([""])), false);
  for (const [name, want] of [["Song", "Song edited"], ["", "Match edited"], ["Song Edited", "Song Edited"], ["Song EDITED", "Song EDITED"], ["Unedited", "Unedited edited"]])
    assert.equal(L.proposedSaveName({ sourceName: name }), want);
});

test("preview peaks, selection drag and the record box's bins", () => {
  assert.deepEqual(L.normalisePeaks([0.01, 0.02]).map((v) => +v.toFixed(9)), [0.2, 0.4], "quiet files are divided by 0.05");
  assert.deepEqual(L.normalisePeaks([0.5, 0.25, "x"]), [1, 0.5, 0]);
  assert.equal(L.showsChooseHint({ durationSec: 30.04, selLenSec: 30 }), false);
  assert.equal(L.showsChooseHint({ durationSec: 30.06 }), true);
  assert.equal(L.dragSelectionStart(50, 10, 120, 30), 40);
  assert.equal(L.dragSelectionStart(110, 10, 120, 30), 90, "the selection stays inside the file");
  assert.equal(L.dragSelectionStart(5, 10, 20, 30), 0, "a short file keeps its selection at 0");
  assert.ok(Math.abs(L.meterLevel(undefined) - 1e-5) < 1e-12, "a missing reading counts as -100 dB");
  assert.equal(L.meterLevel(6), 1);
  // Readings fall into bins; a bin takes the largest; a gap repeats the one before; nothing after the last.
  const bins = L.binTake([[0, 0.2], [0.05, 0.6], [0.3, 0.1], [0.9, 0.5]], 1, 10);
  assert.deepEqual(bins, [0.6, 0.6, 0.6, 0.1, 0.1, 0.1, 0.1, 0.1, 0.1, 0.5]);
  assert.equal(L.binTake([[1, 0.3]], 30, 240).length, 9);
  assert.equal(L.takeSpan([[0.2, 1]], false), 0.5);
  assert.equal(L.takeSpan([[12, 1]], true), 30);
});

test("audio-access texts and the signal strip", () => {
  const ok = { supported: true, available: true, alive: true, status: 1 };
  assert.equal(L.actionText("inspect", {}).text, L.AUDIO_TEXTS.unsupported);
  assert.deepEqual(L.actionText("reconnect", { supported: true, error: "Helper missing" }), { text: "Helper missing", ready: false });
  assert.equal(L.actionText("reconnect", ok).text, "Play your reference now to verify capture.");
  assert.equal(L.actionText("inspect", ok).text, "Open Record and play your reference to verify capture.");
  assert.equal(L.actionText("privacy", ok).text, L.AUDIO_TEXTS.afterPrivacy);
  assert.equal(L.actionText("reset", { ...ok, message: "Nothing to reset here." }).text, "Nothing to reset here.");
  const cases = [
    [{ available: false, status: 2 }, false, "Audio capture is not connected. Try Reconnect."],
    [{ available: true, alive: true, status: 2 }, false, L.AUDIO_TEXTS.noPermission],
    [{ available: true, alive: false, status: 1 }, false, "Audio capture starts when you open Record."],
    [{ available: true, alive: true, status: 4 }, false, "Audio capture is unavailable. Try Reconnect."],
    [{ available: true, alive: true, status: 5 }, false, "Waiting for audio capture\u2026"],
    [{ available: true, alive: true, status: 9 }, false, "Audio capture status is unknown. Try Reconnect."],
    [ok, true, "Connected. Receiving audio."],
    [ok, false, "Connected, but no audio detected. Play your reference and check its volume."],
  ];
  for (const [r, recent, want] of cases) assert.equal(L.statusText(r, recent), want);
  const readings = Array.from({ length: 216 }, (_, i) => i / 1000);
  const bars = L.stripBars(readings);
  assert.equal(bars.length, 52);
  assert.equal(bars[51], 0.215, "newest at the right, largest of four");
  assert.equal(bars[0], 0.011, "52 bars of 4 leave the 8 oldest readings out");
  assert.deepEqual(L.stripBars([0.5]).slice(-2), [0, 0.5]);
});

test("tour card placement and arrow", () => {
  const view = { width: 620, height: 428 };
  // An anchor at the top: the card goes below it.
  let c = L.placeCard({ left: 10, top: 10, width: 100, height: 20 }, { width: 250, height: 120 }, view);
  assert.deepEqual([c.left, c.top], [7, 41]);
  // An anchor at the bottom: below would overlap after clamping, above does not.
  c = L.placeCard({ left: 20, top: 330, width: 150, height: 90 }, { width: 250, height: 120 }, view);
  assert.equal(c.top, 330 - 11 - 120);
  // A tall anchor filling the height: the side with room wins (right before left).
  c = L.placeCard({ left: 100, top: 0, width: 100, height: 428 }, { width: 250, height: 120 }, view);
  assert.equal(c.left, 211);
  const a = L.cardArrow({ left: 0, top: 100, width: 50, height: 50 }, { left: 200, top: 110, width: 20, height: 20 });
  assert.deepEqual(a, { from: { x: 50, y: 120 }, to: { x: 200, y: 120 } });
});

test("folders document: normalising, counting, filing, reordering", () => {
  for (const text of ["", "not json", "[]", "{}"]) {
    const doc = B.normaliseFolders(text);
    assert.deepEqual(doc.folders.map((f) => f.id), ["pop", "hiphop", "rnb", "rock", "electronic", "country"]);
    assert.ok(doc.folders.every((f) => f.builtin && f.items.length === 0));
  }
  const doc = B.normaliseFolders(JSON.stringify({ version: 1, folders: [
    { id: "rock", items: ["a", "a", 5] }, { id: "rock", items: ["b"] }, { id: "recent", items: ["c"] },
    { id: "f9", items: ["a"] }, { id: 3, name: "x" }, null] }));
  assert.deepEqual(doc.folders.find((f) => f.id === "rock").items, ["a", "5"], "the first genre folder gives its items; duplicates go");
  assert.deepEqual(doc.folders.slice(6), [{ id: "f9", name: "Folder", builtin: false, items: ["a"] }]);
  assert.equal(doc.folders[3].name, "Rock");

  const library = [
    { id: "a", name: "Alpha One", factory: false }, { id: "b", name: "beta", factory: false },
    { id: "factory-rock-1", name: "Rock One", factory: true, genre: "rock" }, { id: "factory-pt-pop-1", name: "Pop One", factory: true, genre: "pop" },
  ];
  assert.deepEqual(B.listRows("rock", library, doc).map((e) => e.id), ["factory-rock-1", "a"]);
  assert.equal(B.folderCount(doc.folders[3], library), 2, "the missing id 5 is not counted");
  assert.deepEqual(B.listRows("search", library, doc, "one  ALPHA").map((e) => e.id), ["a"]);
  assert.deepEqual(B.listRows("search", library, doc, "one").map((e) => e.id), ["a", "factory-rock-1", "factory-pt-pop-1"]);
  for (const [entry, tag] of [
    [library[0], "Yours"],
    [{ id: "factory-pt-0123456789", name: "From a song", factory: true, genre: "pop" }, "Inspired by"],
    [library[2], null],
    [{ id: "factory-gt-0000000001", name: "Pop template 1", factory: true, genre: "pop" }, null],
    [{ id: "factory-pt-0123456789", name: "A copy of one", factory: false }, "Yours"],
  ]) assert.equal(B.rowTag(entry), tag, entry.id);
  B.fileInto(doc, "f9", "a");
  B.fileInto(doc, "f9", "b");
  assert.deepEqual(doc.folders[6].items, ["a", "b"]);
  assert.deepEqual(B.reorder(["x", "a", "b", "gone"], ["a", "b", "x"], "x", 2), ["a", "b", "x", "gone"]);
  assert.equal(B.validView("f9", doc, ""), "f9");
  assert.equal(B.validView("f1", doc, ""), "recent");
  assert.equal(B.validView("search", doc, "  "), "recent");
  assert.equal(B.emptyText("f9", [], ""), "Nothing in here yet.");
});

test("match arrows: the list holding the current match, wrap-around", () => {
  const library = [{ id: "a", factory: false }, { id: "b", factory: false }, { id: "factory-pop-1", factory: true, genre: "pop" }];
  const doc = B.normaliseFolders(JSON.stringify({ folders: [{ id: "f1", name: "Mine", items: ["b", "a"] }] }));
  let rows = B.arrowList("f1", "a", library, doc, "");
  assert.deepEqual(rows.map((e) => e.id), ["b", "a"]);
  assert.equal(B.arrowTarget(rows, "a", true), "b", "next on the last wraps to the first");
  assert.equal(B.arrowTarget(rows, "b", false), "a");
  rows = B.arrowList("pop", "", library, doc, "");
  assert.equal(B.arrowTarget(rows, "", true), "factory-pop-1", "no match: the first of the selected folder");
  rows = B.arrowList("rock", "", library, doc, "");
  assert.deepEqual(rows.map((e) => e.id), ["a", "b"], "an empty folder falls back to Recent");
  assert.equal(B.arrowTarget([{ id: "a" }], "a", true), null);
  assert.equal(B.arrowTarget([], "", true), null);
});

test("defaults editor: group values are the Master value plus an offset", () => {
  assert.equal(B.groupShown(1, -0.85), 0.15000000000000002);
  assert.equal(B.groupOffsetFor(0.25, 1), -0.75);
  assert.equal(B.groupOffsetFor(1, 0), 1);
  assert.equal(B.groupShown(0.5, 0.8), 1);
  assert.deepEqual(B.DEFAULT_GROUP_ORDER, [0, 1, 2, 6, 3, 5, 4]);
});
