// The settings controller: the global knobs' relays, amounts that follow them, the tracked
// setters (mark an undo step, change the store, push to the plug-in, redraw) and the redraw and
// curve refresh after a change.

import { native } from "./master-native.js";
import { getSliderState, lastAnsweredCall } from "./juce/index.js";
import { store, actions } from "./master-store.js";
import { changed } from "./master-undo-home.js";
import { editsSettled } from "./master-shell.js";
import * as F from "./master-format.js";

export const GLOBALS = [
  { id: "amountGlobal", label: "Match", size: 52, ring: 1.3, reset: 1, kind: 5 },
  { id: "amountBalance", label: "Balance", size: 42, ring: 1.15, reset: 1, kind: 1 },
  { id: "amountEq", label: "EQ", size: 42, ring: 1.15, reset: 1, kind: 0 },
  { id: "eqSmoothing", label: "Smoothing", size: 42, ring: 1.15, reset: 0.5, kind: 4 },
  { id: "amountWidth", label: "Width", size: 42, ring: 1.15, reset: 1, kind: 2 },
];
export const relays = Object.fromEntries(GLOBALS.map((g) => [g.id, getSliderState(g.id)]));
export const relayValue = (id) => F.clamp(relays[id].getNormalisedValue(), 0, 1);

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

// ---- tracked setters: mark a step, change the store, push to the plug-in, redraw ----
export const send = (p) => {
  actions.editSent();
  return Promise.resolve(p)
    .catch(() => {})
    .finally(() => {
      actions.editAnswered(lastAnsweredCall());
      editsSettled();
    });
};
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
export function redrawAll() {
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
