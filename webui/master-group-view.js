// The group view that opens over the grid: heading, audition buttons, summaries, the four
// correction rows with their knobs, and the EQ, Level, Width and Dynamics pictures.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { setText, setHtml, setAttr, setShown, saveUiState, takePendingOpenGroup, designRect } from "./master-shell.js";
import { makeKnob } from "./master-knob.js";
import { follow, effective, tracked, groupResetValue, globalsByKind, onRedraw } from "./master-settings-control.js";
import { ALGO_NAMES, ALGO_TITLES } from "./master-global-knobs.js";
import { GROUP_NAMES, memberText, trimHeadingText, trimToKnob, knobToTrim, lowCutHz, highCutHz, smoothingTitle, widthChange, escapeHtml, clamp } from "./master-format.js";
import * as C from "./master-curves.js";
import { ICONS } from "./master-icons.js";
import { genie, reducedMotion } from "./master-genie.js";
import { buildEqHandles, placeEqHandles } from "./master-eq-handles.js";
import { isLearning, memberCount, relearn, closeTrackLists, toggleTrackList, trackListOpen } from "./master-groups.js";

const ROWS = [
  { key: "eq", name: "EQ", kind: 0 },
  { key: "level", name: "Level", kind: 1 },
  { key: "width", name: "Width", kind: 2 },
  { key: "dynamics", name: "Dynamics", kind: 3 },
];
let picture = "eq";
const knobs = {};
const view = () => document.getElementById("group-detail");
const num = (v, d) => (typeof v === "number" && Number.isFinite(v) ? v : d);

export function openGroupDetail(g, animate) {
  closeTrackLists();
  actions.setOpenGroup(g);
  saveUiState();
  const v = view();
  v.classList.remove("tq-closing");
  v.classList.add("tq-open");
  document.getElementById("groups").classList.add("tq-detail-open");
  if (store.status) renderGroupDetail(store.status);
  glide(g, true, animate);
}

export function closeGroupDetail(animate) {
  const g = store.openGroup;
  if (g === null) return;
  groupMenu(false);
  closeTrackLists();
  const a = store.status?.audition;
  if (a && a.stem === g && a.mode > 0) native.setAudition(-1, 0).catch(() => {});
  actions.setOpenGroup(null);
  saveUiState();
  const v = view();
  v.classList.remove("tq-open");
  v.classList.add("tq-closing");
  document.getElementById("groups").classList.remove("tq-detail-open");
  glide(g, false, animate).then(() => {
    if (store.openGroup === null) v.classList.remove("tq-closing");
  });
}

