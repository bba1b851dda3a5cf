// The settings sheet: category buttons, its two content pages, the support footer and the
// version label. The defaults page and the audio-access page fill their own boxes.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { setAttr, setShown } from "./master-shell.js";
import { buildDefaults, showDefaults } from "./master-defaults.js";
import { buildAudioAccess, showAudioAccess, hideAudioAccess } from "./audio-access.js";
import { startTour } from "./tutorial.js";
import { onLearnStart } from "./master-learn.js";
import { MAKER_SITE, SUPPORT_EMAIL } from "./build-settings.js";

const $ = (id) => document.getElementById(id);

const SPANNER = '<svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round"><path d="M10.5 1.8a3.4 3.4 0 0 0-3.9 4.6L2 11a1.4 1.4 0 0 0 2 2l4.6-4.6a3.4 3.4 0 0 0 4.6-3.9l-2 2-1.8-.3-.3-1.8z"/></svg>';
const CROSS = '<svg viewBox="0 0 16 16" width="14" height="14" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round"><path d="M4 4l8 8M12 4l-8 8"/></svg>';
const PAGES = ["settings-defaults", "settings-audio"];

export function showPage(id) {
  actions.setSettings(true, id);
  $("settings-menu").dataset.page = id;
  for (const p of PAGES) {
    setShown($(p), p === id);
    $(p).inert = p !== id;
  }
  for (const b of $("settings-home").querySelectorAll("[data-page]")) setAttr(b, "aria-expanded", String(b.dataset.page === id));
  if (id === "settings-defaults") showDefaults();
  if (id === "settings-audio") showAudioAccess();
  else hideAudioAccess();
}

export function openSettings(page = "settings-defaults") {
  if (!PAGES.includes(page)) page = "settings-defaults"; // a restored name may be stale
  import("./master-header-panels.js").then((m) => m.closePanel());
  const pick = $("settings-pick");
  pick.dataset.mode = "x";
  pick.innerHTML = CROSS;
  pick.title = "Close settings";
  $("settings-menu").classList.add("tq-open");
  $("stage").classList.add("tq-settings-open");
  showPage(page);
}

export function closeSettings() {
  if (!store.flow.settingsOpen) return;
  actions.setSettings(false);
  hideAudioAccess();
  const pick = $("settings-pick");
  pick.dataset.mode = "spanner";
  pick.innerHTML = SPANNER;
  pick.title = "Settings";
  $("settings-menu").classList.remove("tq-open");
  $("stage").classList.remove("tq-settings-open");
}

async function copyAddress(button) {
  let ok = false;
  try {
    ok = (await native.copyToClipboard(SUPPORT_EMAIL)) === true;
  } catch (_) { /* fall through to the web view's own clipboard */ }
  if (!ok) {
    try {
      await navigator.clipboard.writeText(SUPPORT_EMAIL);
      ok = true;
    } catch (_) {
      const area = document.createElement("textarea");
      area.value = SUPPORT_EMAIL;
      area.style.position = "fixed";
      area.style.opacity = "0";
      document.body.appendChild(area);
      area.select();
      try { ok = document.execCommand("copy"); } catch (_) { ok = false; }
      area.remove();
    }
  }
  if (!ok) return;
  button.classList.add("tq-copied");
  button.title = "Copied";
  setTimeout(() => {
    button.classList.remove("tq-copied");
    button.title = "Copy email address";
  }, 1400);
}

export function buildSettingsSheet() {
  const home = $("settings-home");
  home.innerHTML = `
    <button class="tq-settings-cat" data-page="settings-defaults" title="Defaults for new matches">Defaults</button>
    <button class="tq-settings-cat" data-page="settings-audio">Repair audio access</button>
    <button class="tq-settings-cat tq-replay" title="Show the tour again">Replay tutorial</button>`;
  home.addEventListener("click", (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.classList.contains("tq-replay")) {
      closeSettings();
      startTour(true);
    } else showPage(b.dataset.page);
  });
  buildDefaults();
  buildAudioAccess();
  const menu = $("settings-menu");
  const footer = document.createElement("div");
  footer.className = "tq-settings-footer";
  // Without a support address from the build the footer keeps its place and shows nothing.
  if (SUPPORT_EMAIL) {
    footer.innerHTML = `<a class="tq-support-link" href="mailto:${SUPPORT_EMAIL}">${SUPPORT_EMAIL}</a><button class="tq-icon-btn tq-copy-mail" title="Copy email address" aria-label="Copy email address"><svg viewBox="0 0 16 16" width="12" height="12" fill="none" stroke="currentColor" stroke-width="1.4"><rect x="5" y="5" width="8" height="9" rx="1.5"/><path d="M3 11V3.5A1.5 1.5 0 0 1 4.5 2H10"/></svg></button>`;
    footer.querySelector(".tq-copy-mail").addEventListener("click", (e) => copyAddress(e.currentTarget));
  }
  menu.appendChild(footer);
  // The maker's name links to the site only when the build names one; the window's link policy
  // opens it in the system's browser.
  const maker = document.querySelector("#wordmark .tq-maker-link");
  if (maker && MAKER_SITE) maker.href = MAKER_SITE;
  menu.addEventListener("click", (e) => {
    if (e.target.closest(".tq-settings-back")) showPage("settings-defaults");
  });
  const pick = $("settings-pick");
  pick.dataset.mode = "spanner";
  pick.innerHTML = SPANNER;
  pick.title = "Settings";
  pick.addEventListener("click", () => (store.flow.settingsOpen ? closeSettings() : openSettings()));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape" && store.flow.settingsOpen && !e.target?.closest?.("input")) closeSettings();
  });
  onLearnStart(closeSettings);
  for (const p of PAGES) setShown($(p), false);
}
