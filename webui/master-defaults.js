// The defaults editor: the settings page that edits the user defaults every new match starts from.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { report, designRect, pointerDesignX } from "./master-shell.js";
import { GROUP_NAMES, clamp, lowCutHz, lowCutKnob, highCutHz, highCutKnob, freqText, trimToKnob, knobToTrim, trimTileText, percentText, escapeHtml } from "./master-format.js";
import { ICONS } from "./master-icons.js";
import { ALGO_NAMES, ALGO_TITLES } from "./master-global-knobs.js";
import { DEFAULT_GROUP_ORDER, OFFSET_ROWS, groupShown, groupOffsetFor } from "./master-library-logic.js";
import { scrollThumb } from "./master-presets.js";

const $ = (id) => document.getElementById(id);
const copy = () => store.defaultsCopy;
let sendTimer = null;
let lastSend = Promise.resolve();
// Counts changes to the working copy, so a read that started before one is known to be older.
let edits = 0;

// Every bar: read(d) -> 0..1 position, write(d, v), reset(d), text(d), and an optional offset look.
function masterBar(label, key, reset) {
  return {
    label,
    read: (d) => d.global[key],
    write: (d, v) => (d.global[key] = v),
    reset: (d) => (d.global[key] = reset),
    text: (d) => (key === "eq" && d.global.eqAuto ? "up to " : "") + percentText(d.global[key]),
  };
}
function offsetBar(label, g, kind, key) {
  return {
    label,
    read: (d) => groupShown(d.global[key], d.groups[g].amounts[kind]),
    write: (d, v) => (d.groups[g].amounts[kind] = groupOffsetFor(v, d.global[key])),
    reset: (d) => (d.groups[g].amounts[kind] = 0),
    text: (d) => percentText(groupShown(d.global[key], d.groups[g].amounts[kind])),
    master: (d) => d.global[key],
    offset: (d) => d.groups[g].amounts[kind],
  };
}
function barsFor(section) {
  if (section === "master")
    return [masterBar("Match", "match", 1), masterBar("EQ", "eq", 1), "autoEq", masterBar("Balance", "balance", 1),
      masterBar("Width", "width", 1), masterBar("Smoothing", "smoothing", 0.5), "widener"];
  const g = section;
  return [
    ...OFFSET_ROWS.map(([label, kind, key]) => offsetBar(label, g, kind, key)),
    { label: "Dynamics", read: (d) => clamp(d.groups[g].amounts[3], 0, 1), write: (d, v) => (d.groups[g].amounts[3] = v), reset: (d) => (d.groups[g].amounts[3] = 0), text: (d) => percentText(d.groups[g].amounts[3]) },
    { label: "Low cut", read: (d) => lowCutKnob(d.groups[g].hpHz), write: (d, v) => (d.groups[g].hpHz = Math.round(lowCutHz(v))), reset: (d) => (d.groups[g].hpHz = 0), text: (d) => freqText(d.groups[g].hpHz) },
    { label: "High cut", read: (d) => highCutKnob(d.groups[g].lpHz), write: (d, v) => (d.groups[g].lpHz = Math.round(highCutHz(v))), reset: (d) => (d.groups[g].lpHz = 0), text: (d) => freqText(d.groups[g].lpHz) },
    { label: "Trim", bipolar: true, read: (d) => trimToKnob(d.groups[g].trimDb), write: (d, v) => (d.groups[g].trimDb = knobToTrim(v)), reset: (d) => (d.groups[g].trimDb = 0), text: (d) => trimTileText(d.groups[g].trimDb) },
    ["widener", g],
  ];
}

const choice = (label, options) =>
  `<div class="tq-def-row"><span class="tq-def-label">${label}</span><span class="tq-def-choice">${options
    .map(([v, name, title, on]) => `<button data-v="${v}" title="${escapeHtml(title)}" class="${on ? "tq-selected" : ""}">${name}</button>`)
    .join("")}</span></div>`;