// The tile grows into the view: the view's face opens out of the tile's box while the count
// badge, icon, name and learn badge glide from the tile to their places in the heading; the
// rest of the view fades in behind them. Closing plays it backwards.
const GLIDE_EASE = "cubic-bezier(0.22, 0.7, 0.25, 1)";
const GLIDERS = [
  [".tq-count", ".tq-gv-members .tq-count"],
  [".tq-tile-face .tq-icon", ".tq-gv-icon .tq-icon"],
  [".tq-tile-name", ".tq-gv-title"],
  [".tq-tile-badge", ".tq-gv-badge"],
];
const FADERS = ".tq-gv-names, .tq-gv-head-knobs, .tq-gv-audition, .tq-gv-loading, .tq-gv-close, .tq-gv-short, .tq-gv-body";
let glideAnims = [];
function glide(g, open, animate) {
  for (const a of glideAnims) a.cancel();
  glideAnims = [];
  const v = view();
  const tile = document.querySelector(`.tq-tile[data-group="${g}"]`);
  if (!animate || reducedMotion() || !tile || !v.animate) return Promise.resolve();
  const base = designRect(document.getElementById("groups"));
  const t = designRect(tile);
  const inset = `inset(${(t.top - base.top).toFixed(1)}px ${(base.right - t.right).toFixed(1)}px ${(base.bottom - t.bottom).toFixed(1)}px ${(t.left - base.left).toFixed(1)}px round 10px)`;
  const timing = (ms, delay = 0) => ({ duration: ms, delay, easing: GLIDE_EASE, fill: "both", direction: open ? "normal" : "reverse" });
  const ms = open ? 460 : 380;
  glideAnims.push(v.animate([{ clipPath: inset }, { clipPath: `inset(0px 0px 0px 0px round 10px)` }], timing(ms)));
  for (const [from, to] of GLIDERS) {
    const a = tile.querySelector(from), b = v.querySelector(to);
    if (!a || !b || !a.offsetParent || !b.offsetParent) continue;
    const ra = designRect(a), rb = designRect(b);
    if (!rb.width || !rb.height) continue;
    const move = `translate(${(ra.left - rb.left).toFixed(1)}px, ${(ra.top - rb.top).toFixed(1)}px) scale(${(ra.width / rb.width).toFixed(3)}, ${(ra.height / rb.height).toFixed(3)})`;
    glideAnims.push(b.animate([{ transform: move, transformOrigin: "0 0" }, { transform: "none", transformOrigin: "0 0" }], timing(ms)));
  }
  const fade = open ? { duration: 240, delay: 200 } : { duration: 160, delay: 0 };
  for (const el of v.querySelectorAll(FADERS))
    glideAnims.push(el.animate([{ opacity: 0 }, { opacity: 1 }], { ...fade, fill: "both", direction: open ? "normal" : "reverse" }));
  const mine = glideAnims;
  return glideAnims[0].finished.then(() => {
    if (glideAnims !== mine) return;
    for (const a of mine) a.cancel();
    glideAnims = [];
  }, () => {});
}

