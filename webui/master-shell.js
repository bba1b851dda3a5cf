// The master page's frame: stage fit, guards, guarded writers, the status poll, page state,
// reveal, reload poll, update button, notice and confirm cards, header tip and resize grip.

import { native } from "./master-native.js";
import { stageFit, DESIGN_W, DESIGN_H } from "./master-format.js";
import { store, actions } from "./master-store.js";
import { watchNativeFunction } from "./juce/index.js";

export function report(what, error) {
  try {
    native.debugLog(what + String(error && error.stack ? error.message : error)).catch(() => {});
  } catch (_) { /* the plug-in may be closing */ }
}

// ---- guarded writers: only a change is written, so nodes under the pointer survive a poll ----
export function setText(el, text) {
  if (el && el.textContent !== text) el.textContent = text;
}
export function setHtml(el, html) {
  if (el && el.__tqHtml !== html) {
    el.__tqHtml = html;
    el.innerHTML = html;
  }
}
export function setAttr(el, name, value) {
  if (!el) return;
  if (value === null || value === undefined) {
    if (el.hasAttribute(name)) el.removeAttribute(name);
  } else if (el.getAttribute(name) !== String(value)) el.setAttribute(name, value);
}
export function setShown(el, shown) {
  if (!el) return;
  const want = shown ? "" : "none";
  if (el.style.display !== want) el.style.display = want;
}

// ---- stage fit ----
const stage = () => document.getElementById("stage");
let fit = { scale: 1, left: 0, top: 0 };
let frozenZoom = null;
let rectsIncludeZoom = false;
export const stageScale = () => fit.scale;

export function relayer() {
  const s = stage();
  s.classList.add("tq-relayer");
  void s.offsetWidth;
  s.classList.remove("tq-relayer");
}

export function fitStage() {
  const s = stage();
  const previous = fit.scale;
  fit = stageFit(window.innerWidth, window.innerHeight);
  if (frozenZoom !== null) {
    s.style.transformOrigin = "0 0";
    s.style.transform = `scale(${fit.scale / frozenZoom})`;
    s.style.left = fit.left * fit.scale / frozenZoom + "px";
    s.style.top = fit.top * fit.scale / frozenZoom + "px";
    return;
  }
  s.style.zoom = String(fit.scale);
  s.style.transform = "";
  s.style.left = fit.left + "px";
  s.style.top = fit.top + "px";
  s.style.setProperty("--hairline", fit.hairline + "px");
  const w = s.getBoundingClientRect().width;
  rectsIncludeZoom = fit.scale !== 1 && Math.abs(w - DESIGN_W * fit.scale) < Math.abs(w - DESIGN_W);
  if (fit.scale !== previous) requestAnimationFrame(() => requestAnimationFrame(relayer));
}

export function designRect(el) {
  const r = el.getBoundingClientRect();
  const k = rectsIncludeZoom ? fit.scale : 1;
  return { left: r.left / k, top: r.top / k, width: r.width / k, height: r.height / k, right: r.right / k, bottom: r.bottom / k };
}
export const pointerDesignX = (x) => x / fit.scale;
export const pointerDesignY = (y) => y / fit.scale;
export const currentScale = () => fit.scale;

// ---- guards ----
const TEXT_INPUT_EXCLUDED = new Set(["button", "checkbox", "radio", "range", "submit", "reset", "color", "file", "image"]);
export function isTextEntry(el) {
  if (!el || !el.tagName) return false;
  if (el.isContentEditable || el.tagName === "TEXTAREA" || el.tagName === "SELECT") return true;
  return el.tagName === "INPUT" && !TEXT_INPUT_EXCLUDED.has((el.type || "text").toLowerCase());
}
const CLAIMED = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Escape", "Enter", "Tab", "Backspace",
  "Delete", "PageUp", "PageDown", "Home", "End"]);

function installGuards() {
  const inTour = (el) => !!el?.closest?.(".tq-tour");
  document.addEventListener("selectstart", (e) => {
    if (!e.target?.closest?.(".tq-support-link")) e.preventDefault();
  }, true);
  document.addEventListener("contextmenu", (e) => e.preventDefault(), true);
  document.addEventListener("keydown", (e) => {
    const el = e.target;
    if (isTextEntry(el)) {
      if (e.key === "Escape" || (e.key === "Enter" && el.tagName === "INPUT")) e.preventDefault();
      return;
    }
    if (CLAIMED.has(e.key)) e.preventDefault();
  }, true);
  document.addEventListener("mousedown", (e) => {
    const el = e.target;
    const active = document.activeElement;
    if (isTextEntry(active) && active !== el && !isTextEntry(el)) active.blur();
    if (isTextEntry(el) || inTour(el) || el?.closest?.("label")) return;
    if (el?.closest?.("button, [role=button], input, [tabindex]")) e.preventDefault();
  }, true);
  document.addEventListener("focusin", (e) => {
    const el = e.target;
    if (!isTextEntry(el) && !inTour(el) && el.blur) el.blur();
  }, true);
  document.addEventListener("click", (e) => {
    const b = e.target?.closest?.("button");
    if (b) {
      b.blur();
      setTimeout(pollStatus, 30);
    }
  }, true);
  for (const b of document.querySelectorAll("button")) b.tabIndex = -1;
  new MutationObserver(() => {
    for (const b of document.querySelectorAll("button:not([tabindex='-1'])")) b.tabIndex = -1;
  }).observe(document.body, { childList: true, subtree: true });
}

