// The handles on the open group's EQ graph: both ends of the match range and both cuts. They
// live in their own layer over the graph, so the graph's markup can be replaced under a drag.

import { store, actions } from "./master-store.js";
import { setAttr, setText, setShown, pointerDesignX, designRect } from "./master-shell.js";
import { tracked, pushCuts, pushRange } from "./master-settings-control.js";
import { PushThrottle } from "./master-throttle.js";
import * as F from "./master-format.js";

const LABEL_GAP_PX = 124; // closer than this, two set handles hide their labels
const PUSH_MS = 60;

const FILTER_ICON = `<svg viewBox="0 0 12 12" width="10" height="10" fill="none" stroke="currentColor" stroke-width="1.3" stroke-linecap="round"><path d="M1 9.5h2.5C5.5 9.5 6 3 8 2.5h3"/></svg>`;

const HANDLES = [
  { key: "from", kind: "range", title: "Drag to set where the match EQ starts" },
  { key: "to", kind: "range", title: "Drag to set where the match EQ stops" },
  { key: "low", kind: "cut", title: "Drag to set the low cut; to the edge or double-click for off" },
  { key: "high", kind: "cut", title: "Drag to set the high cut; to the edge or double-click for off" },
];

let layer = null;
let plot = null; // {left, right, top, bottom} in the layer's pixels, from the last graph drawn
let onMove = () => {};
const els = {};

// Hz of every handle of group g (0 = open or off).
function values(g) {
  const [from, to] = store.ranges[g];
  const [lowK, highK] = store.cuts[g];
  return { from, to, low: Math.round(F.lowCutHz(lowK)), high: Math.round(F.highCutHz(highK)) };
}

// Where a handle sits: at its frequency, or parked at its own edge of the plot while open.
function xOf(key, hz) {
  const atRight = key === "to" || key === "high";
  if (!hz) return atRight ? plot.right : plot.left;
  return F.clamp(F.handleX(hz, plot.left, plot.right), plot.left, plot.right);
}

function make(h) {
  const el = document.createElement("div");
  el.className = `tq-eq-handle tq-${h.kind}-handle tq-handle-${h.key}`;
  el.dataset.handle = h.key;
  el.title = h.title;
  el.innerHTML = h.kind === "range"
    ? `<i class="tq-handle-line"></i><b class="tq-handle-grip"></b><span class="tq-handle-label"></span>`
    : `<b class="tq-handle-grip">${FILTER_ICON}</b><span class="tq-handle-label"></span>`;
  let drag = null;
  const throttle = new PushThrottle(PUSH_MS, () => (h.kind === "range" ? pushRange : pushCuts)(drag?.g ?? store.openGroup));
  const layerX = (e) => pointerDesignX(e.clientX) - designRect(layer).left;
  el.addEventListener("pointerdown", (e) => {
    e.stopPropagation();
    const g = store.openGroup;
    if (e.button !== 0 || g === null || !plot) return;
    el.setPointerCapture(e.pointerId);
    drag = { g, grab: layerX(e) - xOf(h.key, values(g)[h.key]) };
    actions.setHandleDrag(g);
    el.classList.add("tq-dragging");
  });
  el.addEventListener("pointermove", (e) => {
    if (!drag) return;
    const x = layerX(e) - drag.grab;
    const g = drag.g, v = values(g);
    if (h.kind === "range") {
      const [from, to] = F.rangeFromHandle(h.key, x, plot.left, plot.right, [v.from, v.to]);
      if (from === v.from && to === v.to) return;
      tracked.range(g, from, to, false);
    } else {
      const [low, high] = F.cutsFromHandle(h.key, x, plot.left, plot.right, [v.low, v.high]);
      if (low === v.low && high === v.high) return;
      tracked.cuts(g, F.lowCutKnob(low), F.highCutKnob(high), false);
    }
    throttle.poke();
    onMove();
  });
  const end = () => {
    if (!drag) return;
    throttle.flush();
    drag = null;
    actions.setHandleDrag(null);
    el.classList.remove("tq-dragging");
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
  el.addEventListener("lostpointercapture", end);
  el.addEventListener("click", (e) => e.stopPropagation());
  el.addEventListener("dblclick", (e) => {
    e.stopPropagation();
    const g = store.openGroup;
    if (g === null) return;
    const v = values(g);
    if (h.key === "from") tracked.range(g, 0, v.to);
    else if (h.key === "to") tracked.range(g, v.from, 0);
    else if (h.key === "low") tracked.cuts(g, 0, store.cuts[g][1]);
    else tracked.cuts(g, store.cuts[g][0], 1);
    onMove();
  });
  return el;
}

export function buildEqHandles(container, redraw) {
  layer = container;
  onMove = redraw;
  for (const h of HANDLES) layer.appendChild((els[h.key] = make(h)));
}

// Places the handles over the plot drawn last (its box in the layer's pixels); hidden when null.
export function placeEqHandles(g, box) {
  plot = box;
  setShown(layer, !!box && g !== null);
  if (!box || g === null) return;
  const v = values(g);
  const x = {};
  for (const h of HANDLES) {
    const el = els[h.key];
    x[h.key] = xOf(h.key, v[h.key]);
    // A cut's badge stays whole inside the plot even when parked at its edge.
    const shown = h.kind === "cut" ? F.clamp(x[h.key], box.left + 8, box.right - 8) : x[h.key];
    el.style.left = shown.toFixed(1) + "px";
    if (h.kind === "range") {
      el.style.top = box.top.toFixed(1) + "px";
      el.style.height = (box.bottom - box.top).toFixed(1) + "px";
    } else el.style.top = (box.bottom - 16).toFixed(1) + "px";
    el.classList.toggle("tq-open-end", !v[h.key]);
    setText(el.querySelector(".tq-handle-label"), v[h.key] ? F.freqText(v[h.key]) : "");
  }
  const crowded = (a, b) => !!(v[a] && v[b]) && Math.abs(x[b] - x[a]) < LABEL_GAP_PX;
  const hideRange = crowded("from", "to"), hideCuts = crowded("low", "high");
  for (const key of ["from", "to"]) setAttr(els[key], "data-label", hideRange || !v[key] ? "hidden" : "shown");
  for (const key of ["low", "high"]) setAttr(els[key], "data-label", hideCuts || !v[key] ? "hidden" : "shown");
}