function sectionHtml(section) {
  const d = copy();
  const rows = barsFor(section).map((b, i) => {
    if (b === "autoEq")
      return choice("Auto EQ", [[1, "On", "Turn the EQ down for a drastic match, up to the EQ default", d.global.eqAuto], [0, "Off", "Always start at the EQ default", !d.global.eqAuto]]).replace("tq-def-row", 'tq-def-row" data-choice="autoEq');
    if (b === "widener")
      return choice("Widener", [3, 0, 1, 2].map((a) => [a, ALGO_NAMES[a], ALGO_TITLES[a], d.global.widthAlgo === a])).replace("tq-def-row", 'tq-def-row" data-choice="widener');
    if (Array.isArray(b)) {
      const g = b[1];
      return choice("Widener", [[-1, "Master", "Follow the Master widener", d.groups[g].widthAlgo === -1], ...[3, 0, 1, 2].map((a) => [a, ALGO_NAMES[a], ALGO_TITLES[a], d.groups[g].widthAlgo === a])])
        .replace("tq-def-row", `tq-def-row" data-choice="gwidener" data-group="${g}`);
    }
    return `<div class="tq-def-row" data-bar="${i}"><span class="tq-def-label">${b.label}</span><span class="tq-def-bar${b.bipolar ? " tq-bipolar" : ""}"><span class="tq-def-fill"></span><span class="tq-def-band"></span><span class="tq-def-tick"></span></span><span class="tq-def-value"></span></div>`;
  });
  const head = section === "master" ? '<div class="tq-def-head">Master</div>'
    : `<div class="tq-def-head">${ICONS[section]}${GROUP_NAMES[section]}</div>`;
  return `<div class="tq-def-section" data-section="${section}">${head}<div class="tq-def-box">${rows.join("")}</div></div>`;
}

function drawBars() {
  const d = copy();
  if (!d) return;
  for (const sec of $("settings-defaults").querySelectorAll(".tq-def-section")) {
    const section = sec.dataset.section === "master" ? "master" : Number(sec.dataset.section);
    const bars = barsFor(section);
    for (const row of sec.querySelectorAll("[data-bar]")) {
      const b = bars[Number(row.dataset.bar)];
      const v = clamp(b.read(d), 0, 1);
      const fill = row.querySelector(".tq-def-fill"), band = row.querySelector(".tq-def-band"), tick = row.querySelector(".tq-def-tick");
      const off = b.offset ? b.offset(d) : 0;
      const showOff = !!b.offset && Math.abs(off) > 0.005;
      const m = b.master ? clamp(b.master(d), 0, 1) : v;
      if (b.bipolar) {
        fill.style.left = Math.min(v, 0.5) * 100 + "%";
        fill.style.width = Math.abs(v - 0.5) * 100 + "%";
      } else {
        fill.style.left = "0";
        fill.style.width = (showOff ? Math.min(v, m) : v) * 100 + "%";
      }
      band.style.display = tick.style.display = showOff ? "" : "none";
      if (showOff) {
        band.style.left = Math.min(v, m) * 100 + "%";
        band.style.width = Math.abs(v - m) * 100 + "%";
        band.classList.toggle("tq-negative", v < m);
        tick.style.left = m * 100 + "%";
      }
      const pct = showOff ? ` <span class="tq-def-offset">${off > 0 ? "+" : "\u2212"}${Math.round(Math.abs(off) * 100)}%</span>` : "";
      const html = escapeHtml(b.text(d)) + pct;
      const valueEl = row.querySelector(".tq-def-value");
      if (valueEl.__html !== html) valueEl.innerHTML = valueEl.__html = html;
    }
  }
}

function draw() {
  const page = $("settings-defaults");
  const box = page.querySelector(".tq-def-table");
  if (!copy()) return void (box.innerHTML = "");
  const top = box.scrollTop;
  box.innerHTML = [sectionHtml("master"), ...DEFAULT_GROUP_ORDER.map(sectionHtml)].join("");
  box.scrollTop = top;
  drawBars();
}

