// The header's match controls and the small boxes that unfold under them: the match button
// with its badges, the add button's import progress, the add box with the file preview, the
// record box for the computer's audio and the save box.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { setText, setHtml, setShown, setAttr, designRect, pointerDesignX, showHeaderTip, pollStatus, saveUiState, report } from "./master-shell.js";
import * as L from "./master-flow-logic.js";
import { onLearnStart, hideToast, toastAsksForMatch } from "./master-learn.js";
import { loadPresets, presetsImportRow, selectView, stepMatch } from "./master-presets.js";
import { closeSettings } from "./master-settings.js";

const $ = (id) => document.getElementById(id);
const reduceMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;

const PANELS = {
  presets: { el: "presets-panel", button: "refs-btn" },
  add: { el: "ref-modal", button: "ref-add-btn" },
  record: { el: "rec-modal", button: "ref-add-btn" },
  save: { el: "save-panel", button: "ref-save-btn" },
};

// ---- opening and closing ----
function placePanel(name) {
  if (!name || name === "presets") return placeNeck(name);
  const panel = $(PANELS[name].el);
  const main = designRect($("main-view"));
  const header = designRect($("header-row"));
  const b = designRect($(PANELS[name].button));
  const w = panel.offsetWidth || 260;
  const left = Math.min(Math.max(b.left + b.width / 2 - w / 2, main.left + 10), main.right - 10 - w);
  panel.style.left = left - main.left + "px";
  panel.style.top = header.bottom + 8 - main.top + "px";
  placeNeck(name);
}
function placeNeck(name) {
  let neck = $("tq-neck");
  if (!neck) {
    neck = document.createElement("div");
    neck.id = "tq-neck";
    $("stage").appendChild(neck);
  }
  setShown(neck, !!name);
  if (!name) return;
  const main = designRect($("main-view"));
  const b = designRect($(PANELS[name].button));
  const panel = designRect($(PANELS[name].el));
  neck.style.left = b.left - main.left - 2 + "px";
  neck.style.width = b.width + 4 + "px";
  neck.style.top = b.top - main.top - 2 + "px";
  neck.style.height = Math.max(0, panel.top - b.top + 3) + "px";
}

function closeActions(name) {
  if (name === "add") {
    native.cancelPreview().catch(() => {});
    actions.setPreviewPeaks("", null);
  } else if (name === "record") discardRecordBox();
}

export function openPanel(name, { silent = false } = {}) {
  const prev = store.flow.openPanel;
  if (prev === name) return;
  if (name) closeSettings();
  if (prev && !silent) closeActions(prev);
  const sameButton = prev && name && PANELS[prev].button === PANELS[name].button;
  if (prev) {
    const el = $(PANELS[prev].el);
    el.classList.remove("tq-panel-open");
    if (!sameButton && !reduceMotion()) {
      el.classList.add("tq-panel-closing");
      setTimeout(() => el.classList.remove("tq-panel-closing"), 100);
    }
  }
  actions.setOpenPanel(name);
  for (const p of Object.values(PANELS)) $(p.button).classList.toggle("tq-has-panel", !!name && PANELS[name].button === p.button);
  syncAddTitle(store.status || {});
  if (!name) return placeNeck(null);
  const el = $(PANELS[name].el);
  el.classList.toggle("tq-fade-swap", !!sameButton && !reduceMotion());
  el.classList.toggle("tq-fade-in", !sameButton && !reduceMotion());
  el.classList.add("tq-panel-open");
  if (name === "presets") loadPresets();
  if (name === "record") openRecordBox();
  if (name === "save") fillSaveBox();
  if (name === "add") {
    renderAdd(store.status || {});
    followHeaderStatus(store.status || {});
  }
  placePanel(name);
}
export const closePanel = (opts) => openPanel(null, opts);

function onHeaderButton(button) {
  const open = store.flow.openPanel;
  const mine = open && PANELS[open].button === button;
  if (mine) return closePanel();
  const s = store.status;
  if (button === "ref-add-btn" && L.importRuns(s)) {
    selectView("recent");
    saveUiState();
    if (open === "presets") loadPresets();
    else openPanel("presets");
    showHeaderTip($("ref-add-btn"), "You can't add a match while one is analysing");
    return;
  }
  if (button === "ref-save-btn" && !L.matchEdited(s, store.editedMatches)) {
    showHeaderTip($("ref-save-btn"), "Edit a match to save it");
    return;
  }
  if (button === "refs-btn" && toastAsksForMatch()) hideToast();
  openPanel(button === "refs-btn" ? "presets" : button === "ref-add-btn" ? "add" : "save");
}