function build() {
  const v = view();
  v.innerHTML = `
  <div class="tq-gv-head">
    <span class="tq-gv-icon"></span><span class="tq-gv-title"></span><span class="tq-gv-badge"></span>
    <span class="tq-gv-members"><button class="tq-count" title="Show its tracks"></button><span class="tq-gv-names"></span></span>
    <div class="tq-track-list tq-gv-list"></div>
    <div class="tq-gv-head-knobs"><div class="tq-gv-amount"></div><div class="tq-gv-trim"></div></div>
    <div class="tq-seg tq-gv-audition"><span class="tq-seg-face"></span><button data-mode="1" title="Your tracks in this group, soloed">Solo</button><button data-mode="2" title="The same instrument in the reference">Reference</button></div>
    <span class="tq-gv-loading">Loading\u2026</span>
    <button class="tq-gv-close" title="Close" aria-label="Close">\u2715</button>
  </div>
  <div class="tq-gv-short"></div>
  <div class="tq-gv-body">
    <div class="tq-gv-picture">
      <div class="tq-eq-wrap"><div class="tq-eq-svg"></div><div class="tq-eq-handles"></div></div>
      <div class="tq-eq-foot"></div>
      <div class="tq-pic-other"></div>
    </div>
    <div class="tq-gv-rows"></div>
  </div>
  <div class="tq-gv-widthbar"><button class="tq-gv-algo"></button><div id="group-width-menu" class="tq-menu"></div></div>`;
  const amount = makeKnob({ size: 24, ring: 1, label: "Amount", isolate: true, title: "Amount: how much of the whole match this group gets",
    onInput: (x) => tracked.amount(store.openGroup, 5, clamp(x - globalsByKind()[5], -1, 1)),
    resetValue: () => groupResetValue(store.openGroup, 5) });
  const trim = makeKnob({ size: 24, ring: 1, label: "Trim", bipolar: true, isolate: true, title: "Trim: your own level nudge, \u00b124 dB. Double-click to reset",
    readout: (x) => trimHeadingText(knobToTrim(x)),
    onInput: (x) => tracked.trim(store.openGroup, knobToTrim(x)), resetValue: () => 0.5 });
  knobs.amount = amount;
  knobs.trim = trim;
  v.querySelector(".tq-gv-amount").appendChild(amount.el);
  v.querySelector(".tq-gv-trim").appendChild(trim.el);
  const rows = v.querySelector(".tq-gv-rows");
  for (const r of ROWS) {
    const row = document.createElement("div");
    row.className = "tq-gv-row";
    row.dataset.row = r.key;
    row.innerHTML = `<div class="tq-gv-row-text"><div class="tq-gv-row-name">${r.name}</div><div class="tq-gv-row-line"></div></div><div class="tq-gv-row-knobs"></div>`;
    const make = (kind, label) => makeKnob({ size: 32, ring: 1, label, isolate: true, readout: (x) => String(Math.round(x * 100)),
      onInput: (x) => tracked.amount(store.openGroup, kind, kind === 3 ? x : clamp(x - globalsByKind()[kind], -1, 1)),
      resetValue: () => groupResetValue(store.openGroup, kind) });
    knobs[r.key] = make(r.kind, r.key === "eq" ? "EQ" : "");
    if (r.key === "eq") {
      knobs.smooth = make(4, "Smooth");
      row.querySelector(".tq-gv-row-knobs").append(knobs.smooth.el, Object.assign(document.createElement("span"), { className: "tq-gv-join" }));
    }
    row.querySelector(".tq-gv-row-knobs").appendChild(knobs[r.key].el);
    row.addEventListener("pointerdown", () => {
      picture = r.key;
      if (store.status) renderGroupDetail(store.status);
    });
    rows.appendChild(row);
  }
  v.querySelector(".tq-gv-close").addEventListener("click", () => closeGroupDetail(true));
  v.querySelector(".tq-gv-badge").addEventListener("click", (e) => {
    if (e.target.classList.contains("tq-learn-again")) relearn(store.openGroup);
  });
  v.querySelector(".tq-gv-members .tq-count").addEventListener("click", (e) => {
    e.stopPropagation();
    toggleTrackList(v.querySelector(".tq-gv-list"), e.currentTarget, store.status?.panels?.[store.openGroup], "Untitled track");
  });
  for (const b of v.querySelectorAll(".tq-gv-audition button"))
    b.addEventListener("click", () => {
      const g = store.openGroup, mode = Number(b.dataset.mode), a = store.status?.audition || {};
      const playing = a.stem === g && a.mode === mode;
      native.setAudition(playing ? -1 : g, playing ? 0 : mode).catch(() => {});
    });
  v.querySelector('[data-row="width"] .tq-gv-row-text').appendChild(v.querySelector(".tq-gv-widthbar"));
  buildGroupMenu();
  const redraw = () => store.status && store.openGroup !== null && renderGroupDetail(store.status);
  buildEqHandles(v.querySelector(".tq-eq-handles"), redraw);
  new ResizeObserver(redraw).observe(v.querySelector(".tq-eq-wrap"));
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Escape" || store.openGroup === null || trackListOpen()) return;
    if (document.getElementById("settings-menu")?.classList.contains("tq-open")) return;
    closeGroupDetail(true);
  });
}

// ---- group width menu ----
let menuOpen = false;
function buildGroupMenu() {
  const menu = document.getElementById("group-width-menu");
  menu.innerHTML = `<button class="tq-menu-item" data-algo="-1" title="Use the master's width type">Follow master</button><div class="tq-menu-sep"></div>` +
    [3, 0, 1, 2].map((n) => `<button class="tq-menu-item" data-algo="${n}" title="${ALGO_TITLES[n]}">${ALGO_NAMES[n]}</button>`).join("") +
    `<div class="tq-menu-sep"></div><button class="tq-menu-item tq-menu-switch" data-side-eq title="Shape the side to the reference's, band by band. One setting for every group; Auto only.">Side EQ</button>`;
  menu.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.algo !== undefined) {
      tracked.groupAlgo(store.openGroup, Number(b.dataset.algo));
      groupMenu(false);
    } else tracked.sideEq(!(store.status?.sideEq ?? store.sideEq));
    renderGroupDetail(store.status);
  });
  view().querySelector(".tq-gv-algo").addEventListener("click", () => groupMenu(!menuOpen));
  document.addEventListener("pointerdown", (e) => {
    if (menuOpen && !e.target.closest("#group-width-menu, .tq-gv-algo")) groupMenu(false);
  }, true);
  document.addEventListener("keydown", (e) => { if (e.key === "Escape" && menuOpen) groupMenu(false); });
}
function groupMenu(open) {
  if (open === menuOpen) return;
  menuOpen = open;
  genie(document.getElementById("group-width-menu"), open, view().querySelector(".tq-gv-algo"));
}

