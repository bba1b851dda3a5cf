// The group grid: one tile per present group with its live level, learn state and four knobs;
// the placeholder tile; the track lists; and the meter loop.

import { native } from "./master-native.js";
import { watchNativeFunction } from "./juce/index.js";
import { store } from "./master-store.js";
import { setText, setAttr, setShown, setHtml, showConfirm, pointerDesignX, pointerDesignY, designRect, stageScale } from "./master-shell.js";
import { makeKnob } from "./master-knob.js";
import { follow, tracked, groupResetValue, isAdjusted, globalsByKind, onRedraw, amountsChanged } from "./master-settings-control.js";
import { GROUP_NAMES, TILE_ORDER, memberText, trimTileText, trimToKnob, knobToTrim, percentText } from "./master-format.js";
import { MeterModel, BarGlide } from "./master-meters.js";
import { ICONS } from "./master-icons.js";
import { genie } from "./master-genie.js";
import { attachAnts } from "./master-ants.js";

const LEARNING = new Set([1, 2, 3, 5]);
export const isLearning = (s) => LEARNING.has(s?.learn?.state);

export function presentGroups(status) {
  const out = [];
  for (const g of TILE_ORDER) {
    const p = status?.panels?.[g];
    if (!p) continue;
    const n = typeof p.memberCount === "number" ? p.memberCount : p.hasReceiver ? 1 : 0;
    if (n > 0) out.push(g);
  }
  return out;
}
export function memberCount(p) {
  return typeof p?.memberCount === "number" ? p.memberCount : p?.hasReceiver ? 1 : 0;
}

const tiles = new Map(); // group -> {el, knobs, glide}
let tileKey = "";
let openList = null;
let onOpenGroup = () => {};

const TILE_KNOBS = [
  { key: "amount", label: "Amt", kind: 5 },
  { key: "eq", label: "EQ", kind: 0 },
  { key: "width", label: "Width", kind: 2 },
  { key: "trim", label: "Trim" },
];

function makeTile(g) {
  const el = document.createElement("div");
  el.className = "tq-tile";
  el.dataset.group = g;
  el.innerHTML = `
    <div class="tq-tile-top">
      <button class="tq-count" title="Show its tracks"><span class="tq-count-n"></span></button>
      <span class="tq-tile-badge"></span>
      <button class="tq-relearn" aria-label="Re-learn ${GROUP_NAMES[g]}">Re-learn</button>
      <span class="tq-adjusted-dot" title=""></span>
    </div>
    <div class="tq-track-list"></div>
    <div class="tq-tile-face">${ICONS[g]}<div class="tq-tile-name">${GROUP_NAMES[g]}</div><div class="tq-tile-sub"></div></div>
    <div class="tq-tile-knobs"></div>
    <div class="tq-level"><div class="tq-level-bar"></div><div class="tq-level-peak"></div></div>`;
  attachAnts(el);
  const knobs = {};
  const row = el.querySelector(".tq-tile-knobs");
  for (const k of TILE_KNOBS) {
    const isTrim = k.key === "trim";
    const knob = makeKnob({
      size: 20, ring: 1, label: k.label, hoverReadout: true, isolate: true, bipolar: isTrim,
      className: "tq-tile-knob tq-tk-" + k.key,
      readout: isTrim ? (v) => trimTileText(knobToTrim(v)) : percentText,
      onInput: (v) => (isTrim ? tracked.trim(g, knobToTrim(v)) : tracked.amount(g, k.kind, offsetFor(k.kind, v))),
      resetValue: () => (isTrim ? 0.5 : groupResetValue(g, k.kind)),
      locked: () => !store.status?.panels?.[g]?.learnedValid,
    });
    knobs[k.key] = knob;
    row.appendChild(knob.el);
  }
  const count = el.querySelector(".tq-count");
  count.addEventListener("click", (e) => {
    e.stopPropagation();
    toggleList(el, g);
  });
  el.querySelector(".tq-relearn").addEventListener("click", (e) => {
    e.stopPropagation();
    relearn(g);
  });
  el.querySelector(".tq-tile-badge").addEventListener("click", (e) => {
    if (!e.target.classList.contains("tq-learn-again")) return;
    e.stopPropagation();
    relearn(g);
  });
  // A click opens the group only in the tile's upper part, off its controls, without a drag.
  let press = null;
  const inOpenArea = (e) => {
    const r = designRect(el);
    if (pointerDesignY(e.clientY) > r.bottom - 49) return false;
    return !e.target.closest(".tq-count, .tq-track-list, .tq-knob, .tq-relearn, .tq-learn-again");
  };
  el.addEventListener("pointerdown", (e) => {
    press = e.button === 0 && inOpenArea(e) ? { x: e.clientX, y: e.clientY } : null;
  });
  el.addEventListener("pointerup", (e) => {
    if (!press || e.button !== 0 || !inOpenArea(e)) return (press = null);
    const moved = Math.hypot(pointerDesignX(e.clientX - press.x), pointerDesignY(e.clientY - press.y));
    press = null;
    if (moved <= 6) onOpenGroup(g, true);
  });
  el.addEventListener("pointermove", (e) => el.classList.toggle("tq-openable", inOpenArea(e)));
  return { el, bar: el.querySelector(".tq-level-bar"), peak: el.querySelector(".tq-level-peak"), knobs, glide: new BarGlide() };
}
const offsetFor = (kind, v) => (kind === 3 ? v : Math.max(-1, Math.min(1, v - globalsByKind()[kind])));

