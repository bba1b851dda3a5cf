// The settings controller and the global knob row: tracked setters, amounts following the global
// knobs, the redraw and curve refresh after a change, the width menu, and undo and redo.

import { native } from "./master-native.js";
import { getSliderState } from "./juce/index.js";
import { store, actions } from "./master-store.js";
import { pollStatus, addPreRenderer, setShown, isTextEntry } from "./master-shell.js";
import { makeKnob } from "./master-knob.js";
import { UndoHistory, StepTracker } from "./master-undo.js";
import { genie } from "./master-genie.js";
import * as F from "./master-format.js";

export const GLOBALS = [
  { id: "amountGlobal", label: "Match", size: 52, ring: 1.3, reset: 1, kind: 5 },
  { id: "amountBalance", label: "Balance", size: 42, ring: 1.15, reset: 1, kind: 1 },
  { id: "amountEq", label: "EQ", size: 42, ring: 1.15, reset: 1, kind: 0 },
  { id: "eqSmoothing", label: "Smoothing", size: 42, ring: 1.15, reset: 0.5, kind: 4 },
  { id: "amountWidth", label: "Width", size: 42, ring: 1.15, reset: 1, kind: 2 },
];
const relays = Object.fromEntries(GLOBALS.map((g) => [g.id, getSliderState(g.id)]));
const knobs = {};
const relayValue = (id) => F.clamp(relays[id].getNormalisedValue(), 0, 1);

// Global value per kind (null for dynamics).
export function globalsByKind() {
  const out = [0, 0, 0, null, 0, 0];
  for (const g of GLOBALS) out[g.kind] = relayValue(g.id);
  return out;
}
export const follow = (group, kind) => F.follow(globalsByKind(), store.offsets, group, kind);
export const effective = (group, kind) => F.effective(globalsByKind(), store.offsets, group, kind);
export const groupResetValue = (group, kind) => F.resetValue(globalsByKind(), store.userDefaults, group, kind);
export const isAdjusted = (group) => F.isAdjusted(store.offsets, store.trims, store.userDefaults, group);

// ---- undo ----
export const history = new UndoHistory();
function snapshot() {
  return {
    params: GLOBALS.map((g) => relays[g.id].getNormalisedValue()),
    amounts: store.offsets.map((a) => a.slice()),
    trims: store.trims.slice(),
    cuts: store.cuts.map((c) => c.slice()),
    ranges: store.ranges.map((r) => r.slice()),
    algos: store.groupAlgos.slice(),
    widthAlgo: store.widthAlgo,
    sideEq: store.sideEq,
    levelMatch: store.status?.comparison?.levelMatch !== false,
  };
}
const steps = new StepTracker(history, snapshot);
const changed = () => {
  steps.change();
  actions.markEdited();
  updateUndoButtons();
};

// ---- tracked setters: mark a step, change the store, push to the plug-in, redraw ----
const send = (p) => Promise.resolve(p).catch(() => {});
export const tracked = {
  amount(group, kind, value) {
    changed();
    actions.setAmount(group, kind, value);
    send(native.setStemAmount(group, kind, store.offsets[group][kind]));
    amountsChanged();
  },
  trim(group, db) {
    changed();
    actions.setTrim(group, Math.round(db * 10) / 10);
    send(native.setStemTrim(group, store.trims[group]));
    amountsChanged();
  },
  // push false: a graph handle is being dragged and sends through its own throttle.
  cuts(group, low, high, push = true) {
    changed();
    actions.setCuts(group, low, high);
    if (push) pushCuts(group);
  },
  range(group, from, to, push = true) {
    changed();
    actions.setRange(group, from, to);
    if (push) pushRange(group);
  },
  groupAlgo(group, n) {
    changed();
    actions.setGroupWidthAlgo(group, n);
    send(native.setStemWidthAlgo(group, n));
    amountsChanged();
  },
  widthAlgo(n) {
    changed();
    actions.setWidthAlgo(n);
    send(native.setWidthAlgo(n));
    amountsChanged();
  },
  sideEq(on) {
    changed();
    actions.setSideEq(on);
    send(native.setSideEq(on));
    amountsChanged();
  },
  levelMatch(on) {
    changed();
    actions.setLevelMatch(on);
    send(native.setLevelMatch(on));
  },
};