// ---- rendering ----
function widthNumbers(g, p, status) {
  const own = store.groupAlgos[g];
  const algo = own >= 0 ? own : num(status.widthAlgo, 3);
  const auto = algo === 3;
  const side = (auto ? p.autoSideDb : p.corrSideDb) || [];
  const synth = (auto ? p.autoSynthDb : p.corrSynthDb) || [];
  const before = !!status.comparison?.before;
  const w = before ? 0 : effective(g, 2);
  const yours = [0, 1, 2].map((b) => num(p.learnedWidth?.[b], -60));
  const ref = [0, 1, 2].map((b) => num(status.stems?.[g]?.width?.[b], -60));
  const after = yours.map((y, b) => {
    const s = num(side[b], 0), sy = num(synth[b], -100);
    const sum = Math.pow(10, (y + s * w) / 10) + (sy > -50 && w > 0.01 ? Math.pow(10, (sy + 20 * Math.log10(w)) / 10) : 0);
    return 10 * Math.log10(Math.max(1e-9, sum));
  });
  return { yours, ref, after, sideMid: num(side[1], 0) * w, algo, own };
}

function summaryInput(g, p, status) {
  const before = !!status.comparison?.before;
  const kEq = before ? 0 : effective(g, 0);
  const wn = widthNumbers(g, p, status);
  return {
    name: GROUP_NAMES[g], before,
    gain: num(p.corrGainDb, 0) * effective(g, 1),
    eqGains: (p.corrEqDb || []).map((x) => num(x, 0) * kEq),
    sideMid: wn.sideMid,
    widthDelta: wn.after[1] - wn.yours[1],
    peak: num(p.corrDynamicsDb, 0) * effective(g, 3),
    spread: num(p.corrSpreadDb, 0) * effective(g, 3),
    amount: follow(g, 5),
  };
}

// The graph's view box is 300 wide; its height follows the box it is drawn in.
function graphHeight() {
  const wrap = view().querySelector(".tq-eq-wrap");
  const w = wrap.clientWidth, h = wrap.clientHeight;
  return w > 0 && h > 0 ? Math.round(clamp((300 * h) / w, 120, 280)) : 150;
}
// The plot box in the wrap's pixels, as the view box lands in it (centred, aspect kept).
function plotBox(H, x0, x1, y0, y1) {
  const wrap = view().querySelector(".tq-eq-wrap");
  const w = wrap.clientWidth, h = wrap.clientHeight;
  if (!(w > 0 && h > 0)) return null;
  const s = Math.min(w / 300, h / H), ox = (w - 300 * s) / 2, oy = (h - H * s) / 2;
  return { left: ox + x0 * s, right: ox + x1 * s, top: oy + y0 * s, bottom: oy + y1 * s };
}