// ---- match button, badges, add button ----
export function renderHeader(s) {
  const m = L.matchButton(s);
  const btn = $("refs-btn");
  setText($("ref-btn-name"), m.name);
  setAttr(btn, "title", m.tip);
  btn.classList.toggle("tq-empty", m.empty);
  btn.classList.toggle("tq-failed", m.failed);
  const edited = $("ref-btn-edited"), needs = $("ref-btn-needs-learn");
  setShown(edited, L.learned(s) && L.matchEdited(s, store.editedMatches));
  setShown(needs, L.matchLoaded(s) && !L.learned(s));

  syncAddTitle(s);
  const add = L.addButton(s);
  const addBtn = $("ref-add-btn");
  addBtn.classList.toggle("tq-importing", add.fill !== null);
  addBtn.style.setProperty("--fill", (add.fill ?? 0) + "%");
  setShown($("ref-save-btn"), true);

  const wasImporting = renderHeader.importing;
  renderHeader.importing = L.importRuns(s);
  if (store.flow.openPanel === "presets") {
    presetsImportRow(s);
    if (wasImporting && !renderHeader.importing) {
      loadPresets();
      setTimeout(() => store.flow.openPanel === "presets" && loadPresets(), 900);
    }
  }
  renderAdd(s);
  if (store.flow.openPanel === "record") renderRecordStatus(s);
}

// The box under the add button carries its own heading; the button's tooltip would cover it.
function syncAddTitle(s) {
  const under = store.flow.openPanel === "add" || store.flow.openPanel === "record";
  const add = L.addButton(s);
  setAttr($("ref-add-btn"), "title", under && add.fill === null ? null : add.title);
}

// What the plug-in is asked on a status while the add or record box shows: the preview's
// waveform once per file, the capture monitor kept alive, a take of another window dropped.
export function followHeaderStatus(s) {
  const p = s.preview || {};
  if (p.state === 2) {
    const key = p.name + "|" + p.durationSec;
    if (store.flow.peaksKey !== key && !peaksInFlight) {
      peaksInFlight = true;
      native.getPreviewPeaks()
        .then((peaks) => {
          if (Array.isArray(peaks) && peaks.length) actions.setPreviewPeaks(key, L.normalisePeaks(peaks));
        })
        .catch(() => {})
        .finally(() => { peaksInFlight = false; drawWave(); });
    }
  }
  if (store.flow.openPanel === "record") followRecordStatus(s);
}

// ---- add box ----
let peaksInFlight = false;
let previewWasActive = false;
let previewFailureShown = "";
function buildAdd() {
  const box = $("ref-modal");
  box.innerHTML = `
    <div class="tq-add-prompt">
      <div class="tq-panel-title">Add a match</div>
      <div class="tq-add-error"></div>
      <button class="tq-btn tq-btn-primary tq-choose">Choose file</button>
      <div class="tq-or">or</div>
      <button class="tq-btn tq-record-link">Record computer audio</button>
    </div>
    <div class="tq-add-preview">
      <div class="tq-preview-line"><button class="tq-icon-btn tq-play" title="Play" aria-label="Play">&#9654;</button><span class="tq-preview-name"></span><button class="tq-icon-btn tq-remove" title="Remove this file" aria-label="Remove this file">&#215;</button></div>
      <canvas class="tq-wave" width="800" height="120"></canvas>
      <div class="tq-choose-hint">Choose 30 seconds</div>
    </div>
    <button class="tq-btn tq-btn-primary tq-analyse">Analyse</button>`;
  box.querySelector(".tq-choose").addEventListener("click", () => native.chooseReferenceFile().catch((e) => report("chooseReferenceFile: ", e)));
  box.querySelector(".tq-record-link").addEventListener("click", () => openPanel("record"));
  box.querySelector(".tq-remove").addEventListener("click", () => {
    native.cancelPreview().catch(() => {});
    actions.setPreviewPeaks("", null);
  });
  box.querySelector(".tq-play").addEventListener("click", togglePlay);
  box.querySelector(".tq-analyse").addEventListener("click", () => {
    native.confirmPreview().catch(() => {});
    actions.setPreviewPeaks("", null);
    closePanel({ silent: true });
  });
  wireWaveform(box.querySelector(".tq-wave"));
  document.addEventListener("keydown", (e) => {
    if (e.key !== " " || e.repeat || store.flow.openPanel !== "add" || store.status?.preview?.state !== 2) return;
    if (e.target?.closest?.("input, textarea")) return;
    e.preventDefault();
    togglePlay();
  });
}
function togglePlay() {
  const p = store.status?.preview;
  if (p?.state === 2) native.setPreviewPlaying(!p.playing).then(pollStatus).catch(() => {});
}

