// The receiver page: which stem group this track belongs to. It lights what the receiver
// reports, which the plug-in sends whenever it changed (the page polls only where the plug-in
// cannot be watched); a press sets the assignment and asks for the status at once.

import { getNativeFunction, lastAnsweredCall, watchNativeFunction } from "./juce/index.js";
import { GROUP_NAMES } from "./page-layout.js";
import { normaliseSvgStrokes } from "./svg-strokes.js";

const getReceiverStatus = getNativeFunction("getReceiverStatus");
const setReceiverStem = getNativeFunction("setReceiverStem");

const AUTO = -1;
const OFF = 7;
const WARNING = "Couldn't find track identity. Please select correct instrument type.";
const MIN_WORKING_MS = 700;
const CANVAS = { width: 360, height: 218 };
const CLAIMED_KEYS = new Set([
  "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Escape", "Enter", "Tab",
  "Backspace", "Delete", "PageUp", "PageDown", "Home", "End",
]);

// The one store of page state; changed only by the actions below.
const state = {
  assigned: null,   // the assignment as last heard or chosen; null until heard
  inForce: null,    // the group the receiver acts as, OFF, or null
  working: false,   // Auto is still working the instrument out
  workingSince: 0,
  warning: "",
  dismissed: "",
};

const stage = document.getElementById("stage");
const picks = document.getElementById("picks");
const panelStack = document.getElementById("panel-stack");
const infoButton = document.getElementById("info-btn");
const infoPanel = document.getElementById("info-panel");
const popup = document.getElementById("recv-popup");
const popupText = popup.querySelector(".tq-recv-popup-text");
const buttons = [...picks.querySelectorAll(".tq-pick")].map((el) => ({ el, value: Number(el.dataset.value) }));

// The groups' buttons carry the plug-ins' own names; a two-line label takes a word a line.
for (const { el, value } of buttons) {
  const label = el.querySelector(".tq-pick-name");
  if (GROUP_NAMES[value] === undefined || !label) continue;
  if (label.classList.contains("tq-two-lines"))
    label.replaceChildren(...GROUP_NAMES[value].split(" ").map((word) => Object.assign(document.createElement("span"), { textContent: word })));
  else label.textContent = GROUP_NAMES[value];
}

// ---- actions ---------------------------------------------------------------------------

function startWorking(now) {
  if (!state.working) {
    state.working = true;
    state.workingSince = now;
  }
}

function heard(status, now) {
  const settled = status.settled !== false;
  if (!settled) {
    startWorking(now);
    if (typeof status.assignedStem === "number") state.assigned = status.assignedStem;
    state.inForce = null;
    return 120;
  }
  const worked = now - state.workingSince;
  if (state.working && worked < MIN_WORKING_MS) return Math.max(30, MIN_WORKING_MS - worked);
  state.working = false;
  if (typeof status.assignedStem === "number") state.assigned = status.assignedStem;
  state.inForce = typeof status.resolvedStem === "number" && status.resolvedStem >= 0 ? status.resolvedStem : OFF;
  return 600;
}

function warningFor(status) {
  const settled = status.settled !== false;
  return settled && !state.working && state.assigned === AUTO && status.categoryKnown === false ? WARNING : "";
}

function chose(pressed) {
  const value = pressed === OFF && state.assigned === OFF ? AUTO : pressed;
  const from = state.assigned;
  state.assigned = value;
  if (value !== AUTO) {
    state.inForce = value;
    state.working = false;
  } else if (from === OFF) {
    state.inForce = null;
  }
  return value;
}

// ---- rendering (each text, class or attribute written only when it changes) -------------

function setClass(el, name, on) {
  if (el.classList.contains(name) !== on) el.classList.toggle(name, on);
}

function renderButtons() {
  for (const { el, value } of buttons) {
    const lit = !state.working && state.inForce !== null && value === state.inForce && value !== AUTO;
    setClass(el, "selected", lit);
    if (value === AUTO) {
      setClass(el, "on", !state.working && state.assigned === AUTO);
      setClass(el, "working", state.working);
    }
  }
  setClass(picks, "is-off", !state.working && state.inForce === OFF);
}

function renderWarning(text) {
  if (!text) {
    state.warning = "";
    state.dismissed = "";
  } else {
    state.warning = text;
  }
  const show = state.warning !== "" && state.warning !== state.dismissed;
  if (show && popupText.textContent !== state.warning) popupText.textContent = state.warning;
  if (popup.hidden === show) popup.hidden = !show;
}

function render(status) {
  try {
    renderButtons();
  } catch (e) {
    debug(e);
  }
  if (status) {
    try {
      renderWarning(warningFor(status));
    } catch (e) {
      debug(e);
    }
  }
}

function debug(error) {
  console.error(error);
}

// ---- the receiver's status -------------------------------------------------------------