function eqGraph(g, p, status, learned) {
  const W = 300, H = graphHeight();
  const before = !!status.comparison?.before;
  const k = before ? 0 : effective(g, 0);
  const cutHz = { low: Math.round(lowCutHz(store.cuts[g][0])), high: Math.round(highCutHz(store.cuts[g][1])) };
  const curve = C.correctionCurve(p, k, before ? null : cutHz);
  const full = C.curvePeak(C.correctionCurve(p, 1, cutHz));
  const [range, step] = C.pickScale(Math.max(learned ? num(p.eqScalePeakDb, 0) : 0, full));
  const x0 = 15, x1 = W - 5, y0 = 4, y1 = H - 15, mid = (y0 + y1) / 2, half = (y1 - y0) / 2 - 5;
  const X = (f) => x0 + C.freqT(f) * (x1 - x0);
  const Y = (v, r = range) => mid - (clamp(v, -r, r) / r) * half;
  let s = `<svg class="tq-eq-graph" viewBox="0 0 ${W} ${H}">`;
  for (const [f, label] of C.GRID)
    s += `<line class="tq-grid" x1="${X(f).toFixed(1)}" x2="${X(f).toFixed(1)}" y1="${y0}" y2="${y1}"/><text class="tq-grid-label" x="${X(f).toFixed(1)}" y="${H - 4}">${label}</text>`;
  for (let v = -range; v <= range; v += step)
    s += `<line class="tq-grid${v === 0 ? " tq-zero" : ""}" x1="${x0}" x2="${x1}" y1="${Y(v).toFixed(1)}" y2="${Y(v).toFixed(1)}"/><text class="tq-grid-db" x="${x0 - 2}" y="${(Y(v) + 2.5).toFixed(1)}">${v === 0 ? "0" : (v > 0 ? "+" : "\u2212") + Math.abs(v)}</text>`;
  if (learned) {
    const spectrum = (vals, cls) => {
      const n = C.normaliseSpectrum(vals);
      if (!n) return "";
      const hz = C.bandCentres(n.length);
      const big = Math.max(24, 1.05 * Math.max(...n.filter((v) => v !== null).map(Math.abs)));
      return `<path class="${cls}" d="${C.splinePath(n.map((v, i) => (v === null ? null : [X(hz[i]), Y(v, big)])))}"/>`;
    };
    s += spectrum(p.busFineDb?.length === C.FINE_HZ.length ? p.busFineDb : p.busLtas, "tq-spec-yours");
    if (status.stems?.[g]?.valid) s += spectrum(p.refFineDb?.length === C.FINE_HZ.length ? p.refFineDb : status.stems[g].ltas, "tq-spec-ref");
    const pts = curve.map((v, i) => [X(C.FINE_HZ[i]), Y(v)]);
    const line = C.splinePath(pts);
    s += `<path class="tq-eq-fill" d="${line}L${pts[pts.length - 1][0].toFixed(1)} ${mid}L${pts[0][0].toFixed(1)} ${mid}Z"/><path class="tq-eq-line" d="${line}"/>`;
    if (!before) {
      if (cutHz.low) s += `<rect class="tq-cut-out" x="${x0}" y="${y0}" width="${(X(cutHz.low) - x0).toFixed(1)}" height="${y1 - y0}"/>`;
      if (cutHz.high) s += `<rect class="tq-cut-out" x="${X(cutHz.high).toFixed(1)}" y="${y0}" width="${(x1 - X(cutHz.high)).toFixed(1)}" height="${y1 - y0}"/>`;
      for (const f of [cutHz.low, cutHz.high]) if (f) s += `<line class="tq-cut-line" x1="${X(f).toFixed(1)}" x2="${X(f).toFixed(1)}" y1="${y0}" y2="${y1}"/>`;
    }
    const [from, to] = store.ranges[g];
    if (from) s += `<rect class="tq-range-out" x="${x0}" y="${y0}" width="${(X(from) - x0).toFixed(1)}" height="${y1 - y0}"/>`;
    if (to) s += `<rect class="tq-range-out" x="${X(to).toFixed(1)}" y="${y0}" width="${(x1 - X(to)).toFixed(1)}" height="${y1 - y0}"/>`;
  }
  s += `</svg>`;
  const box = learned ? plotBox(H, x0, x1, y0, y1) : null;
  const foot = learned ? `<div class="tq-legend"><span class="tq-lg-yours">Yours</span><span class="tq-lg-ref">Reference</span><span class="tq-lg-eq">EQ</span></div>`
    : `<div class="tq-gv-empty">Learn your mix to see ${escapeHtml(GROUP_NAMES[g])}'s EQ.</div>`;
  return { svg: s, foot, box };
}