export function pushCuts(group) {
  const [low, high] = store.cuts[group];
  send(native.setStemFilter(group, Math.round(F.lowCutHz(low)), Math.round(F.highCutHz(high))));
  amountsChanged();
}
export function pushRange(group) {
  const [from, to] = store.ranges[group];
  send(native.setStemEqRange(group, Math.round(from), Math.round(to)));
  amountsChanged();
}

// ---- redraw on the next frame; curves at once, single flight with one repeat ----
const redrawers = [];
export function onRedraw(fn) {
  redrawers.push(fn);
}
let frameAsked = false;
let curvesBusy = false, curvesAgain = false;
export function amountsChanged() {
  if (!frameAsked) {
    frameAsked = true;
    requestAnimationFrame(() => {
      frameAsked = false;
      redrawAll();
    });
  }
  refreshCurves();
}
function redrawAll() {
  drawGlobalKnobs();
  for (const fn of redrawers) fn();
}
async function refreshCurves() {
  if (curvesBusy) {
    curvesAgain = true;
    return;
  }
  curvesBusy = true;
  try {
    const items = await native.getEqCurves();
    if (Array.isArray(items)) {
      actions.mergeCurves(items);
      redrawAll();
    }
  } catch (_) { /* the next poll brings the curves */ }
  curvesBusy = false;
  if (curvesAgain) {
    curvesAgain = false;
    refreshCurves();
  }
}

// ---- applying a snapshot ----
let applying = false;
function apply(s) {
  applying = true;
  steps.applying = true;
  try {
    GLOBALS.forEach((g, i) => {
      const relay = relays[g.id];
      if (Math.abs(relay.getNormalisedValue() - s.params[i]) >= 1e-6) {
        relay.sliderDragStarted();
        relay.setNormalisedValue(s.params[i]);
        relay.sliderDragEnded();
      }
    });
    for (let g = 0; g < 7; g++) {
      for (let k = 0; k < 6; k++)
        if (s.amounts[g][k] !== store.offsets[g][k]) {
          actions.setAmount(g, k, s.amounts[g][k]);
          send(native.setStemAmount(g, k, s.amounts[g][k]));
        }
      if (s.trims[g] !== store.trims[g]) {
        actions.setTrim(g, s.trims[g]);
        send(native.setStemTrim(g, s.trims[g]));
      }
      if (s.cuts[g][0] !== store.cuts[g][0] || s.cuts[g][1] !== store.cuts[g][1]) {
        actions.setCuts(g, s.cuts[g][0], s.cuts[g][1]);
        send(native.setStemFilter(g, Math.round(F.lowCutHz(s.cuts[g][0])), Math.round(F.highCutHz(s.cuts[g][1]))));
      }
      if (s.ranges[g][0] !== store.ranges[g][0] || s.ranges[g][1] !== store.ranges[g][1]) {
        actions.setRange(g, s.ranges[g][0], s.ranges[g][1]);
        send(native.setStemEqRange(g, s.ranges[g][0], s.ranges[g][1]));
      }
      if (s.algos[g] !== store.groupAlgos[g]) {
        actions.setGroupWidthAlgo(g, s.algos[g]);
        send(native.setStemWidthAlgo(g, s.algos[g]));
      }
    }
    if (s.widthAlgo !== store.widthAlgo) {
      actions.setWidthAlgo(s.widthAlgo);
      send(native.setWidthAlgo(s.widthAlgo));
    }
    if (s.sideEq !== store.sideEq) {
      actions.setSideEq(s.sideEq);
      send(native.setSideEq(s.sideEq));
    }
    const lm = store.status?.comparison?.levelMatch !== false;
    if (s.levelMatch !== lm) {
      actions.setLevelMatch(s.levelMatch);
      send(native.setLevelMatch(s.levelMatch));
    }
  } finally {
    applying = false;
    steps.applying = false;
  }
  redrawAll();
  amountsChanged();
  pollStatus();
}
export function undoRedo(backwards) {
  steps.close();
  const found = history.step(snapshot(), backwards);
  if (found) apply(found);
  updateUndoButtons();
}
function updateUndoButtons() {
  document.getElementById("undo-btn").disabled = !history.canUndo;
  document.getElementById("redo-btn").disabled = !history.canRedo;
}

