// The first-run tour of the master page: a card that points at the page's regions in turn.
// The plug-in keeps the once-per-computer record and a lock so one window shows it at a time.

import { native } from "./master-native.js";
import { firstStatus, designRect } from "./master-shell.js";
import { TOUR_STEPS, placeCard, cardArrow } from "./master-flow-logic.js";

const $ = (id) => document.getElementById(id);
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const reduceMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;

let generation = 0;
let starts = Promise.resolve();
let tour = null; // { overlay, steps, index, closedBy, inert: Map }
let disposed = false;

function onScreen(el) {
  if (!el) return false;
  const r = el.getBoundingClientRect();
  if (r.width <= 0 || r.height <= 0) return false;
  const cs = getComputedStyle(el);
  return cs.display !== "none" && cs.visibility !== "hidden";
}
function anchorBox(selector) {
  const els = [...document.querySelectorAll(selector)].filter(onScreen);
  if (!els.length) return null;
  const rs = els.map(designRect);
  const left = Math.min(...rs.map((r) => r.left)), top = Math.min(...rs.map((r) => r.top));
  return { left, top, width: Math.max(...rs.map((r) => r.right)) - left, height: Math.max(...rs.map((r) => r.bottom)) - top };
}

export const tourShowing = () => !!tour;

/** Starts the tour; `force` shows it even when it was seen. Starts run one after the other. */
export function startTour(force = false) {
  const mine = ++generation;
  starts = starts.then(() => attempt(mine, force)).catch(() => {
    closeTour("cancelled");
    native.cancelTutorial().catch(() => {});
  });
  return starts;
}

async function attempt(mine, force) {
  await firstStatus;
  if (document.fonts?.ready) await document.fonts.ready;
  await frame();
  await frame();
  if (document.hidden || mine !== generation || disposed || tour) return;
  let answer = "busy";
  for (let i = 0; i < 10 && answer === "busy"; i++) {
    if (i) await sleep(200);
    answer = await native.beginTutorial(force);
  }
  if (answer !== "main") return;
  const steps = TOUR_STEPS.filter((s) => anchorBox(s.anchor));
  if (!steps.length || document.hidden || mine !== generation) {
    native.cancelTutorial().catch(() => {});
    return;
  }
  mount(steps);
  await frame();
  await frame();
  if (!tour || tour.closedBy === "other" || document.hidden) {
    if (tour) closeTour("other");
    native.cancelTutorial().catch(() => {});
    return;
  }
  const seen = await native.tutorialVisible().catch(() => false);
  if (seen !== true) closeTour("other");
}

function mount(steps) {
  const stage = $("stage");
  const inert = new Map();
  for (const child of stage.children) {
    inert.set(child, child.inert);
    child.inert = true;
  }
  const overlay = document.createElement("div");
  overlay.id = "tutorial-overlay";
  overlay.className = "tq-tour";
  overlay.innerHTML = `
    <div class="tq-tour-spot"></div>
    <svg class="tq-tour-arrow"><line/></svg>
    <div class="tq-tour-card" role="dialog" aria-modal="true">
      <button class="tq-tour-close" title="Close tutorial" aria-label="Close tutorial">&#215;</button>
      <div class="tq-tour-title"></div><div class="tq-tour-text"></div>
      <div class="tq-tour-foot"><span class="tq-tour-progress"></span>
        <button class="tq-btn tq-tour-back">Back</button><button class="tq-btn tq-btn-primary tq-tour-next">Next</button></div>
    </div>`;
  stage.appendChild(overlay);
  stage.classList.add("tutorial-presenting");
  tour = { overlay, steps, index: 0, inert };
  overlay.querySelector(".tq-tour-close").addEventListener("click", () => closeTour("user"));
  overlay.querySelector(".tq-tour-back").addEventListener("click", () => go(-1));
  overlay.querySelector(".tq-tour-next").addEventListener("click", () => go(1));
  for (const t of ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "wheel"])
    overlay.addEventListener(t, (e) => e.stopPropagation());
  overlay.addEventListener("contextmenu", (e) => e.preventDefault());
  new ResizeObserver(() => tour?.overlay === overlay && place()).observe(overlay);
  new ResizeObserver(() => tour?.overlay === overlay && place()).observe(overlay.querySelector(".tq-tour-card"));
  showStep();
  overlay.querySelector(".tq-tour-next").focus();
}

