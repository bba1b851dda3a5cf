// Pure rules behind the master page's flow controls: Learn, the comparison, the notice, the
// header's match button, the add/record/save boxes and the settings pages. No DOM here, so the
// rules run under node's test runner as they run in the page.

import { clamp } from "./master-format.js";
import { GROUP_NAMES } from "./page-layout.js";

export const LEARNING_STATES = new Set([1, 2, 3, 5]);

export const learning = (s) => LEARNING_STATES.has(s?.learn?.state);
export const learned = (s) => s?.learn?.learned === true;
export const anyGroupLearned = (s) => learned(s) || (s?.panels || []).some((p) => p && p.learnedValid === true);
export const matchLoaded = (s) => s?.profileValid === true;
export const importRuns = (s) => [1, 2, 3].includes(s?.phase);
export const nothingToPlay = (s) =>
  !matchLoaded(s) || (s?.audition?.mixAvailable === false && !importRuns(s));
export const groupPresent = (s) => (s?.panels || []).some((p) => p && (p.hasReceiver || p.memberCount > 0));
export const importFailed = (s) => s?.phase === 5 && !!s?.error && s.error !== "Cancelled";

/** The current match counts as edited when it is loaded, has an id, and was changed here or tuned. */
export function matchEdited(s, editedHere) {
  const id = s?.currentMatchId;
  if (!matchLoaded(s) || !id) return false;
  return editedHere.has(id) || (s.tunedMatches || []).map(String).includes(id);
}

// ---- Learn button and status line ----
export function learnLabel(s) {
  if (learning(s)) return "Cancel learn";
  return learned(s) ? "Re-learn my mix" : "Learn my mix";
}

export function learnProgress(s) {
  if (!learning(s)) return 0;
  const l = s.learn;
  return clamp(((l.stageIndex || 0) + (l.stageProgress || 0)) / Math.max(1, l.stageCount || 0), 0, 1);
}

/** The `--learn-rest` percentage of the button's fill. */
export const learnRest = (s) => (learning(s) ? 100 - Math.round(learnProgress(s) * 100) : 0);

export function learnStageText(s) {
  const l = s?.learn || {};
  if (l.message) return l.message;
  switch (l.state) {
    case 1: return "Press play in your DAW. A busy section works best.";
    case 5: return "Checking your routing";
    case 2: return "Listening to your whole mix";
    case 3: {
      const name = GROUP_NAMES[l.activeStem];
      if (!name) return "Measuring";
      return "Measuring " + name + " (" + (l.stageIndex || 0) + " of " + Math.max(1, (l.stageCount || 0) - 1) + ")";
    }
    default: return "";
  }
}

/** The notice card's text, the first rule that applies, or "". */
export function noticeText(s) {
  const l = s?.learn || {};
  if (learning(s)) return (l.waitingStem ?? -1) >= 0 && l.message ? l.message : "";
  if (l.message) return l.message;
  if (l.notice) return l.notice;
  if (importFailed(s)) return "The reference could not be analysed. " + s.error;
  return "";
}

/** Which header tip (if any) explains why a knob does not turn. */
export function knobLockReason(s, groupOfKnob) {
  if (!anyGroupLearned(s)) return "Learn your mix to make changes";
  if (!matchLoaded(s)) return "Select a match to make changes";
  if (groupOfKnob !== null && groupOfKnob !== undefined && !s?.panels?.[groupOfKnob]?.learnedValid)
    return "Learn this receiver to make changes";
  return null;
}

// ---- comparison ----
export function compareFace(s) {
  if (!learned(s) && !(s?.audition?.stem === 7 && s?.audition?.mode === 2)) return null;
  if (s?.audition?.stem === 7 && s?.audition?.mode === 2) return "reference";
  if (!matchLoaded(s) || s?.comparison?.before) return "before";
  return "after";
}

// ---- a failed take: what happened and what to do ----
// helper.status: 2 the server refused, 3 it has no output, 4 capture failed or stopped.
export function takeFailedText(s) {
  const h = s?.helper || {};
  if (!h.alive) return "Recording stopped: the audio helper is not running. Press Record to start it again.";
  if (h.status === 2) return "Recording failed: the sound server refused it. Check that PulseAudio or PipeWire runs as your user, then press Record again.";
  if (h.status === 3) return "Recording failed: the sound server has no output to record. Choose an output device, then press Record again.";
  if (h.status === 4) return "Recording failed: PulseAudio or PipeWire does not answer. Start your sound server, then press Record again.";
  return "Recording failed. Press Record to try again.";
}