// ---- global knob row ----
const SHOW_ALL = { amountGlobal: "amount", amountEq: "eq", amountWidth: "width" };
const ALGO_SHORT = ["I", "II", "III", "A"];
export const ALGO_NAMES = ["Width I", "Width II", "Width III", "Auto"];
export const ALGO_TITLES = ["Tight \u2013 wide and focused, lows stay centred", "Wide \u2013 roomy, natural diffusion",
  "Room \u2013 early reflections of a small room, darker",
  "Auto \u2013 copies how the reference is wide: a Haas delay, a double, or a reverb-like bloom"];

function knobDefault(g) {
  const v = store.status?.knobDefaults?.[g.id];
  return typeof v === "number" ? F.clamp(v, 0, 1) : g.reset;
}
function drawGlobalKnobs() {
  for (const g of GLOBALS) knobs[g.id]?.set(relayValue(g.id));
  const box = document.querySelector("#global-knobs .tq-algo-box");
  if (box) box.textContent = ALGO_SHORT[store.widthAlgo] ?? "A";
  renderWidthMenu();
}

function buildGlobalKnobs() {
  const row = document.getElementById("global-knobs");
  const grid = () => document.getElementById("group-grid");
  for (const g of GLOBALS) {
    const cell = document.createElement("div");
    cell.className = "tq-global-cell";
    cell.dataset.param = g.id;
    const relay = relays[g.id];
    const knob = makeKnob({
      size: g.size, ring: g.ring, glow: true, className: "tq-global-knob",
      label: g.id === "amountWidth" ? "" : g.label, // Width's label is its own, with the algorithm box
      onInput(v) {
        changed();
        relay.setNormalisedValue(v);
        amountsChanged();
      },
      onDragStart() {
        relay.sliderDragStarted();
        const which = SHOW_ALL[g.id];
        if (which) {
          grid().classList.add("tq-show-all");
          grid().dataset.focusKnob = which;
        }
      },
      onDragEnd() {
        relay.sliderDragEnded();
        grid().classList.remove("tq-show-all");
        delete grid().dataset.focusKnob;
      },
      resetValue: () => knobDefault(g),
    });
    knobs[g.id] = knob;
    cell.appendChild(knob.el);
    if (g.id === "amountWidth") {
      knob.el.querySelector(".tq-knob-label").remove();
      const label = document.createElement("div");
      label.className = "tq-knob-label tq-width-label";
      label.innerHTML = `Width <span class="tq-algo-box" title="Choose the widener">A</span>`;
      cell.appendChild(label);
      label.addEventListener("click", (e) => {
        e.stopPropagation();
        toggleWidthMenu();
      });
    }
    row.appendChild(cell);
    if (g.id === "amountGlobal") {
      const sep = document.createElement("div");
      sep.className = "tq-global-sep";
      row.appendChild(sep);
    }
    relay.valueChangedEvent.addListener(() => { knob.set(relayValue(g.id)); amountsChanged(); });
    relay.propertiesChangedEvent.addListener(() => { knob.set(relayValue(g.id)); amountsChanged(); });
    knob.set(relayValue(g.id));
  }
  // The faint line joining EQ and Smoothing, from the rings' measured positions.
  const join = document.createElement("div");
  join.className = "tq-eq-join";
  row.appendChild(join);
  const place = () => {
    const a = knobs.amountEq.el.querySelector("svg"), b = knobs.eqSmoothing.el.querySelector("svg");
    const base = row.getBoundingClientRect(), ra = a.getBoundingClientRect(), rb = b.getBoundingClientRect();
    const k = base.width / row.offsetWidth || 1;
    join.style.left = (ra.right - base.left) / k + "px";
    join.style.width = Math.max(0, (rb.left - ra.right) / k) + "px";
    join.style.top = (ra.top + ra.height / 2 - base.top) / k + "px";
  };
  new ResizeObserver(place).observe(row);
  document.fonts?.ready.then(place);
  window.addEventListener("resize", place);
  buildWidthMenu();
}

