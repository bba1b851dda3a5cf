// The undo home: the one history of the page's settings, the snapshot it keeps, the steps
// that gestures close, and applying a snapshot back to the store and the plug-in.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { pollStatus, isTextEntry } from "./master-shell.js";
import { UndoHistory, StepTracker } from "./master-undo.js";
import { GLOBALS, relays, send, redrawAll, amountsChanged } from "./master-settings-control.js";
import * as F from "./master-format.js";

// ---- undo ----
const history = new UndoHistory();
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
export const changed = () => {
  steps.change();
  actions.markEdited();
  updateUndoButtons();
};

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

// The buttons, the shortcuts and the gestures that close a step.
export function wireUndo() {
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
}

// The plug-in replaced the settings (a state was loaded): the steps no longer apply.
export function forgetSteps() {
  history.clear();
  updateUndoButtons();
}
