// Value mappings and readouts of the master page. Pure functions: no DOM, no bridge.

export { GROUP_NAMES } from "./page-layout.js";
export const TILE_ORDER = [6, 0, 1, 2, 3, 5, 4];

export const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const MINUS = "\u2212";

// Trim knob: -24..+24 dB over the whole dial, one decimal.
export const trimToKnob = (db) => clamp((db + 24) / 48, 0, 1);
export const knobToTrim = (k) => Math.round((k * 48 - 24) * 10) / 10;

export function trimTileText(db) {
  if (Math.abs(db) < 0.05) return "0 dB";
  return (db > 0 ? "+" : MINUS) + Math.abs(db).toFixed(1) + " dB";
}

export function trimHeadingText(db) {
  if (Math.abs(db) < 0.05) return "0";
  const a = Math.abs(db);
  return (db > 0 ? "+" : MINUS) + (a >= 10 ? String(Math.round(a)) : a.toFixed(1));
}

// Cuts: a 0.02 dead zone at the off end of each dial. A cut that is on sits just past the
// dead zone even at the end of its range (20 Hz, 20 kHz), so reading it back keeps it on.
const DEAD = 0.02;
const PAST_DEAD = 1e-6;
export function lowCutHz(knob) {
  if (knob <= DEAD) return 0;
  return 20 * Math.pow(100, (knob - DEAD) / (1 - DEAD));
}
export function lowCutKnob(hz) {
  if (!hz) return 0;
  const f = clamp(hz, 20, 2000);
  return Math.max(DEAD + PAST_DEAD, DEAD + (1 - DEAD) * Math.log(f / 20) / Math.log(100));
}
export function highCutHz(knob) {
  if (knob >= 1 - DEAD) return 0;
  return 20000 * Math.pow(500 / 20000, (1 - DEAD - knob) / (1 - DEAD));
}
export function highCutKnob(hz) {
  if (!hz) return 1;
  const f = clamp(hz, 500, 20000);
  return Math.min(1 - DEAD - PAST_DEAD, 1 - DEAD - (1 - DEAD) * Math.log(f / 20000) / Math.log(500 / 20000));
}

export function freqText(hz) {
  if (!hz) return "Off";
  if (hz < 1000) return Math.round(hz) + " Hz";
  const k = hz / 1000;
  if (k < 10) return k.toFixed(1).replace(/\.0$/, "") + " kHz";
  return Math.round(k) + " kHz";
}

// Match range: either end may be open (0); the ends stay an octave apart, the moved end giving way.
export function limitRange(from, to, moving) {
  let lo = from ? clamp(from, 20, 5000) : 0;
  let hi = to ? clamp(to, 200, 20000) : 0;
  if (lo && hi) {
    if (moving === "from" && lo > hi / 2) lo = hi / 2;
    if (moving === "to" && hi < lo * 2) hi = lo * 2;
  }
  return [Math.round(lo), Math.round(hi)];
}

export const percentText = (v) => Math.round(v * 100) + "%";

export function offsetText(offset) {
  const p = Math.round(offset * 100);
  if (p === 0) return "";
  return (p > 0 ? "+" : MINUS) + Math.abs(p) + "%";
}

// Smoothing window in octaves for a smoothing amount a.
export function smoothingOctaves(a) {
  const w = (x) => ((2 * (1 + 3 * x) + 1) * Math.log2(1000)) / 28;
  return a >= 0.5 ? w(a) : w(0.5) * Math.pow(0.02 / 0.6, 1 - a / 0.5);
}
export function smoothingTitle(a) {
  if (a >= 0.999) return "Smoothing: flat";
  const o = smoothingOctaves(a);
  return "Smoothing: " + (o < 0.5 ? o.toFixed(2) : o.toFixed(1)) + " oct";
}

// Width share of a band level in dB, and the change from a to b in words.
export function widthShare(d) {
  const r = Math.pow(10, d / 10);
  return r / (1 + r);
}
export function widthChange(a, b) {
  const sa = widthShare(a), sb = widthShare(b);
  if (sa <= 1e-6) return sb > sa ? "much wider" : null;
  const pct = (sb / sa - 1) * 100;
  if (Math.abs(pct) < 3) return null;
  if (pct >= 300) return "over 4x as wide";
  return pct > 0 ? Math.round(pct) + "% wider" : Math.round(-pct) + "% narrower";
}