function renderAdd(s) {
  const p = s.preview || {};
  const active = (p.state || 0) > 0;
  const failure = L.previewFailure(p);
  // A preview that fails at once may never show as loading: its reason opens the box too.
  if ((active && !previewWasActive) || (failure && failure !== previewFailureShown))
    if (store.flow.openPanel !== "add") openPanel("add");
  previewWasActive = active;
  previewFailureShown = failure;
  const box = $("ref-modal");
  setText(box.querySelector(".tq-add-error"), failure);
  setShown(box.querySelector(".tq-add-error"), !active && !!failure);
  setShown(box.querySelector(".tq-add-prompt"), !active);
  setShown(box.querySelector(".tq-add-preview"), active);
  setText(box.querySelector(".tq-preview-name"), p.state === 1 ? "Loading\u2026" : p.name || "");
  setShown(box.querySelector(".tq-play"), p.state === 2);
  setShown(box.querySelector(".tq-remove"), active);
  setShown(box.querySelector(".tq-wave"), p.state === 2);
  setShown(box.querySelector(".tq-analyse"), p.state === 2);
  setShown(box.querySelector(".tq-choose-hint"), p.state === 2 && L.showsChooseHint(p));
  setHtml(box.querySelector(".tq-play"), p.playing ? "&#10073;&#10073;" : "&#9654;");
  drawWave();
}

let dragSel = null; // a selection being moved: { grab, startX, moved, start }
function waveTime(canvas, e) {
  const r = designRect(canvas);
  const frac = Math.min(1, Math.max(0, (pointerDesignX(e.clientX) - r.left) / r.width));
  return frac * (store.status?.preview?.durationSec || 0);
}
function wireWaveform(canvas) {
  canvas.addEventListener("pointerdown", (e) => {
    const p = store.status?.preview;
    if (p?.state !== 2 || e.button !== 0) return;
    canvas.setPointerCapture(e.pointerId);
    const t = waveTime(canvas, e);
    const len = L.selectionLength(p);
    const inside = t >= p.selStartSec && t <= p.selStartSec + len;
    dragSel = { grab: inside ? t - p.selStartSec : null, x: pointerDesignX(e.clientX), moved: false };
  });
  canvas.addEventListener("pointermove", (e) => {
    if (!dragSel) return;
    if (Math.abs(pointerDesignX(e.clientX) - dragSel.x) > 3) dragSel.moved = true;
    if (!dragSel.moved || dragSel.grab === null) return;
    const p = store.status.preview;
    const start = L.dragSelectionStart(waveTime(canvas, e), dragSel.grab, p.durationSec, L.selectionLength(p));
    p.selStartSec = start;
    native.setPreviewSelection(start).catch(() => {});
    drawWave();
  });
  const end = (e) => {
    if (!dragSel) return;
    const d = dragSel;
    dragSel = null;
    if (e.type === "pointerup" && !d.moved) native.previewSeek(waveTime(canvas, e)).then(pollStatus).catch(() => {});
  };
  canvas.addEventListener("pointerup", end);
  canvas.addEventListener("pointercancel", end);
}
function drawWave() {
  const canvas = $("ref-modal").querySelector(".tq-wave");
  const ctx = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  const p = store.status?.preview;
  const peaks = store.flow.peaks;
  if (!p || p.state !== 2 || !peaks || !peaks.length) return;
  const dur = p.durationSec || 1;
  const len = L.selectionLength(p);
  const x0 = (p.selStartSec / dur) * W, x1 = (Math.min(dur, p.selStartSec + len) / dur) * W;
  const bw = W / peaks.length;
  peaks.forEach((v, i) => {
    const cx = (i + 0.5) * bw;
    const h = Math.max(1.5, v * (H - 6));
    ctx.fillStyle = cx >= x0 && cx <= x1 ? "#e8e8ec" : "#3a3f47";
    ctx.fillRect(i * bw + bw * 0.15, (H - h) / 2, Math.max(1, bw * 0.7), h);
  });
  ctx.strokeStyle = "#1c8f50";
  ctx.lineWidth = 6;
  ctx.strokeRect(x0 + 3, 3, Math.max(0, x1 - x0 - 6), H - 6);
  ctx.fillStyle = "#fb923c";
  ctx.fillRect(((p.posSec || 0) / dur) * W - 3, 0, 6, H);
}

