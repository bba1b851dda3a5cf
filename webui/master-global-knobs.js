// The global knob row and the global width menu, and the wiring of the settings controller and
// the undo home into the page.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { addPreRenderer, setShown } from "./master-shell.js";
import { makeKnob } from "./master-knob.js";
import { genie } from "./master-genie.js";
import { GLOBALS, relays, relayValue, tracked, onRedraw, redrawAll, amountsChanged } from "./master-settings-control.js";
import { changed, wireUndo, forgetSteps } from "./master-undo-home.js";
import * as F from "./master-format.js";

const knobs = {};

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
  onRedraw(drawGlobalKnobs);
  wireUndo();
  Promise.resolve()
    .then(() => native.getUserDefaults())
    .then((d) => d && typeof d === "object" && actions.setUserDefaults(d))
    .catch(() => {});
  addPreRenderer((status, replaced) => {
    if (replaced) {
      forgetSteps();
      redrawAll();
    }
    drawGlobalKnobs();
  });
  setShown(document.getElementById("width-menu"), true);
}
