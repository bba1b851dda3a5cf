// The Learn button and its status line, the page lock while a learn runs, the knob lock's tips,
// the Before / After / Reference selector, level matching and the notice card's text.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { setText, setAttr, setShown, showConfirm, showHeaderTip, pollStatus, forgetDismissedNotices, report } from "./master-shell.js";
import * as L from "./master-flow-logic.js";
import { closeGroupDetail } from "./master-group-view.js";
import { closeTrackLists } from "./master-groups.js";

const $ = (id) => document.getElementById(id);

let closeForLearn = () => {}; // the header panels and the settings sheet close themselves through this
export function onLearnStart(fn) {
  const before = closeForLearn;
  closeForLearn = () => { before(); fn(); };
}

// ---- toast ----
let toastTimer = null;
let toastWantsMatch = false;
function showToast(needsMatch) {
  let t = $("tq-toast");
  if (!t) {
    t = document.createElement("div");
    t.id = "tq-toast";
    t.innerHTML = '<div class="tq-toast-title">Mix learned</div><div class="tq-toast-hint">Select a match to hear changes</div><div class="tq-toast-arrow"></div>';
    $("main-view").appendChild(t);
  }
  t.classList.toggle("tq-toast-point", needsMatch);
  setShown(t.querySelector(".tq-toast-hint"), needsMatch);
  t.classList.add("tq-shown");
  toastWantsMatch = needsMatch;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(hideToast, needsMatch ? 4000 : 2000);
}
export function hideToast() {
  $("tq-toast")?.classList.remove("tq-shown");
  toastWantsMatch = false;
}
export const toastAsksForMatch = () => toastWantsMatch;

// ---- Learn button ----
function onLearnClick() {
  const s = store.status;
  if (L.learning(s)) {
    native.cancelLearn().catch(() => {});
    return;
  }
  const go = () => {
    forgetDismissedNotices();
    native.startLearn().catch(() => {});
  };
  if (L.learned(s) && (s.tunedMatches || []).length)
    showConfirm("Re-learning resets every setting, for this match and every other match you've tuned in this session. Are you sure?", go);
  else go();
}

export function renderLearn(s) {
  const btn = $("learn-btn");
  const running = L.learning(s);
  setText(btn, L.learnLabel(s));
  btn.disabled = !running && !L.groupPresent(s);
  btn.style.setProperty("--learn-rest", L.learnRest(s) + "%");
  btn.classList.toggle("tq-learning", running);
  btn.classList.toggle("tq-learn-needed", !L.learned(s) && !running);

  let stale = $("learn-stale");
  if (!stale) {
    stale = document.createElement("span");
    stale.id = "learn-stale";
    stale.title = "Receivers changed since the last learn";
    stale.textContent = "!";
    btn.after(stale);
  }
  setShown(stale, !running && s.learn?.stale === true);

  setShown($("compare-seg"), !running);
  setText($("learn-status"), running ? L.learnStageText(s) : "");
  setShown($("learn-status"), running);

  const main = $("main-view");
  main.classList.toggle("tq-no-learn", !L.anyGroupLearned(s));
  main.classList.toggle("tq-no-match", L.anyGroupLearned(s) && !L.matchLoaded(s));
  main.classList.toggle("tq-learn-focus", running);
  document.body.classList.toggle("tq-learn-locked", running);

  const was = store.flow.learnWasRunning;
  if (running && !was) {
    closeForLearn();
    if (store.openGroup !== null) closeGroupDetail(false);
    closeTrackLists();
    hideToast();
  }
  if (!running && was && L.learned(s) && s.learn?.state === 4 && !s.learn?.notice) showToast(!L.matchLoaded(s));
  actions.noteLearnRender(running);
}

// ---- page lock while learning, and the knob lock ----
const LOCK_EXEMPT = "#learn-btn, #resize-grip, #tq-notice, #tq-confirm, .tq-tour";
function installLocks() {
  const swallow = (e) => {
    if (!L.learning(store.status)) return false;
    if (e.target?.closest?.(LOCK_EXEMPT)) return false;
    e.stopPropagation();
    e.preventDefault();
    return true;
  };
  for (const type of ["pointerdown", "pointerup", "mousedown", "mouseup", "click", "dblclick", "contextmenu"])
    document.addEventListener(type, (e) => {
      if (swallow(e)) return;
      knobLock(e);
    }, true);
  document.addEventListener("wheel", (e) => {
    if (!swallow(e)) knobLock(e);
  }, { capture: true, passive: false });
  document.addEventListener("keydown", (e) => {
    if (!L.learning(store.status) || e.target?.closest?.(".tq-tour")) return;
    e.stopPropagation();
    e.preventDefault();
  }, true);
  // Dropping a file on the page does nothing; the web view must not open it either.
  for (const type of ["dragover", "drop"]) document.addEventListener(type, (e) => e.preventDefault());
}