function sendNow() {
  clearTimeout(sendTimer);
  sendTimer = null;
  lastSend = native.setUserDefaults(copy()).catch((e) => report("setUserDefaults failed: ", e));
}

function changed(redraw) {
  edits++;
  actions.setDefaultsCopy(copy());
  if (redraw) draw();
  else drawBars();
  clearTimeout(sendTimer);
  sendTimer = setTimeout(sendNow, 250);
}

function barAt(row) {
  const sec = row.closest(".tq-def-section").dataset.section;
  return barsFor(sec === "master" ? "master" : Number(sec))[Number(row.dataset.bar)];
}
function wire(page) {
  const box = page.querySelector(".tq-def-table");
  box.addEventListener("scroll", () => scrollThumb(box));
  box.addEventListener("pointerdown", (e) => {
    const barEl = e.target.closest(".tq-def-bar");
    if (!barEl || e.button !== 0 || !copy()) return;
    const b = barAt(barEl.closest("[data-bar]"));
    const set = (ev) => {
      const r = designRect(barEl);
      b.write(copy(), clamp((pointerDesignX(ev.clientX) - r.left) / r.width, 0, 1));
      changed(false);
    };
    barEl.setPointerCapture(e.pointerId);
    set(e);
    const up = () => {
      barEl.removeEventListener("pointermove", set);
      barEl.removeEventListener("pointerup", up);
      barEl.removeEventListener("pointercancel", up);
    };
    barEl.addEventListener("pointermove", set);
    barEl.addEventListener("pointerup", up);
    barEl.addEventListener("pointercancel", up);
  });
  box.addEventListener("dblclick", (e) => {
    const barEl = e.target.closest(".tq-def-bar");
    if (!barEl || !copy()) return;
    barAt(barEl.closest("[data-bar]")).reset(copy());
    changed(false);
  });
  box.addEventListener("click", (e) => {
    const b = e.target.closest(".tq-def-choice button");
    if (!b || !copy()) return;
    const row = b.closest("[data-choice]");
    const v = Number(b.dataset.v);
    const d = copy();
    if (row.dataset.choice === "autoEq") {
      d.global.eqAuto = v === 1;
      d.global.eqAutoMode = 0;
    } else if (row.dataset.choice === "widener") d.global.widthAlgo = v;
    else d.groups[Number(row.dataset.group)].widthAlgo = v;
    changed(true);
  });
  page.querySelector(".tq-def-restore").addEventListener("click", async () => {
    clearTimeout(sendTimer);
    sendTimer = null;
    edits++;
    try {
      const d = await native.resetUserDefaults();
      if (d && typeof d === "object") {
        actions.setDefaultsCopy(d);
        draw();
      }
    } catch (e) {
      report("resetUserDefaults failed: ", e);
    }
  });
}

// A reload never overtakes an edit: a pending send goes out first and the file is read after it
// has landed, and a read that an edit overtook meanwhile is dropped (the working copy is newer).
export async function showDefaults() {
  if (sendTimer !== null) sendNow();
  try {
    await lastSend;
    const at = edits;
    const d = await native.getUserDefaults();
    if (at !== edits) return;
    if (d && typeof d === "object" && d.global && Array.isArray(d.groups)) {
      actions.setDefaultsCopy(d);
      draw();
    }
  } catch (e) {
    report("getUserDefaults failed: ", e);
  }
}

export function buildDefaults() {
  const page = $("settings-defaults");
  page.innerHTML = `<div class="tq-settings-top"><button class="tq-btn tq-settings-back">\u2039 Back</button><div class="tq-settings-heading">Defaults for new matches</div>
    <button class="tq-btn tq-def-restore">Restore factory defaults</button></div><div class="tq-def-table"></div>`;
  wire(page);
}