export function relearn(g) {
  const name = GROUP_NAMES[g];
  const go = () => native.relearnGroup(g).catch(() => {});
  if ((store.status?.tunedGroups ?? 0) & (1 << g))
    showConfirm("Re-learning " + name + " resets " + name + "'s settings in every match. Are you sure?", go);
  else go();
}

let openListButton = null;
export function closeTrackLists() {
  if (!openList) return;
  genie(openList, false, openListButton);
  openListButton?.setAttribute("title", "Show its tracks");
  openList = openListButton = null;
}
// Opens a track list out of its count badge, or closes it when it is the one open.
export function toggleTrackList(list, button, panel, emptyName) {
  const was = openList === list;
  closeTrackLists();
  if (was) return;
  renderTrackList(list, panel, emptyName);
  genie(list, true, button);
  button.removeAttribute("title");
  openList = list;
  openListButton = button;
}
function toggleList(tile, g) {
  toggleTrackList(tile.querySelector(".tq-track-list"), tile.querySelector(".tq-count"), store.status?.panels?.[g], "Unnamed track");
}
export function renderTrackList(list, p, emptyName) {
  const names = Array.isArray(p?.memberNames) ? p.memberNames : [];
  const rows = Math.max(memberCount(p), names.length);
  list.replaceChildren(...Array.from({ length: rows }, (_, i) => {
    const row = document.createElement("div");
    row.className = "tq-track";
    row.textContent = String(names[i] ?? "").trim() || emptyName;
    return row;
  }));
}

function placeholder() {
  const el = document.createElement("div");
  el.className = "tq-tile tq-placeholder";
  el.title = "Each instrument shows up here as you add it.";
  el.innerHTML = `
    <div class="tq-plus">+</div>
    <div class="tq-placeholder-text">Add <b>Tonequill Receiver</b> to all your tracks</div>
    <div class="tq-placeholder-note">Receivers show here when they run as the same user with the same data folder</div>`;
  return el;
}

function drawTileKnobs(g, t) {
  const globals = globalsByKind();
  for (const k of TILE_KNOBS) {
    if (k.key === "trim") t.knobs.trim.set(trimToKnob(store.trims[g]));
    else t.knobs[k.key].set(follow(g, k.kind), { global: globals[k.kind], offset: store.offsets[g][k.kind] });
  }
}

export function renderGroups(status) {
  const grid = document.getElementById("group-grid");
  const present = presentGroups(status);
  const key = present.join(",") || "placeholder";
  if (key !== tileKey) {
    tileKey = key;
    for (const g of [...tiles.keys()]) if (!present.includes(g)) tiles.delete(g);
    const children = present.map((g) => {
      if (!tiles.has(g)) tiles.set(g, makeTile(g));
      return tiles.get(g).el;
    });
    grid.replaceChildren(...(children.length ? children : [placeholder()]));
    grid.dataset.count = String(children.length);
  }
  const learn = status.learn || {};
  const learning = isLearning(status);
  const anyLearned = (status.panels || []).some((p) => p?.learnedValid);
  for (const g of present) {
    const t = tiles.get(g);
    const p = status.panels[g];
    setText(t.el.querySelector(".tq-count-n"), memberText(memberCount(p)));
    if (openList && t.el.contains(openList)) renderTrackList(openList, p, "Unnamed track");
    const lit = learning && (learn.activeStem === g || learn.state === 2);
    t.el.classList.toggle("tq-lit", lit);
    if (lit) t.el.style.setProperty("--learn-rest", 100 - Math.round((learn.stageProgress || 0) * 100) + "%");
    let sub = "";
    if (learning && learn.waitingStem === g) sub = "Waiting for it to play";
    else if (lit) sub = "Measuring";
    else if (!learning && learn.learned && !p.learnedValid) sub = "Not measured";
    setText(t.el.querySelector(".tq-tile-sub"), sub);
    setShown(t.el.querySelector(".tq-relearn"), !!learn.learned && !learning);
    const badge = t.el.querySelector(".tq-tile-badge");
    if (!p.learnedValid && !learning) {
      setHtml(badge, anyLearned ? `<button class="tq-learn-again">Learn again</button>` : "Not learned");
      setShown(badge, true);
    } else setShown(badge, false);
    t.el.classList.toggle("tq-unlearned", !p.learnedValid);
    for (const k of Object.values(t.knobs)) k.setLocked(!p.learnedValid);
    setShown(t.el.querySelector(".tq-adjusted-dot"), isAdjusted(g));
    drawTileKnobs(g, t);
  }
  startMeterLoop();
}
onRedraw(() => {
  for (const [g, t] of tiles) {
    drawTileKnobs(g, t);
    setShown(t.el.querySelector(".tq-adjusted-dot"), isAdjusted(g));
  }
});