const dbText = (v) => (v <= -60 ? "\u2013" : (v < 0 ? "\u2212" : "") + Math.abs(v).toFixed(1));
function bar(label, v, cls = "") {
  return `<div class="tq-bar-row ${cls}"><span>${label}</span><div class="tq-bar"><i style="width:${(clamp((v + 40) / 40, 0, 1) * 100).toFixed(1)}%"></i></div><b>${dbText(v)}</b></div>`;
}
function levelPicture(g, p, status, learned) {
  const name = GROUP_NAMES[g];
  const mix = status.learn?.mixLufs;
  if (!learned || typeof mix !== "number" || mix <= -69)
    return `<div class="tq-pic-caption">Level</div><div class="tq-gv-empty">Learn your mix to see where ${escapeHtml(name)} sits against the reference.</div>`;
  const st = status.stems?.[g] || {};
  const hasRef = !!st.valid && !!status.mixProfile?.valid;
  const between = (v) => typeof v === "number" && v > -60 && v < -1;
  const hits = hasRef && between(p.hitLufs) && between(st.hit);
  const yours = (hits ? num(p.hitLufs, -100) : num(p.soloLufs, -100)) - mix;
  const before = !!status.comparison?.before;
  const after = yours + (before ? 0 : num(p.corrGainDb, 0) * effective(g, 1) + store.trims[g]);
  let s = `<div class="tq-pic-caption">How loud ${hits ? "the " + escapeHtml(name) + " hits sit" : escapeHtml(name) + " sits"} in the mix</div>` + bar("Yours", yours);
  if (hasRef) {
    const ref = (hits ? st.hit : st.lufs) - status.mixProfile.lufs;
    s += bar("Reference", ref, "tq-ref") + bar("After", after, "tq-after");
    const d = yours - ref;
    s += `<div class="tq-pic-note">${Math.abs(d) <= 0.5 ? "Already sits where the reference's does." : "Yours is " + Math.abs(d).toFixed(1) + " dB " + (d > 0 ? "louder" : "quieter") + " than the reference's."}</div>`;
  } else s += bar("After", after, "tq-after");
  return s;
}
function widthPicture(g, p, status, learned) {
  const name = GROUP_NAMES[g];
  if (!learned) return `<div class="tq-gv-empty">Learn your mix to see ${escapeHtml(name)}'s width.</div>`;
  const wn = widthNumbers(g, p, status);
  const fan = (d, cls) => {
    const r = Math.pow(10, d / 10), a = (r / (1 + r)) * 90 * (Math.PI / 180);
    const [lx, ly] = [100 - 90 * Math.sin(a), 104 - 90 * Math.cos(a)], [rx, ry] = [100 + 90 * Math.sin(a), ly];
    return `<path class="${cls}" d="M100 104L${lx.toFixed(1)} ${ly.toFixed(1)}A90 90 0 0 1 ${rx.toFixed(1)} ${ry.toFixed(1)}Z"/>`;
  };
  const change = widthChange(wn.ref[1], wn.yours[1]);
  const sentence = change ? "Yours is " + change + (change === "over 4x as wide" ? " as the reference's" : " than the reference's")
    : "Yours is" + " " + "about as wide as the reference's";
  return `<svg class="tq-width-fans" viewBox="0 0 200 112">${fan(wn.yours[1], "tq-fan-yours")}${fan(wn.ref[1], "tq-fan-ref")}${fan(wn.after[1], "tq-fan-after")}</svg>
    <div class="tq-legend"><span class="tq-lg-yours">Yours</span><span class="tq-lg-ref">Reference</span><span class="tq-lg-eq">After</span></div>
    <div class="tq-pic-note">${sentence}.</div>`;
}
function dynamicsPicture(g, p, status, learned) {
  const name = GROUP_NAMES[g];
  if (!learned) return `<div class="tq-gv-empty">Learn your mix to compare ${escapeHtml(name)}'s dynamics.</div>`;
  const st = status.stems?.[g] || {};
  const v = (x) => (typeof x !== "number" || x < 0 ? "\u2013" : x.toFixed(1) + " dB");
  const set = (label, title, yours, ref, full) =>
    `<div class="tq-dyn-set" title="${title}"><div class="tq-pic-caption">${label}</div>` +
    `<div class="tq-bar-row"><span>Yours</span><div class="tq-bar"><i style="width:${(clamp(num(yours, 0) / full, 0, 1) * 100).toFixed(1)}%"></i></div><b>${v(yours)}</b></div>` +
    (st.valid ? `<div class="tq-bar-row tq-ref"><span>Reference</span><div class="tq-bar"><i style="width:${(clamp(num(ref, 0) / full, 0, 1) * 100).toFixed(1)}%"></i></div><b>${v(ref)}</b></div>` : "") + `</div>`;
  const peak = num(p.corrDynamicsDb, 0) * effective(g, 3), spread = num(p.corrSpreadDb, 0) * effective(g, 3);
  const present = num(p.corrDynamicsDb, 0) > 0.2 || num(p.corrSpreadDb, 0) > 0.5;
  return set("Punch", "How far the hits stand above the body", p.learnedCrestDb, st.crest, 24) +
    set("Steadiness", "How much the level moves", p.learnedSpreadDb, st.spread, 20) +
    `<div class="tq-pic-note">${C.dynamicsSentence(peak, spread, present)}</div>`;
}