function knobLock(e) {
  if (!["pointerdown", "click", "dblclick", "wheel", "mousedown"].includes(e.type)) return;
  const knob = e.target?.closest?.("#main-view .tq-knob");
  if (!knob) return;
  const holder = knob.closest(".tq-tile[data-group]");
  const group = holder ? Number(holder.dataset.group) : knob.closest("#group-detail") ? store.openGroup : null;
  const reason = L.knobLockReason(store.status, group);
  if (!reason) return;
  e.stopPropagation();
  e.preventDefault();
  if (e.type === "pointerdown") showHeaderTip(knob, reason, true);
}

// ---- comparison ----
const FACES = [["before", "Before", "Your mix without any corrections"], ["after", "After", "Your mix, matched"], ["reference", "Reference", "Listen to the reference"]];
function buildCompare() {
  const seg = $("compare-seg");
  seg.innerHTML = '<span class="tq-seg-face"></span>' +
    FACES.map(([k, label, title]) => `<button data-face="${k}" title="${title}">${label}</button>`).join("");
  seg.addEventListener("click", async (e) => {
    const b = e.target.closest("button");
    if (!b || b.disabled) return;
    const s = store.status;
    try {
      if (b.dataset.face === "before") {
        await native.setComparison(true);
        pollStatus();
      } else if (b.dataset.face === "after") {
        if (!L.matchLoaded(s)) {
          showHeaderTip(b, "Select a match first", true);
          return;
        }
        await native.setComparison(false);
        pollStatus();
      } else {
        const playing = s?.audition?.stem === 7 && s?.audition?.mode === 2;
        await (playing ? native.setAudition(-1, 0) : native.setAudition(7, 2));
      }
    } catch (err) {
      report("comparison: ", err);
    }
  });
  new ResizeObserver(placeFace).observe(seg);
}
function placeFace() {
  const seg = $("compare-seg");
  const face = seg.querySelector(".tq-seg-face");
  const sel = seg.querySelector("button.tq-selected");
  setShown(face, !!sel);
  if (!sel) return;
  const left = sel.offsetLeft + "px", width = sel.offsetWidth + "px";
  if (face.style.left !== left) face.style.left = left;
  if (face.style.width !== width) face.style.width = width;
}

export function renderCompare(s) {
  const seg = $("compare-seg");
  const btn = (k) => seg.querySelector(`[data-face="${k}"]`);
  const isLearned = L.learned(s);
  const loaded = L.matchLoaded(s);
  btn("before").disabled = !isLearned;
  btn("after").disabled = !isLearned;
  btn("reference").disabled = s?.audition?.mixAvailable !== true;
  setShown(btn("reference"), !L.nothingToPlay(s));
  btn("after").classList.toggle("tq-locked", isLearned && !loaded);
  const face = L.compareFace(s);
  for (const [k] of FACES) btn(k).classList.toggle("tq-selected", face === k);
  placeFace(); // the buttons may have changed as well as the choice
}

// What the comparison asks of the plug-in on a status: Before while there is no match, After
// once when one arrives, and level matching back on.
export function followComparison(s) {
  const isLearned = L.learned(s);
  const loaded = L.matchLoaded(s);
  const before = s?.comparison?.before === true;
  if (isLearned && !loaded && !before && !store.flow.forcedBefore) {
    actions.setForcedBefore(true);
    native.setComparison(true).then(pollStatus).catch(() => {});
  }
  if (loaded) actions.setForcedBefore(false);
  if (isLearned && store.flow.hadMatch === false && loaded && before)
    native.setComparison(false).then(pollStatus).catch(() => {});
  actions.noteMatch(loaded);

  // Level matching is always on.
  if (s?.comparison?.levelMatch === false) {
    if (!store.flow.levelMatchAsked) {
      actions.setLevelMatchAsked(true);
      native.setLevelMatch(true).catch(() => {});
    }
  } else actions.setLevelMatchAsked(false);
}

export function buildLearn() {
  $("learn-btn").addEventListener("click", onLearnClick);
  buildCompare();
  installLocks();
  setAttr($("learn-status"), "aria-live", "polite");
}
