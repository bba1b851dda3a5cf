// The audio-access page of the settings sheet: checks and reconnects the audio helper's capture
// of what the computer plays, with a live strip of the captured level.

import { native } from "./master-native.js";
import { store } from "./master-store.js";
import { setText, setShown } from "./master-shell.js";
import { AUDIO_TEXTS, actionText, capturing, statusText, meterLevel, stripBars } from "./master-flow-logic.js";

const $ = (id) => document.getElementById(id);
const page = () => $("settings-audio");

const state = { busy: false, ready: false, reconnected: false, audioAt: 0, readings: [], showing: false, lastPing: 0 };
let pollTimer = null, stripTimer = null, stripInFlight = false, shift = 0;

const line = (text) => setText($("audio-access-status"), text);
const buttons = () => [...page().querySelectorAll(".tq-aa-actions button, #audio-access-confirmation button")];
function showReset(on) {
  setShown($("audio-access-reset"), on);
}

async function run(action, confirmed = false) {
  if (state.busy) return;
  state.busy = true;
  for (const b of buttons()) b.disabled = true;
  if (action !== "privacy") line(action === "inspect" ? AUDIO_TEXTS.checking : AUDIO_TEXTS.reconnecting);
  try {
    const r = await native.audioAccess(action, confirmed);
    const { text, ready } = actionText(action, r);
    state.ready = ready;
    if (ready) {
      if (action === "reconnect") state.reconnected = true;
      state.audioAt = 0;
    }
    line(text);
  } catch (_) {
    state.ready = false;
    line(AUDIO_TEXTS.threw);
  } finally {
    state.busy = false;
    for (const b of buttons()) b.disabled = !state.ready;
  }
}

async function pollAccess() {
  const confirmShown = $("audio-access-confirmation").style.display !== "none";
  if (!state.showing || !state.ready || state.busy || confirmShown || document.hidden) return;
  state.busy = true;
  try {
    const r = await native.audioAccess("status", false);
    if (capturing(r)) {
      if (typeof r.meterDb === "number" && r.meterDb > -90) state.audioAt = Date.now();
    } else state.audioAt = 0;
    line(statusText(r || {}, state.audioAt > 0 && Date.now() - state.audioAt < 2000));
    showReset(state.reconnected && r?.status === 2);
  } catch (_) {
    line(AUDIO_TEXTS.statusFailed);
  } finally {
    state.busy = false;
  }
}

// ---- signal strip ----
async function stripTick() {
  if (!state.showing) return stopStrip();
  if (stripInFlight) return;
  stripInFlight = true;
  try {
    const now = Date.now();
    if (now - state.lastPing > 500) {
      state.lastPing = now;
      native.pingRecordMonitor().catch(() => {});
    }
    const m = await native.getCaptureMeter();
    state.readings.push(meterLevel(m?.db));
    if (state.readings.length > 216) state.readings.shift();
    shift = (shift + 1) % 4;
    drawStrip();
  } catch (_) {
    // the next tick reads again
  } finally {
    stripInFlight = false;
  }
}
function drawStrip() {
  const canvas = $("audio-access-wave");
  const ctx = canvas.getContext("2d");
  const W = canvas.width, H = canvas.height;
  ctx.clearRect(0, 0, W, H);
  const bars = stripBars(state.readings);
  const slot = W / bars.length;
  const bw = Math.max(2, 0.55 * slot);
  const offset = (shift / 4) * slot;
  bars.forEach((v, i) => {
    const h = Math.max(bw, Math.min(1, v) * 0.9 * H);
    const x = i * slot + (slot - bw) / 2 - offset;
    ctx.fillStyle = v > 0.003 ? "#ff661a" : "#3a3a40";
    ctx.beginPath();
    ctx.roundRect(x, (H - h) / 2, bw, h, bw / 2);
    ctx.fill();
  });
}
function startStrip() {
  if (!stripTimer) stripTimer = setInterval(stripTick, 33);
}
function stopStrip() {
  clearInterval(stripTimer);
  stripTimer = null;
}
/** The status render keeps the strip running while the page shows. */
export function renderAudioAccess() {
  if (state.showing && !stripTimer) startStrip();
}

export function showAudioAccess() {
  state.showing = true;
  setShown($("audio-access-confirmation"), false);
  setShown(page().querySelector(".tq-aa-actions"), true);
  showReset(false);
  state.ready = false;
  state.reconnected = false;
  startStrip();
  clearInterval(pollTimer);
  pollTimer = setInterval(pollAccess, 800);
  run("inspect");
}
export function hideAudioAccess() {
  state.showing = false;
  stopStrip();
  clearInterval(pollTimer);
  pollTimer = null;
}
export const audioAccessShowing = () => state.showing && store.flow.settingsOpen;

export function buildAudioAccess() {
  page().innerHTML = `
    <div class="tq-settings-top"><button class="tq-btn tq-settings-back">\u2039 Back</button><div class="tq-settings-heading">Repair audio access</div></div>
    <div id="audio-access-status" class="tq-aa-status">${AUDIO_TEXTS.checking}</div>
    <canvas id="audio-access-wave" width="520" height="80"></canvas>
    <div class="tq-aa-actions">
      <button class="tq-btn tq-btn-primary tq-aa-reconnect">Reconnect</button>
      <button class="tq-btn tq-aa-privacy">Check sound server</button>
      <button id="audio-access-reset" class="tq-btn" style="display:none">Still blocked? Reset access\u2026</button>
    </div>
    <div id="audio-access-confirmation" style="display:none">
      <div class="tq-aa-question">${AUDIO_TEXTS.resetQuestion}</div>
      <button class="tq-btn tq-aa-cancel">Cancel</button><button class="tq-btn tq-btn-primary tq-aa-reset-go">Reset access</button>
    </div>`;
  const p = page();
  p.querySelector(".tq-aa-reconnect").addEventListener("click", () => run("reconnect"));
  p.querySelector(".tq-aa-privacy").addEventListener("click", () => run("privacy"));
  $("audio-access-reset").addEventListener("click", () => {
    setShown(p.querySelector(".tq-aa-actions"), false);
    setShown($("audio-access-confirmation"), true);
  });
  p.querySelector(".tq-aa-cancel").addEventListener("click", () => {
    setShown($("audio-access-confirmation"), false);
    setShown(p.querySelector(".tq-aa-actions"), true);
  });
  p.querySelector(".tq-aa-reset-go").addEventListener("click", () => {
    setShown($("audio-access-confirmation"), false);
    setShown(p.querySelector(".tq-aa-actions"), true);
    run("reset", true);
  });
}