// ---- header match button ----
export function matchButton(s) {
  if (matchLoaded(s)) {
    const name = s.sourceName || "Reference";
    return { name, tip: importFailed(s) ? s.error : name, empty: false, failed: false };
  }
  if (importFailed(s)) return { name: "Analysis failed", tip: s.error, empty: false, failed: true };
  if (s?.importUnavailable) return { name: "Import unavailable", tip: s.importUnavailable, empty: true, failed: false };
  if (s?.separatorInstalled === false) return { name: "Separator not installed", tip: "Separator not installed", empty: true, failed: false };
  return { name: "No match selected", tip: "No match selected", empty: true, failed: false };
}

export function importName(s) {
  return s?.jobName || s?.preview?.name || s?.capturePendingName || "match";
}

export function addButton(s) {
  if (importRuns(s)) return { fill: Math.round(clamp(s.progress || 0, 0, 1) * 100), title: "Analysing \u201c" + importName(s) + "\u201d" };
  return { fill: null, title: "Add a match" };
}

// ---- add box: preview ----
export function normalisePeaks(peaks) {
  const list = (Array.isArray(peaks) ? peaks : []).map((v) => (typeof v === "number" && Number.isFinite(v) ? Math.abs(v) : 0));
  const top = Math.max(0.05, ...list);
  return list.map((v) => v / top);
}

/** Why the chosen file gives no preview ("" while one loads or plays, or none failed). */
export const previewFailure = (preview) =>
  (preview?.state || 0) === 0 && typeof preview?.error === "string" ? preview.error : "";

export const selectionLength = (preview) => (typeof preview?.selLenSec === "number" && preview.selLenSec > 0 ? preview.selLenSec : 30);
export const showsChooseHint = (preview) => (preview?.durationSec || 0) > selectionLength(preview) + 0.05;

/** The selection's new start while it is dragged: the grab keeps its offset inside the selection. */
export function dragSelectionStart(time, grabOffset, duration, length) {
  return clamp(time - grabOffset, 0, Math.max(0, duration - length));
}

// ---- record box ----
/** The record box shows a take when it started one or drew one's readings: a take that failed
    says why there, whichever box started it. */
export const showsTake = (flow) => !!flow?.takeHere || (flow?.take?.length || 0) > 0;

export const meterLevel = (db) => clamp(Math.pow(10, (typeof db === "number" && Number.isFinite(db) ? db : -100) / 20), 0, 1);

/** Readings (pairs of seconds and level) into `bins` bars over `span` seconds: each bin the largest
    reading that falls in it, an empty bin repeating the one before. Bins after the last reading
    are not part of the take yet and are left out. */
export function binTake(readings, span, bins = 240) {
  const out = new Array(bins).fill(null);
  for (const [t, v] of readings) {
    const i = Math.min(bins - 1, Math.max(0, Math.floor((t / span) * bins)));
    out[i] = out[i] === null ? v : Math.max(out[i], v);
  }
  let last = 0;
  const end = out.reduce((e, v, i) => (v === null ? e : i + 1), 0);
  return out.slice(0, end).map((v) => (v === null ? last : (last = v)));
}

/** How long the take drawing spans: 30 s while recording, the take's own length (≥ 0.5 s) after. */
export function takeSpan(readings, recording) {
  if (recording) return 30;
  return Math.max(0.5, ...readings.map(([t]) => t));
}

// ---- save box ----
export function proposedSaveName(s) {
  const name = s?.sourceName || "Match";
  return /(^|\s)edited$/i.test(name.trim()) ? name : name + " edited";
}

// ---- audio-access page ----
// The Linux counterparts of the sentences that speak of system privacy settings: nothing here
// needs a permission, the sound server (PulseAudio or PipeWire) shares what the computer plays.
export const AUDIO_TEXTS = {
  checking: "Checking audio access\u2026",
  reconnecting: "Reconnecting audio capture\u2026",
  unsupported: "Audio access repair needs PulseAudio or PipeWire, and neither answers.",
  afterPrivacy: "Linux has no audio permission to grant: PulseAudio or PipeWire shares what your computer plays. Open Record and play your reference.",
  afterReconnect: "Play your reference now to verify capture.",
  afterInspect: "Open Record and play your reference to verify capture.",
  threw: "Audio access check failed. Close and reopen the plugin window, then try again.",
  notAvailable: "Audio capture is not connected. Try Reconnect.",
  noPermission: "Audio capture was refused. Linux has no permission to grant; check that PulseAudio or PipeWire is running.",
  notAlive: "Audio capture starts when you open Record.",
  unavailable: "Audio capture is unavailable. Try Reconnect.",
  waiting: "Waiting for audio capture\u2026",
  unknown: "Audio capture status is unknown. Try Reconnect.",
  receiving: "Connected. Receiving audio.",
  silent: "Connected, but no audio detected. Play your reference and check its volume.",
  statusFailed: "Could not read audio capture status. Try Reconnect.",
  resetQuestion: "Reset the Brontiva Plugins audio access? Linux asks no permission; the audio helper reconnects to PulseAudio or PipeWire.",
};