// ---- status poll ----
const renderers = []; // [name, fn] run in their own guards, in order
const plainRenderers = []; // run first, unguarded (header and settings seeding)
// Renderers only draw; what a status asks of the plug-in is done by these, after the drawing.
const followers = []; // [name, fn], each in its own guard
export function addRenderer(name, fn) {
  renderers.push([name, fn]);
}
export function addStatusFollower(name, fn) {
  followers.push([name, fn]);
}
export function addPreRenderer(fn) {
  plainRenderers.push(fn);
}
let resolveFirst;
export const firstStatus = new Promise((r) => (resolveFirst = r));
let polling = false;
// Where the plug-in can be watched, it sends a status only when one changed, and a poll asks
// for one on the same stream, so statuses arrive in the order they were taken.
let watched = null;
// A watched status taken before the page's last edit was answered keeps the page's edited
// values; once every edit is answered the page asks for a status that has them.
// One ask per answered edit at most, so a status that stays behind cannot loop.
let recheck = false, recheckedAt = -1;
function receiveWatched(status, after) {
  const { sent, answered, seq } = store.edits;
  const current = sent === answered && typeof after === "number" && after >= seq;
  if (!current) recheck = true;
  if (status && typeof status === "object") renderStatus(status, current);
  editsSettled();
}
export function editsSettled() {
  const { sent, answered } = store.edits;
  if (!recheck || !watched || sent !== answered || answered === recheckedAt) return;
  recheck = false;
  recheckedAt = answered;
  watched.refresh();
}
export async function pollStatus() {
  if (watched) return void watched.refresh();
  if (polling) return;
  polling = true;
  try {
    const { sent, answered } = store.edits;
    const status = await native.getStatus();
    const current = answered === sent && store.edits.sent === sent;
    if (status && typeof status === "object") renderStatus(status, current);
  } catch (_) {
    // the plug-in is not ready or is closing: the next poll tries again
  } finally {
    polling = false;
  }
}
function renderStatus(status, current) {
  const replaced = actions.receiveStatus(status, current);
  resolveFirst(status);
  for (const fn of plainRenderers) fn(status, replaced);
  for (const [name, fn] of [...renderers, ...followers]) {
    try {
      fn(status);
    } catch (e) {
      report(name + " failed: ", e);
    }
  }
}

// ---- page state ----
let restoring = false;
export function saveUiState() {
  if (restoring) return;
  const text = JSON.stringify({ openGroup: store.openGroup, presetFolder: store.presetFolder, resumeSettings: false });
  try {
    native.setUiState(text).catch((e) => report("saveUiState failed: ", e));
  } catch (e) {
    report("saveUiState failed: ", e);
  }
}
export let pendingOpenGroup = null;
export function takePendingOpenGroup() {
  const g = pendingOpenGroup;
  pendingOpenGroup = null;
  return g;
}
// How the views take back a restored state: set by startShell.
let restoreHooks = { showPendingGroup: () => {}, openSettings: () => {} };
function restoreUiState(text) {
  if (!text) return;
  let state;
  try {
    state = JSON.parse(text);
  } catch (e) {
    report("restoreUiState failed: ", e);
    return;
  }
  restoring = true;
  try {
    if (typeof state.presetFolder === "string" && state.presetFolder && state.presetFolder !== "search")
      actions.setPresetFolder(state.presetFolder);
    if (Number.isInteger(state.openGroup) && state.openGroup >= 0 && state.openGroup <= 6 && store.openGroup === null) {
      pendingOpenGroup = state.openGroup;
      // Before the first status the first render opens it; after, there is no need to wait.
      if (store.status) restoreHooks.showPendingGroup(store.status);
    }
    if (state.resumeSettings === true)
      restoreHooks.openSettings(typeof state.resumePage === "string" && state.resumePage ? state.resumePage : undefined);
  } finally {
    restoring = false;
  }
  if (state.resumeSettings === true) saveUiState(); // the flag is spent
}