// How often the plug-in looks at the receiver for a changed status: while the track plays its
// meter changes every time, so this is also how often a status comes.
const WATCH_MS = 200;
let watched = null;
let pollTimer = null;
// Auto's working look lasts MIN_WORKING_MS however soon the receiver settles; a watched status
// that stays the same sends nothing more, so the look ends on a timer of its own.
let settleTimer = null;
// The page's presses on their way: a status taken before the last one was answered would
// light the old assignment for a moment.
const presses = { sent: 0, answered: 0, seq: 0 };

// The last status heard: a press redraws the warning from it with the page's own choice, so
// a group chosen takes a dismissed warning away at once, as the receiver's next status would.
let lastStatus = null;

function receive(status) {
  lastStatus = status;
  const next = heard(status, performance.now());
  render(status);
  clearTimeout(settleTimer);
  if (watched && state.working && status.settled !== false) settleTimer = setTimeout(() => receive(status), next);
  return next;
}

function receiveWatched(status, after) {
  const current = presses.sent === presses.answered && (typeof after !== "number" || after >= presses.seq);
  if (current && status !== null && typeof status === "object") receive(status);
}

function schedule(ms) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms);
}

async function poll() {
  let status;
  try {
    status = await getReceiverStatus();
  } catch {
    schedule(600);
    return;
  }
  if (status === null || typeof status !== "object") {
    schedule(600);
    return;
  }
  schedule(receive(status));
}

function press(value) {
  const sent = chose(value);
  render(lastStatus);
  presses.sent++;
  const again = () => {
    presses.answered++;
    presses.seq = Math.max(presses.seq, lastAnsweredCall());
    if (watched) watched.refresh();
    else poll();
  };
  setReceiverStem(sent).then(again, again);
}

function startStatus() {
  watched = watchNativeFunction("getReceiverStatus", WATCH_MS, receiveWatched);
  if (!watched) poll();
}

// ---- window ----------------------------------------------------------------------------

function fitStage() {
  const w = window.innerWidth;
  const h = window.innerHeight;
  let scale = Math.min(w / CANVAS.width, h / CANVAS.height);
  if (Math.abs(scale - 1) < 0.005) scale = 1;
  stage.style.zoom = String(scale);
  stage.style.left = `${(w - CANVAS.width * scale) / 2 / scale}px`;
  stage.style.top = `${(h - CANVAS.height * scale) / 2 / scale}px`;
}

function setInfoOpen(open) {
  setClass(panelStack, "info-open", open);
  setClass(infoButton, "open", open);
  infoButton.setAttribute("aria-expanded", String(open));
}

function isEditable(el) {
  return el && (el.isContentEditable || el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT");
}

function installGuards() {
  document.addEventListener("selectstart", (e) => e.preventDefault());
  document.addEventListener("contextmenu", (e) => e.preventDefault());
  document.addEventListener("keydown", (e) => {
    const editable = isEditable(e.target);
    if (e.key === "Escape") {
      setInfoOpen(false);
      e.preventDefault();
    } else if (!editable && CLAIMED_KEYS.has(e.key)) {
      e.preventDefault();
    }
  });
  for (const { el, value } of buttons) {
    el.tabIndex = -1;
    el.addEventListener("click", () => {
      el.blur();
      press(value);
    });
  }
  infoButton.tabIndex = -1;
  infoButton.addEventListener("click", () => {
    infoButton.blur();
    setInfoOpen(!panelStack.classList.contains("info-open"));
  });
  infoPanel.addEventListener("click", () => setInfoOpen(false));
  popup.querySelector(".tq-recv-popup-ok").addEventListener("click", (e) => {
    e.currentTarget.blur();
    state.dismissed = state.warning;
    popup.hidden = true;
  });
}

/** Each drawing becomes a span painted in the text colour through a mask of itself. */
function maskGlyphs() {
  for (const svg of document.querySelectorAll("svg.tq-icon")) {
    const span = document.createElement("span");
    span.className = `tq-glyph ${svg.getAttribute("class").replace("tq-icon", "").trim()}`.trim();
    const url = `url("data:image/svg+xml,${encodeURIComponent(new XMLSerializer().serializeToString(svg))}")`;
    span.style.width = `${svg.getAttribute("width")}px`;
    span.style.height = `${svg.getAttribute("height")}px`;
    span.style.webkitMaskImage = url;
    span.style.maskImage = url;
    span.setAttribute("aria-hidden", "true");
    svg.replaceWith(span);
  }
}

function startReloadPoll() {
  // A development server answers "/__reload__" with a token that changes on every edit;
  // the plug-in has no such file, so three failures in a row end the poll.
  let failures = 0;
  let token = null;
  const timer = setInterval(async () => {
    try {
      const response = await fetch("__reload__", { cache: "no-store" });
      if (!response.ok) throw new Error(String(response.status));
      const text = await response.text();
      failures = 0;
      if (token !== null && text !== token) location.reload();
      token = text;
    } catch {
      if (++failures >= 3) clearInterval(timer);
    }
  }, 500);
}

normaliseSvgStrokes();
maskGlyphs();
installGuards();
fitStage();
window.addEventListener("resize", fitStage);
render(null);
startStatus();
startReloadPoll();