// ---- record box ----
let meterTimer = null, meterInFlight = false;
let goneUntilStatus = false;
function buildRecord() {
  const box = $("rec-modal");
  box.innerHTML = `
    <div class="tq-panel-title">Record computer audio</div>
    <canvas class="tq-rec-wave" width="480" height="96"></canvas>
    <div class="tq-rec-seconds"></div>
    <div class="tq-rec-buttons">
      <button class="tq-btn tq-btn-primary tq-rec-btn">Record</button>
      <button class="tq-btn tq-btn-primary tq-rec-analyse">Analyse</button>
      <button class="tq-btn tq-rec-delete">Delete</button>
    </div>`;
  box.querySelector(".tq-rec-btn").addEventListener("click", onRecord);
  box.querySelector(".tq-rec-analyse").addEventListener("click", () => {
    native.applyCapture().then(pollStatus).catch(() => {});
    actions.clearReadings();
    actions.resetRecordBox();
    closePanel({ silent: true });
  });
  box.querySelector(".tq-rec-delete").addEventListener("click", () => {
    native.discardCapture().catch(() => {});
    actions.clearReadings();
    drawRecord();
  });
}
const recordingNow = () => store.flow.startedHere || store.status?.helper?.recordState === 1;
function onRecord() {
  const s = store.status || {};
  if (recordingNow()) return void native.stopCapture().catch(() => {});
  if (L.importRuns(s)) return;
  if (s.helper?.alive && s.helper?.status === 2) return void native.audioAccess("privacy", false).catch(() => {});
  actions.startTake();
  native.startCapture(30).then(pollStatus).catch(() => {});
}
function openRecordBox() {
  native.cancelCapture().catch(() => {});
  native.discardCapture().catch(() => {});
  goneUntilStatus = true;
  actions.resetRecordBox();
  const box = $("rec-modal");
  setText(box.querySelector(".tq-rec-seconds"), "");
  setText(box.querySelector(".tq-rec-btn"), "Record");
  native.pingRecordMonitor().catch(() => {});
  clearInterval(meterTimer);
  meterTimer = setInterval(meterTick, 33);
  renderRecordStatus(store.status || {}, true);
}
function discardRecordBox() {
  clearInterval(meterTimer);
  meterTimer = null;
  if (recordingNow()) native.cancelCapture().catch(() => {});
  if (store.status?.capturePending) native.discardCapture().catch(() => {});
  actions.resetRecordBox();
}
async function meterTick() {
  if (meterInFlight || store.flow.openPanel !== "record") return;
  meterInFlight = true;
  try {
    const m = await native.getCaptureMeter();
    const level = L.meterLevel(m?.db);
    if (m?.state === 1) {
      actions.addTakeReading(Number(m.seconds) || 0, level);
      setText($("rec-modal").querySelector(".tq-rec-seconds"), Math.floor(Number(m.seconds) || 0) + "s / 30s");
    } else if (store.flow.take.length) {
      // The meter sees a take fail at once; a status may come only after the helper, started
      // again, reads as idle.
      if (m?.state === 3 && !store.flow.takeFailure) actions.takeFailed(L.takeFailedText(store.status || {}));
      actions.takeEnded();
    } else actions.addMonitorReading(level);
    drawRecord(m?.state === 1);
  } catch (_) {
    // the box stays as it is until the next tick
  } finally {
    meterInFlight = false;
  }
}
function drawRecord(recording = false) {
  const canvas = $("rec-modal").querySelector(".tq-rec-wave");
  const ctx = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  const take = store.flow.take;
  const bins = take.length ? L.binTake(take, L.takeSpan(take, recording)) : store.flow.monitor.slice();
  const n = 240, bw = W / n;
  ctx.fillStyle = "#e8e8ec";
  bins.forEach((v, i) => {
    const x = take.length ? i * bw : W - (bins.length - i) * bw;
    const h = Math.max(1.5, Math.min(1, v) * (H - 6));
    ctx.fillRect(x + bw * 0.15, (H - h) / 2, Math.max(1, bw * 0.7), h);
  });
}
function followRecordStatus(s) {
  if (s.capturePending && !store.flow.takeHere) native.discardCapture().catch(() => {});
  else if (!s.capturePending) native.pingRecordMonitor().catch(() => {});
}
function renderRecordStatus(s, opening = false) {
  const box = $("rec-modal");
  const waiting = s.capturePending === true && !goneUntilStatus;
  if (!opening) goneUntilStatus = false;
  const rec = recordingNow();
  const secs = box.querySelector(".tq-rec-seconds");
  // The failure stays said once seen: the helper, restarted, soon reads as idle again.
  if (!rec && L.showsTake(store.flow) && s.helper?.recordState === 3) actions.takeFailed(L.takeFailedText(s));
  if (waiting && store.flow.takeHere) setText(secs, s.capturePendingName || "take ready");
  else if (!rec) setText(secs, store.flow.takeFailure);
  setText(box.querySelector(".tq-rec-btn"), rec ? "Stop" : "Record");
  const offer = waiting && store.flow.takeHere;
  setShown(box.querySelector(".tq-rec-btn"), !offer);
  setShown(box.querySelector(".tq-rec-analyse"), offer);
  setShown(box.querySelector(".tq-rec-delete"), offer);
}