// ---- meters ----
const model = new MeterModel();
let meterRunning = false;
const targets = new Map();
function takeReadings(readings) {
  const panels = new Map([...tiles.keys()].map((g) => [g, store.status?.panels?.[g] || {}]));
  for (const [g, v] of model.apply(Array.isArray(readings) ? readings : [], panels, performance.now())) targets.set(g, v);
  startFrames();
}
// Where the plug-in can be watched it sends readings only when they changed: nothing at all
// while every receiver is silent, and as fast as the bars move while something plays.
// The newest readings are kept while hidden, for the bars to start from when shown again.
let meterWatch, latestReadings = null;
const showLatest = () => !document.hidden && tiles.size && latestReadings && takeReadings(latestReadings);
export function startMeterLoop() {
  if (meterWatch === undefined)
    meterWatch = watchNativeFunction("getMeters", METER_WATCH_MS, (readings) => {
      latestReadings = readings;
      showLatest();
    });
  if (meterWatch || meterRunning || document.hidden || !tiles.size) return;
  meterRunning = true;
  const tick = async () => {
    if (document.hidden || !tiles.size) {
      meterRunning = false;
      return;
    }
    try {
      takeReadings(await native.getMeters());
    } catch (_) { /* bars stay until the next reading */ }
    setTimeout(tick, meterPause());
  };
  tick();
}
document.addEventListener("visibilitychange", () => (meterWatch ? showLatest() : startMeterLoop()));

// Watched readings come every 25 ms, about the pace the polled ones reached while bars moved
// (a 16 ms pause after each answer, plus the answer's own trip), and they make no trip of
// their own. At 16 ms WebKit and the view program worked about a fifth more while playing.
const METER_WATCH_MS = 25;

// Polled, every call crosses the bridge and wakes the web view's processes: while every bar
// rests at the floor (nothing plays), a tenth of a second between readings is enough to see
// the first sound arrive, and the page's idle cost falls to a fraction.
const METER_PERIOD_MS = 16;
const METER_QUIET_PERIOD_MS = 100;
function meterPause() {
  if (framing) return METER_PERIOD_MS;
  for (const v of targets.values()) if (v > 0) return METER_PERIOD_MS;
  return METER_QUIET_PERIOD_MS;
}

let framing = false, lastFrame = 0;
function startFrames() {
  if (framing) return;
  framing = true;
  lastFrame = performance.now();
  requestAnimationFrame(frame);
}
// A bar and its tick move in whole device pixels of their strip: a smaller step draws the
// same picture, yet each write had WebKit restyle, paint and composite the tile and the view
// program show the frame again. A strip's width is read once, and again after a resize;
// one not laid out yet moves in fine steps until it is.
let sizing = 0;
window.addEventListener("resize", () => sizing++);
function pixelSteps(t) {
  if (t.sizedAt !== sizing) {
    const px = (t.bar.parentElement?.offsetWidth || 0) * stageScale() * (window.devicePixelRatio || 1);
    if (px < 1) return 10000;
    t.sizedAt = sizing;
    t.steps = px;
  }
  return t.steps;
}
function frame(now) {
  const dt = now - lastFrame;
  lastFrame = now;
  let moving = false;
  for (const [g, t] of tiles) {
    if (t.glide.step(targets.get(g) ?? 0, now, dt)) moving = true;
    const steps = pixelSteps(t);
    // Only a changed value is written, straight onto the bar and the tick: a custom property
    // set on the tile restyled and repainted the whole tile every frame (knobs, icon, text),
    // which cost WebKit most of the page's CPU while playing and piled up garbage by the
    // gigabyte; even on the strip alone, each new value left garbage behind.
    const meter = Math.round(t.glide.shown * steps) / steps, peak = Math.round(t.glide.peak * steps) / steps;
    if (t.meterShown !== meter) t.bar.style.width = `${100 * (t.meterShown = meter)}%`;
    if (t.peakShown !== peak) {
      t.peak.style.left = `calc(${100 * (t.peakShown = peak)}% - 2px)`;
      t.peak.style.opacity = Math.min(1, 20 * peak);
    }
  }
  if (moving) requestAnimationFrame(frame);
  else framing = false;
}

export function wireGroups(openGroup) {
  onOpenGroup = openGroup;
  document.getElementById("group-grid").classList.add("tq-level-meter");
  document.addEventListener("pointerdown", (e) => {
    if (openList && !openList.contains(e.target) && !e.target.closest(".tq-count")) closeTrackLists();
  }, true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && openList) {
      closeTrackLists();
      e.stopImmediatePropagation();
    }
  }, true);
  void amountsChanged;
}
export const trackListOpen = () => !!openList;