export function memberText(n) {
  return n + (n === 1 ? " receiver" : " receivers");
}

// Markup-safe text for values that come from outside the page.
export function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

// Design canvas fit.
export const DESIGN_W = 620, DESIGN_H = 428;
export function stageFit(winW, winH) {
  let scale = Math.min(winW / DESIGN_W, winH / DESIGN_H);
  if (Math.abs(scale - 1) < 0.005) scale = 1;
  return {
    scale,
    left: (winW - DESIGN_W * scale) / 2 / scale,
    top: (winH - DESIGN_H * scale) / 2 / scale,
    hairline: Math.ceil(scale - 1e-9) / scale,
  };
}

// Knob drag: 150 design pixels cover the dial, 600 with Shift.
export function dragValue(startValue, startY, y, fine) {
  return clamp(startValue + (startY - y) / (fine ? 600 : 150), 0, 1);
}

// Group amounts: a group follows the global knob of its kind through an offset; dynamics (3) has
// no global knob and stores the value itself.
export const NO_GLOBAL = 3;
export function follow(globals, offsets, group, kind) {
  const off = offsets[group][kind];
  if (kind === NO_GLOBAL) return clamp(off, 0, 1);
  return clamp(clamp(globals[kind], 0, 1) + off, 0, 1);
}
export function effective(globals, offsets, group, kind) {
  return follow(globals, offsets, group, 5) * follow(globals, offsets, group, kind);
}
export function offsetFor(globals, kind, v) {
  return kind === NO_GLOBAL ? v : clamp(v - clamp(globals[kind], 0, 1), -1, 1);
}
export function resetValue(globals, defaults, group, kind) {
  if (kind === NO_GLOBAL) return 0;
  const d = defaults?.groups?.[group]?.amounts?.[kind] ?? 0;
  return clamp(clamp(globals[kind], 0, 1) + d, 0, 1);
}
export function isAdjusted(offsets, trims, defaults, group) {
  for (const kind of [0, 1, 2, 4, 5]) {
    const d = defaults?.groups?.[group]?.amounts?.[kind] ?? 0;
    if (Math.abs(offsets[group][kind] - d) > 0.005) return true;
  }
  return Math.abs(trims[group]) >= 0.05;
}

// Graph handles: x positions on the plot (left..right, 20 Hz..20 kHz, logarithmic) and back.
// Within this many pixels of its own edge a handle means "open" (range) or "off" (cut).
export const HANDLE_EDGE_PX = 6;
export const handleX = (hz, left, right) => left + (Math.log(hz / 20) / Math.log(1000)) * (right - left);
export const handleHz = (x, left, right) => 20 * Math.pow(1000, (x - left) / (right - left));

// The match range after moving one end's handle to x.
export function rangeFromHandle(end, x, left, right, [from, to]) {
  if (end === "from") from = x <= left + HANDLE_EDGE_PX ? 0 : handleHz(x, left, right);
  else to = x >= right - HANDLE_EDGE_PX ? 0 : handleHz(x, left, right);
  return limitRange(from, to, end);
}

// The cuts in whole Hz after moving one cut's handle to x: the low cut 20..2000 Hz and at most
// half the high cut, the high cut 500..20000 Hz and at least twice the low cut; 0 is off.
export function cutsFromHandle(which, x, left, right, [low, high]) {
  if (which === "low") {
    if (x <= left + HANDLE_EDGE_PX) low = 0;
    else {
      low = clamp(handleHz(x, left, right), 20, 2000);
      if (high) low = Math.min(low, high / 2);
    }
  } else if (x >= right - HANDLE_EDGE_PX) high = 0;
  else {
    high = clamp(handleHz(x, left, right), 500, 20000);
    if (low) high = Math.max(high, low * 2);
  }
  return [Math.round(low), Math.round(high)];
}