// ---- save box ----
function buildSave() {
  const box = $("save-panel");
  box.innerHTML = `
    <div class="tq-panel-title">Save match as</div>
    <input class="tq-save-name" type="text" maxlength="80" spellcheck="false">
    <div class="tq-save-buttons"><button class="tq-btn tq-save-cancel">Cancel</button><button class="tq-btn tq-btn-primary tq-save-ok">Save</button></div>`;
  const field = box.querySelector("input"), ok = box.querySelector(".tq-save-ok");
  const sync = () => (ok.disabled = !field.value.trim());
  field.addEventListener("input", sync);
  field.addEventListener("keydown", (e) => {
    if (e.key === "Escape") { e.stopPropagation(); closePanel(); }
    if (e.key === "Enter" && !ok.disabled) save();
  });
  box.querySelector(".tq-save-cancel").addEventListener("click", () => closePanel());
  ok.addEventListener("click", save);
  async function save() {
    const name = field.value.trim();
    if (!name) return;
    ok.disabled = true;
    let id = "";
    try {
      id = await native.saveMatchAs(name);
    } catch (e) {
      report("saveMatchAs: ", e);
    }
    if (!id) return sync();
    actions.unmarkEdited(store.status?.currentMatchId);
    actions.unmarkEdited(String(id));
    closePanel({ silent: true });
    pollStatus();
  }
}
function fillSaveBox() {
  const field = $("save-panel").querySelector("input");
  field.value = L.proposedSaveName(store.status).slice(0, 80);
  $("save-panel").querySelector(".tq-save-ok").disabled = !field.value.trim();
  requestAnimationFrame(() => { field.focus(); field.select(); });
}

// ---- outside presses, Escape, re-placing ----
function wireClosing() {
  document.addEventListener("keydown", (e) => {
    // Fields that use "Escape" themselves stop it before it gets here.
    if (e.key === "Escape" && store.flow.openPanel) {
      if (e.target?.closest?.(".tq-presets-search")) return;
      closePanel();
    }
  });
  document.addEventListener("pointerdown", (e) => {
    const open = store.flow.openPanel;
    if (!open) return;
    const t = e.target;
    if (t?.closest?.(`#${PANELS[open].el}, .tq-match-controls, #settings-pick, #tq-confirm, .tq-drag-ghost`)) return;
    closePanel();
  });
  const replace = () => placePanel(store.flow.openPanel);
  window.addEventListener("resize", replace);
  const ro = new ResizeObserver(replace);
  for (const id of ["refs-btn", "ref-add-btn", "ref-save-btn"]) ro.observe($(id));
}

export function buildHeaderPanels() {
  for (const id of ["refs-btn", "ref-add-btn", "ref-save-btn"]) $(id).addEventListener("click", () => onHeaderButton(id));
  const save = $("ref-save-btn");
  save.title = "Save match as";
  save.setAttribute("aria-label", "Save match as");
  save.innerHTML = '<svg viewBox="0 0 16 16" width="13" height="13" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linejoin="round"><path d="M3 2h8l2 2v10H3z"/><path d="M5 2v4h5V2M5 14v-4h6v4"/></svg>';
  setText($("ref-btn-edited"), "Edited");
  $("ref-btn-edited").title = "You've edited this match's settings in this session";
  setText($("ref-btn-needs-learn"), "Needs learn");
  $("ref-btn-needs-learn").title = "Learn your mix to use this match";
  for (const [id, label, fwd] of [["refs-prev", "Previous match", false], ["refs-next", "Next match", true]]) {
    const b = $(id);
    b.title = label;
    b.setAttribute("aria-label", label);
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      stepMatch(fwd);
    });
  }
  buildAdd();
  buildRecord();
  buildSave();
  wireClosing();
  onLearnStart(() => closePanel());
}