export function actionText(action, result) {
  if (!result || !result.supported) return { text: AUDIO_TEXTS.unsupported, ready: false };
  if (result.error) return { text: String(result.error), ready: false };
  // The plug-in may say itself what the privacy and reset actions did on this system.
  if (action === "privacy" || action === "reset")
    return { text: typeof result.message === "string" && result.message ? result.message : AUDIO_TEXTS.afterPrivacy, ready: true };
  if (action === "reconnect") return { text: AUDIO_TEXTS.afterReconnect, ready: true };
  return { text: AUDIO_TEXTS.afterInspect, ready: true };
}

export const capturing = (r) => !!(r && r.available && r.alive && r.status === 1);

export function statusText(r, recentAudio) {
  if (!r.available) return AUDIO_TEXTS.notAvailable;
  if (r.status === 2) return AUDIO_TEXTS.noPermission;
  if (!r.alive) return AUDIO_TEXTS.notAlive;
  if (r.status === 3 || r.status === 4) return AUDIO_TEXTS.unavailable;
  if (r.status === 0 || r.status === 5) return AUDIO_TEXTS.waiting;
  if (r.status !== 1) return AUDIO_TEXTS.unknown;
  return recentAudio ? AUDIO_TEXTS.receiving : AUDIO_TEXTS.silent;
}

/** The signal strip's 52 bars: each the largest of 4 consecutive readings, newest at the right. */
export function stripBars(readings, bars = 52, per = 4) {
  const out = new Array(bars).fill(0);
  const n = readings.length;
  for (let b = 0; b < bars; b++) {
    const end = n - (bars - 1 - b) * per;
    for (let i = Math.max(0, end - per); i < end; i++) out[b] = Math.max(out[b], readings[i]);
  }
  return out;
}

// ---- first-run tour ----
export const TOUR_STEPS = [
  ["#wordmark", "Welcome to Tonequill", "Tonequill matches the tone, balance, width and dynamics of your mix to a reference track. This short tour shows you how to use it."],
  ["#group-grid", "Set up your groups", "Put a Tonequill Receiver on each track or bus that you want to match. Set each one to what it is, for example kick, bass or vocals. Each group shows here as a card."],
  ["#learn-btn", "Learn your mix", "Play the busiest section of your song, then click Learn my mix. Tonequill listens to the full mix first, then to each group."],
  ["#refs-btn, #ref-add-btn", "Choose a match", "Select a preset, or a reference of your own. To add a reference, click + and choose an audio file, or record the audio that plays on your computer."],
  ["#compare-seg", "Compare", "Use Before, After and Reference to compare. All three play at the same loudness, so you hear only the change in sound."],
  ["#global-knobs", "Set the amount", "Match sets the total amount of change. The other controls set how much of each part to use. To adjust one group, click its card. To see this tour again, open Settings."],
].map(([anchor, title, text]) => ({ anchor, title, text }));

const overlap = (a, b) =>
  Math.max(0, Math.min(a.left + a.width, b.left + b.width) - Math.max(a.left, b.left)) *
  Math.max(0, Math.min(a.top + a.height, b.top + b.height) - Math.max(a.top, b.top));

/** The card's place: below, above, right, left of the anchor, each clamped into the viewport;
    the one overlapping the anchor least wins, ties keeping that order. */
export function placeCard(anchor, card, view, margin = 7, gap = 11) {
  const w = Math.min(card.width, view.width - 2 * margin), h = Math.min(card.height, view.height - 2 * margin);
  const cx = anchor.left + anchor.width / 2, cy = anchor.top + anchor.height / 2;
  const fitIn = (left, top) => ({
    left: clamp(left, margin, view.width - margin - w),
    top: clamp(top, margin, view.height - margin - h),
    width: w, height: h,
  });
  const candidates = [
    fitIn(cx - w / 2, anchor.top + anchor.height + gap),
    fitIn(cx - w / 2, anchor.top - gap - h),
    fitIn(anchor.left + anchor.width + gap, cy - h / 2),
    fitIn(anchor.left - gap - w, cy - h / 2),
  ];
  let best = candidates[0];
  for (const c of candidates.slice(1)) if (overlap(c, anchor) < overlap(best, anchor)) best = c;
  return best;
}

/** The arrow: from the card's point nearest the anchor's centre to the anchor box's nearest point. */
export function cardArrow(card, anchor) {
  const cx = anchor.left + anchor.width / 2, cy = anchor.top + anchor.height / 2;
  const from = { x: clamp(cx, card.left, card.left + card.width), y: clamp(cy, card.top, card.top + card.height) };
  const to = { x: clamp(from.x, anchor.left, anchor.left + anchor.width), y: clamp(from.y, anchor.top, anchor.top + anchor.height) };
  return { from, to };
}