// ---- global width menu ----
let menuOpen = false;
function buildWidthMenu() {
  const menu = document.getElementById("width-menu");
  const items = [3, 0, 1, 2].map((n) => `<button class="tq-menu-item" data-algo="${n}" title="${ALGO_TITLES[n]}">${ALGO_NAMES[n]}</button>`);
  menu.innerHTML = items.join("") + `<div class="tq-menu-sep"></div>` +
    `<button class="tq-menu-item tq-menu-switch" data-side-eq title="Shape the side to the reference's, band by band (Auto only)">Side EQ</button>`;
  menu.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.algo !== undefined) {
      tracked.widthAlgo(Number(b.dataset.algo));
      toggleWidthMenu(false);
    } else {
      tracked.sideEq(!store.sideEq);
      renderWidthMenu();
    }
  });
  document.addEventListener("pointerdown", (e) => {
    if (menuOpen && !e.target.closest("#width-menu, .tq-width-label")) toggleWidthMenu(false);
  }, true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && menuOpen) toggleWidthMenu(false);
  });
}
function toggleWidthMenu(open = !menuOpen) {
  if (open === menuOpen) return;
  menuOpen = open;
  genie(document.getElementById("width-menu"), open, document.querySelector("#global-knobs .tq-algo-box"));
  renderWidthMenu();
}
function renderWidthMenu() {
  const menu = document.getElementById("width-menu");
  if (!menu) return;
  for (const b of menu.querySelectorAll("[data-algo]"))
    b.classList.toggle("tq-selected", Number(b.dataset.algo) === store.widthAlgo);
  menu.querySelector("[data-side-eq]")?.classList.toggle("tq-on", store.sideEq);
}

// ---- wiring ----
export function buildSettings() {
  buildGlobalKnobs();
  document.getElementById("undo-btn").addEventListener("click", () => undoRedo(true));
  document.getElementById("redo-btn").addEventListener("click", () => undoRedo(false));
  updateUndoButtons();
  document.addEventListener("pointerdown", () => steps.press(), true);
  window.addEventListener("pointerup", () => steps.release());
  window.addEventListener("pointercancel", () => steps.release());
  document.addEventListener("wheel", () => steps.note(), { capture: true, passive: true });
  document.addEventListener("keydown", (e) => {
    const key = e.key.toLowerCase();
    const mod = (e.ctrlKey || e.metaKey) && !e.altKey;
    if (mod && (key === "z" || key === "y") && !isTextEntry(e.target)) {
      e.preventDefault();
      e.stopPropagation();
      undoRedo(key === "z" && !e.shiftKey);
      return;
    }
    steps.note();
  }, true);
  Promise.resolve()
    .then(() => native.getUserDefaults())
    .then((d) => d && typeof d === "object" && actions.setUserDefaults(d))
    .catch(() => {});
  addPreRenderer((status, replaced) => {
    if (replaced) {
      history.clear();
      updateUndoButtons();
      redrawAll();
    }
    drawGlobalKnobs();
  });
  setShown(document.getElementById("width-menu"), true);
}