function showStep() {
  const { overlay, steps, index } = tour;
  const step = steps[index];
  overlay.querySelector(".tq-tour-title").textContent = step.title;
  overlay.querySelector(".tq-tour-text").textContent = step.text;
  overlay.querySelector(".tq-tour-progress").textContent = index + 1 + "/" + steps.length;
  overlay.querySelector(".tq-tour-back").disabled = index === 0;
  overlay.querySelector(".tq-tour-next").textContent = index === steps.length - 1 ? "Finish" : "Next";
  place();
}

function place() {
  if (!tour) return;
  const { overlay, steps, index } = tour;
  const a = anchorBox(steps[index].anchor);
  if (!a) return;
  const o = designRect(overlay);
  const anchor = { left: a.left - o.left - 3, top: a.top - o.top - 3, width: a.width + 6, height: a.height + 6 };
  const spot = overlay.querySelector(".tq-tour-spot");
  Object.assign(spot.style, { left: anchor.left + "px", top: anchor.top + "px", width: anchor.width + "px", height: anchor.height + "px" });
  const card = overlay.querySelector(".tq-tour-card");
  const c = placeCard(anchor, { width: card.offsetWidth, height: card.offsetHeight }, { width: o.width, height: o.height });
  Object.assign(card.style, { left: c.left + "px", top: c.top + "px", maxWidth: c.width + "px", maxHeight: c.height + "px" });
  const { from, to } = cardArrow(c, anchor);
  const line = overlay.querySelector(".tq-tour-arrow line");
  line.setAttribute("x1", from.x); line.setAttribute("y1", from.y);
  line.setAttribute("x2", to.x); line.setAttribute("y2", to.y);
}

async function go(delta) {
  if (!tour) return;
  const next = tour.index + delta;
  if (next < 0) return;
  if (next >= tour.steps.length) return closeTour("user");
  const overlay = tour.overlay;
  if (!reduceMotion()) {
    overlay.classList.add("tq-tour-out");
    await sleep(90);
    if (!tour || tour.overlay !== overlay) return;
  }
  tour.index = next;
  showStep();
  overlay.classList.remove("tq-tour-out");
}

function closeTour(by) {
  if (!tour) return;
  const { overlay, inert } = tour;
  tour.closedBy = by;
  for (const [el, was] of inert) el.inert = was;
  overlay.remove();
  $("stage").classList.remove("tutorial-presenting");
  tour = null;
}

function onKey(e) {
  if (!tour) return;
  const card = tour.overlay.querySelector(".tq-tour-card");
  const enabled = [...card.querySelectorAll("button")].filter((b) => !b.disabled);
  const focused = enabled.includes(document.activeElement) ? document.activeElement : null;
  e.stopImmediatePropagation();
  e.preventDefault();
  if (e.key === "Escape") return closeTour("user");
  if (e.key === "Enter" || e.key === " ") {
    if (focused) return focused.click();
    if (e.key === "Enter") return go(1);
  }
  if (e.key === "ArrowRight") return go(1);
  if (e.key === "ArrowLeft") return go(-1);
  if (e.key === "Tab" && enabled.length) {
    const i = enabled.indexOf(focused);
    enabled[(i + (e.shiftKey ? -1 : 1) + enabled.length) % enabled.length].focus();
  }
}

export function buildTour() {
  document.addEventListener("keydown", onKey, true);
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) {
      generation++;
      if (tour) {
        closeTour("other");
        native.cancelTutorial().catch(() => {});
      }
    } else if (!tour && !disposed) startTour(false);
  });
  window.addEventListener("pagehide", () => {
    disposed = true;
    generation++;
    if (tour) {
      closeTour("other");
      native.cancelTutorial().catch(() => {});
    }
  });
  startTour(false);
}