export function renderGroupDetail(status) {
  if (store.openGroup === null) {
    const g = takePendingOpenGroup();
    if (g !== null && memberCount(status.panels?.[g]) > 0) openGroupDetail(g, false);
    return;
  }
  const g = store.openGroup;
  const p = status.panels?.[g];
  if (!p || memberCount(p) <= 0) {
    closeGroupDetail(true);
    return;
  }
  const v = view();
  const name = GROUP_NAMES[g];
  const learning = isLearning(status);
  const learned = !!p.learnedValid;
  const anyLearned = (status.panels || []).some((x) => x?.learnedValid);
  setHtml(v.querySelector(".tq-gv-icon"), ICONS[g]);
  setText(v.querySelector(".tq-gv-title"), name);
  const badge = v.querySelector(".tq-gv-badge");
  setHtml(badge, !learning && !learned ? (anyLearned ? `<button class="tq-learn-again">Learn again</button>` : "Not learned") : "");
  const names = (Array.isArray(p.memberNames) ? p.memberNames : []).map((n) => String(n).trim() || "Untitled track");
  setText(v.querySelector(".tq-gv-members .tq-count"), memberText(memberCount(p)));
  setText(v.querySelector(".tq-gv-names"), ": " + names.join(", "));
  // audition
  const a = status.audition || {};
  const importing = status.phase >= 1 && status.phase <= 3;
  const [solo, refBtn] = v.querySelectorAll(".tq-gv-audition button");
  setShown(refBtn, !!status.profileValid && (a.mixAvailable !== false || importing));
  refBtn.disabled = !status.stems?.[g]?.valid;
  solo.disabled = memberCount(p) <= 0;
  solo.classList.toggle("tq-selected", a.stem === g && a.mode === 1);
  refBtn.classList.toggle("tq-selected", a.stem === g && a.mode === 2);
  setShown(v.querySelector(".tq-gv-loading"), a.stem === g && a.mode === 2 && !!a.loading);
  // The playing button sits on a face that slides between the two.
  const playing = [solo, refBtn].find((b) => b.classList.contains("tq-selected") && b.style.display !== "none");
  const face = v.querySelector(".tq-gv-audition .tq-seg-face");
  face.classList.toggle("tq-shown", !!playing);
  if (playing) {
    face.style.left = playing.offsetLeft + "px";
    face.style.width = playing.offsetWidth + "px";
  }
  // summaries
  const x = summaryInput(g, p, status);
  let short, full;
  if (!learned) { short = "Not learned yet"; full = name + " has not been learned yet. Play a busy section and press Learn my mix."; }
  else if (importing) { short = "Waiting for the analysis"; full = "Corrections land the moment the reference finishes analysing."; }
  else if (!status.profileValid) { short = "Pick a reference"; full = "Learned. Pick a reference at the top and the match starts at once."; }
  else {
    short = C.shortSummary(x);
    full = C.longSummary(x) + (p.nested ? " Runs through another receiver's bus: that bus only finishes the job." : "");
  }
  const shortEl = v.querySelector(".tq-gv-short");
  setText(shortEl, short);
  setAttr(shortEl, "title", full);
  // rows
  const lines = {};
  if (!learned) lines.eq = lines.level = lines.width = lines.dynamics = "\u2013";
  else {
    const curve = C.correctionCurve(p, status.comparison?.before ? 0 : effective(g, 0), null);
    const lo = Math.min(...curve), hi = Math.max(...curve);
    const first = C.eqRegions(x.eqGains)[0];
    lines.eq = hi - lo < 0.2 && Math.max(Math.abs(lo), Math.abs(hi)) < 0.2 ? "No change" : first ? (first.mean > 0 ? first.r.more : first.r.less) : "A light touch";
    setAttr(v.querySelector('[data-row="eq"] .tq-gv-row-line'), "title", lo.toFixed(1) + " to " + hi.toFixed(1) + " dB");
    lines.level = C.levelLine(x.gain);
    const wn = widthNumbers(g, p, status);
    lines.width = widthChange(wn.yours[1], wn.after[1]) ?? "No change";
    lines.dynamics = C.dynamicsLine(x.peak, x.spread);
  }
  for (const r of ROWS) {
    const row = v.querySelector(`[data-row="${r.key}"]`);
    setText(row.querySelector(".tq-gv-row-line"), lines[r.key]);
    row.classList.toggle("tq-idle", !learned || lines[r.key] === "No change");
    row.classList.toggle("tq-selected", picture === r.key);
  }
  drawKnobs();
  // picture
  const isEq = picture === "eq";
  v.querySelector(".tq-gv-picture").classList.toggle("tq-pic-eq", isEq);
  if (isEq) {
    const graph = eqGraph(g, p, status, learned);
    setHtml(v.querySelector(".tq-eq-svg"), graph.svg);
    setHtml(v.querySelector(".tq-eq-foot"), graph.foot);
    placeEqHandles(g, graph.box);
  } else {
    const pic = { level: levelPicture, width: widthPicture, dynamics: dynamicsPicture }[picture](g, p, status, learned);
    setHtml(v.querySelector(".tq-pic-other"), pic);
    placeEqHandles(g, null);
  }
  // width menu button
  const wn = widthNumbers(g, p, status);
  const algoBtn = v.querySelector(".tq-gv-algo");
  setText(algoBtn, ALGO_NAMES[wn.algo]);
  setAttr(algoBtn, "title", wn.own >= 0 ? "This group's width type" : "Following the master's width type");
  algoBtn.classList.toggle("tq-inherited", wn.own < 0);
  for (const b of document.querySelectorAll("#group-width-menu [data-algo]"))
    b.classList.toggle("tq-selected", Number(b.dataset.algo) === wn.own);
  document.querySelector("#group-width-menu [data-side-eq]")?.classList.toggle("tq-on", status.sideEq !== false);
}

function drawKnobs() {
  const g = store.openGroup;
  if (g === null || !knobs.amount) return;
  const globals = globalsByKind();
  const f = (kind) => ({ global: globals[kind], offset: store.offsets[g][kind] });
  knobs.amount.set(follow(g, 5), f(5));
  knobs.trim.set(trimToKnob(store.trims[g]));
  setText(knobs.trim.el.querySelector(".tq-knob-readout"), trimHeadingText(store.trims[g]));
  knobs.eq.set(follow(g, 0), f(0));
  knobs.smooth.set(follow(g, 4), f(4));
  knobs.smooth.el.title = smoothingTitle(follow(g, 4));
  knobs.level.set(follow(g, 1), f(1));
  knobs.width.set(follow(g, 2), f(2));
  knobs.dynamics.set(follow(g, 3));
}

export function buildGroupView() {
  build();
  onRedraw(() => {
    if (store.openGroup !== null && store.status) renderGroupDetail(store.status);
  });
}