// ---- notice and confirm cards, header tip ----
const dismissed = new Set();
export function renderNotice(text) {
  const card = document.getElementById("tq-notice");
  const show = !!text && !dismissed.has(text);
  if (show) setText(card.querySelector(".tq-card-text"), text);
  setShown(card, show);
}
export function forgetDismissedNotices() {
  dismissed.clear();
}
let confirmAction = null;
export function showConfirm(text, action) {
  const card = document.getElementById("tq-confirm");
  card.querySelector(".tq-card-text").textContent = text;
  confirmAction = action;
  setShown(card, true);
}
function wireCards() {
  const notice = document.getElementById("tq-notice");
  notice.querySelector("button").addEventListener("click", () => {
    dismissed.add(notice.querySelector(".tq-card-text").textContent);
    setShown(notice, false);
  });
  const card = document.getElementById("tq-confirm");
  const [ok, cancel] = card.querySelectorAll("button");
  ok.addEventListener("click", () => {
    setShown(card, false);
    const a = confirmAction;
    confirmAction = null;
    if (a) a();
  });
  cancel.addEventListener("click", () => setShown(card, false));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && card.style.display !== "none") setShown(card, false);
  });
}
let tipTimer = null;
export function showHeaderTip(control, text, above = false) {
  const tip = document.getElementById("tq-header-tip");
  const main = designRect(document.getElementById("main-view"));
  const r = designRect(control);
  tip.textContent = text;
  tip.style.display = "block";
  const w = tip.offsetWidth, h = tip.offsetHeight;
  const x = Math.min(Math.max(r.left + r.width / 2 - w / 2, main.left + 6), main.right - 6 - w) - main.left;
  tip.style.left = x + "px";
  tip.style.top = (above ? r.top - h - 6 : r.bottom + 6) - main.top + "px";
  const hide = (ms) => {
    clearTimeout(tipTimer);
    tipTimer = setTimeout(() => (tip.style.display = "none"), ms);
  };
  hide(2400);
  control.addEventListener("pointerleave", () => hide(600), { once: true });
}

// ---- resize grip ----
function wireResizeGrip() {
  const grip = document.getElementById("resize-grip");
  let active = false, inFlight = false, scheduled = false;
  const move = () => {
    scheduled = false;
    if (inFlight || !active) return;
    inFlight = true;
    native.resizeWindow("move").catch(() => {}).finally(() => (inFlight = false));
  };
  grip.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    grip.setPointerCapture(e.pointerId);
    active = true;
    document.body.classList.add("tq-resizing");
    frozenZoom = fit.scale;
    native.resizeWindow("begin").catch(() => {});
  });
  grip.addEventListener("pointermove", () => {
    if (active && !scheduled) {
      scheduled = true;
      requestAnimationFrame(move);
    }
  });
  const end = () => {
    if (!active) return;
    active = false;
    native.resizeWindow("end").catch(() => {});
    setTimeout(() => {
      frozenZoom = null;
      fitStage();
      document.body.classList.remove("tq-resizing");
      relayer();
    }, 120);
  };
  for (const t of ["pointerup", "pointercancel", "lostpointercapture"]) grip.addEventListener(t, end);
}

// ---- update button and reload poll ----
async function checkUpdate() {
  const btn = document.getElementById("update-btn");
  btn.addEventListener("click", () => native.openUpdatePage().catch(() => {}));
  try {
    const r = await native.checkForUpdate();
    if (r && r.available === true) setShown(btn, true);
  } catch (_) { /* stays hidden */ }
}
function startReloadPoll() {
  let last = null, failures = 0;
  const tick = async () => {
    try {
      const r = await fetch("/__reload__", { cache: "no-store" });
      if (!r.ok) throw new Error(String(r.status));
      const token = await r.text();
      failures = 0;
      if (last !== null && token !== last) location.reload();
      last = token;
    } catch (_) {
      if (++failures >= 3) return;
    }
    setTimeout(tick, 500);
  };
  tick();
}

// ---- start-up ----
export function startShell({ build, after, restore }) {
  if (restore) restoreHooks = { ...restoreHooks, ...restore };
  installGuards();
  fitStage();
  window.addEventListener("resize", fitStage);
  build();
  // The status is taken every 400 ms, as often as the page polled it.
  watched = watchNativeFunction("getStatus", 400, receiveWatched);
  if (!watched) {
    pollStatus();
    setInterval(pollStatus, 400);
  }
  checkUpdate();
  wireResizeGrip();
  wireCards();
  setTimeout(relayer, 1400);
  const reveal = () => document.documentElement.classList.add("interface-ready");
  setTimeout(reveal, 1500);
  Promise.resolve()
    .then(() => native.getUiState())
    .then((text) => restoreUiState(typeof text === "string" ? text : ""))
    .catch((e) => report("restoreUiState failed: ", e))
    .finally(reveal);
  startReloadPoll();
  if (after) after();
}

export { DESIGN_H };
