// The presets panel: the library, the factory references under their genres and the user's
// folders; loading, searching, filing, ordering, renaming and deleting matches; the match arrows.

import { native } from "./master-native.js";
import { store, actions } from "./master-store.js";
import { setText, setShown, showHeaderTip, pollStatus, saveUiState, report, designRect, pointerDesignX, pointerDesignY } from "./master-shell.js";
import { escapeHtml } from "./master-format.js";
import * as B from "./master-library-logic.js";
import * as L from "./master-flow-logic.js";

const $ = (id) => document.getElementById(id);
const panel = () => $("presets-panel");
const lib = store.library;
const view = () => store.presetFolder || "pop";
const reduceMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;

let chain = Promise.resolve(); // loads and arrow steps, one after the other
const chained = (fn) => (chain = chain.then(fn, fn));

export function selectView(id) {
  if (view() !== "search") actions.rememberScroll(view(), panel().querySelector(".tq-match-list")?.scrollTop || 0);
  actions.setPresetFolder(id);
}

// ---- fetching ----
async function fetchLibrary() {
  const [entries, text, current] = await Promise.all([native.getLibrary(), native.getPresetFolders(), native.getCurrentReferenceId()]);
  const list = (Array.isArray(entries) ? entries : []).map((e) => ({ ...e, id: String(e.id), name: String(e.name ?? "") }));
  actions.setLibrary(list, B.normaliseFolders(text), current ? String(current) : "");
}
export async function loadPresets() {
  try {
    await fetchLibrary();
    const v = B.validView(view(), lib.doc, lib.search);
    if (v !== view()) selectView(v);
    drawSide();
    drawList(false);
  } catch (e) {
    report("presets: ", e);
  }
}
function saveFolders() {
  native.setPresetFolders(B.serialiseFolders(lib.doc)).catch((e) => report("presets: ", e));
}

// ---- building ----
function build() {
  panel().innerHTML = `
    <div class="tq-presets-side">
      <div class="tq-presets-search"><input type="text" placeholder="Search..." spellcheck="false"><button class="tq-search-clear" title="Clear search" aria-label="Clear search">&#215;</button></div>
      <div class="tq-folder-list"></div>
      <button class="tq-btn tq-new-folder">New folder</button>
    </div>
    <div class="tq-presets-main">
      <div class="tq-presets-head"><span class="tq-list-title"></span>
        <button class="tq-btn tq-clear-match" title="Go back to no match selected. Your learn is kept.">Clear match</button>
        <button class="tq-icon-btn tq-presets-close" title="Close" aria-label="Close">&#215;</button></div>
      <div class="tq-match-list"></div>
    </div>`;
  const p = panel();
  const field = p.querySelector(".tq-presets-search input");
  field.addEventListener("input", () => onSearch(field.value));
  field.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key !== "Escape") return;
    if (field.value) {
      field.value = "";
      onSearch("");
    } else import("./master-header-panels.js").then((m) => m.closePanel());
  });
  p.querySelector(".tq-search-clear").addEventListener("click", () => {
    field.value = "";
    onSearch("");
  });
  p.querySelector(".tq-new-folder").addEventListener("click", newFolder);
  p.querySelector(".tq-clear-match").addEventListener("click", async () => {
    await native.unloadMatch().catch(() => {});
    actions.setCurrentRef("");
    drawList(true);
    pollStatus();
  });
  p.querySelector(".tq-presets-close").addEventListener("click", () => import("./master-header-panels.js").then((m) => m.closePanel()));
  p.querySelector(".tq-folder-list").addEventListener("click", (e) => {
    const row = e.target.closest(".tq-folder");
    if (!row || row.classList.contains("tq-busy")) return;
    const b = e.target.closest("button");
    if (b?.classList.contains("tq-folder-rename")) return renameFolder(row.dataset.id);
    if (b?.classList.contains("tq-folder-delete")) return askDeleteFolder(row.dataset.id);
    if (row.dataset.id === view()) return;
    selectView(row.dataset.id);
    saveUiState();
    drawSide();
    drawList(false, true);
  });
  const list = p.querySelector(".tq-match-list");
  list.addEventListener("scroll", () => scrollThumb(list));
  const folders = p.querySelector(".tq-folder-list");
  folders.addEventListener("scroll", () => scrollThumb(folders));
  list.addEventListener("pointerdown", onRowPress);
}

function onSearch(text) {
  const had = !!lib.search.trim();
  if (text.trim()) {
    actions.setSearch(text, had ? undefined : view() === "search" ? lib.beforeSearch : view());
    if (view() !== "search") selectView("search");
  } else {
    actions.setSearch("");
    if (view() === "search") selectView(B.validView(lib.beforeSearch, lib.doc, ""));
  }
  drawSide();
  drawList(false, !had || !text.trim());
}

// ---- side list ----
function drawSide() {
  if (!lib.doc) return;
  const items = [];
  const row = (id, name, count, own) =>
    `<div class="tq-folder${id === view() ? " tq-selected" : ""}" data-id="${escapeHtml(id)}"><span class="tq-folder-name">${escapeHtml(name)}</span>` +
    (own ? '<button class="tq-icon-btn tq-folder-rename" title="Rename this folder" aria-label="Rename this folder">&#9998;</button><button class="tq-icon-btn tq-folder-delete" title="Delete this folder" aria-label="Delete this folder">&#215;</button>' : "") +
    `<span class="tq-folder-count">${count || ""}</span></div>`;
  if (lib.search.trim()) items.push(row("search", "Search", B.listRows("search", lib.entries, lib.doc, lib.search).length, false));
  items.push(row("recent", "Recent", B.ownEntries(lib.entries).length, false));
  items.push('<div class="tq-side-label">Genres</div>');
  for (const f of lib.doc.folders.filter((f) => f.builtin)) items.push(row(f.id, f.name, B.folderCount(f, lib.entries), false));
  const own = lib.doc.folders.filter((f) => !f.builtin);
  if (own.length) {
    items.push('<div class="tq-side-label">Your folders</div>');
    for (const f of own) items.push(row(f.id, f.name, B.folderCount(f, lib.entries), true));
  }
  panel().querySelector(".tq-folder-list").innerHTML = items.join("");
}

function newFolder() {
  const f = { id: "f" + Date.now(), name: "New folder", builtin: false, items: [] };
  lib.doc.folders.push(f);
  selectView(f.id);
  saveUiState();
  saveFolders();
  drawSide();
  drawList(false, true);
  renameFolder(f.id);
}
function inlineEdit(holder, nameEl, initial, commit) {
  holder.classList.add("tq-busy");
  const input = document.createElement("input");
  input.type = "text";
  input.className = "tq-inline-name";
  input.value = initial;
  nameEl.replaceWith(input);
  input.focus();
  input.select();
  let done = false;
  const finish = (keep) => {
    if (done) return;
    done = true;
    holder.classList.remove("tq-busy");
    const name = input.value.trim();
    commit(keep && name && name !== initial ? name : null);
  };
  input.addEventListener("keydown", (e) => {
    e.stopPropagation();
    if (e.key === "Enter") finish(true);
    if (e.key === "Escape") finish(false);
  });
  input.addEventListener("blur", () => finish(true));
}
function renameFolder(id) {
  const row = panel().querySelector(`.tq-folder[data-id="${CSS.escape(id)}"]`);
  const f = lib.doc.folders.find((x) => x.id === id);
  if (!row || !f) return;
  inlineEdit(row, row.querySelector(".tq-folder-name"), f.name, (name) => {
    if (name) {
      f.name = name;
      saveFolders();
    }
    drawSide();
    drawList(false);
  });
}
function askDeleteFolder(id) {
  const row = panel().querySelector(`.tq-folder[data-id="${CSS.escape(id)}"]`);
  row.classList.add("tq-busy");
  row.innerHTML = '<span class="tq-question">Delete this folder?</span><button class="tq-btn tq-yes">Yes</button><button class="tq-btn tq-no">No</button>';
  row.querySelector(".tq-yes").addEventListener("click", (e) => {
    e.stopPropagation();
    lib.doc.folders = lib.doc.folders.filter((f) => f.id !== id);
    if (view() === id) selectView("recent");
    saveUiState();
    saveFolders();
    drawSide();
    drawList(false, true);
  });
  row.querySelector(".tq-no").addEventListener("click", (e) => {
    e.stopPropagation();
    drawSide();
  });
}

// ---- match list ----
const editedSet = () => {
  const s = store.status;
  const set = new Set((s?.tunedMatches || []).map(String));
  if (s?.currentMatchId && store.editedMatches.has(s.currentMatchId)) set.add(s.currentMatchId);
  return set;
};
function rowHtml(e, v, edited) {
  const own = !e.factory;
  const tag = B.rowTag(e);
  const buttons = ['<button class="tq-icon-btn tq-row-reset" title="Reset this match\'s settings to the defaults" aria-label="Reset">&#8634;</button>'];
  if (own) {
    buttons.push('<button class="tq-icon-btn tq-row-rename" title="Rename this match" aria-label="Rename">&#9998;</button>');
    if (v === "recent" || v === "search") buttons.push('<button class="tq-icon-btn tq-row-delete" title="Delete this match" aria-label="Delete">&#215;</button>');
    else buttons.push('<button class="tq-icon-btn tq-row-out" title="Take this match out of the folder" aria-label="Take out">&#8722;</button>');
  }
  return `<div class="tq-row${e.id === lib.currentId ? " tq-current" : ""}${own ? " tq-own" : ""}" data-id="${escapeHtml(e.id)}">` +
    (tag ? `<span class="tq-row-tag">${tag}</span>` : "") +
    `<span class="tq-row-name">${escapeHtml(e.name)}</span>` +
    `<span class="tq-row-edited" title="You've edited this match in this session; its settings come back when you load it"${edited.has(e.id) ? "" : ' style="display:none"'}>Edited</span>` +
    (v === "recent" || v === "search" ? `<span class="tq-row-date">${escapeHtml(e.date || "")}</span>` : "") +
    `<span class="tq-row-buttons">${buttons.join("")}</span></div>`;
}
export function drawList(keepScroll = true, fade = false) {
  if (!lib.doc) return;
  const p = panel();
  const v = view();
  const folder = lib.doc.folders.find((f) => f.id === v);
  setText(p.querySelector(".tq-list-title"), v === "search" ? "Search" : v === "recent" ? "Recent" : folder?.name || "");
  setShown(p.querySelector(".tq-clear-match"), L.matchLoaded(store.status));
  const list = p.querySelector(".tq-match-list");
  const top = list.scrollTop;
  const rows = B.listRows(v, lib.entries, lib.doc, lib.search);
  const edited = editedSet();
  list.innerHTML = (v === "recent" && L.importRuns(store.status) ? importRowHtml(store.status) : "") +
    (rows.length ? rows.map((e) => rowHtml(e, v, edited)).join("") : `<div class="tq-list-empty">${escapeHtml(B.emptyText(v, lib.entries, lib.search))}</div>`);
  list.scrollTop = keepScroll ? top : lib.scroll[v] || 0;
  if (fade && !reduceMotion()) {
    for (const el of [list, p.querySelector(".tq-list-title")]) {
      el.classList.remove("tq-list-fade");
      void el.offsetWidth;
      el.classList.add("tq-list-fade");
    }
  }
}
const importRowHtml = (s) =>
  `<div class="tq-row tq-import-row" style="--fill:${Math.round((s.progress || 0) * 100)}%"><span class="tq-row-name">${escapeHtml(s.jobName || "Analysing")}</span></div>`;

export function presetsImportRow(s) {
  const list = panel().querySelector(".tq-match-list");
  const row = list?.querySelector(".tq-import-row");
  const wants = view() === "recent" && L.importRuns(s);
  if (!!row !== wants) return drawList();
  if (row) row.style.setProperty("--fill", Math.round((s.progress || 0) * 100) + "%");
}

export function renderEditedMarks() {
  const edited = editedSet();
  const key = [...edited].sort().join("|");
  if (key === renderEditedMarks.key) return;
  renderEditedMarks.key = key;
  for (const row of panel().querySelectorAll(".tq-row[data-id]"))
    setShown(row.querySelector(".tq-row-edited"), edited.has(row.dataset.id));
  setShown(panel().querySelector(".tq-clear-match"), L.matchLoaded(store.status));
}

function ask(row, question, yes) {
  row.classList.add("tq-busy");
  row.innerHTML = `<span class="tq-question">${question}</span><button class="tq-btn tq-yes">Yes</button><button class="tq-btn tq-no">No</button>`;
  row.querySelector(".tq-yes").addEventListener("click", yes);
  row.querySelector(".tq-no").addEventListener("click", () => drawList());
}
function onRowButton(row, b) {
  const id = row.dataset.id;
  if (b.classList.contains("tq-row-reset"))
    return ask(row, "Reset its settings to the defaults?", async () => {
      await native.forgetMatchSettings(id).catch(() => {});
      actions.unmarkEdited(id);
      if (store.status?.tunedMatches) store.status.tunedMatches = store.status.tunedMatches.filter((x) => String(x) !== id);
      drawList();
      pollStatus();
    });
  if (b.classList.contains("tq-row-delete"))
    return ask(row, "Delete this match everywhere?", async () => {
      await native.deleteReference(id).catch(() => {});
      if (id === lib.currentId) {
        await native.unloadMatch().catch(() => {});
        actions.setCurrentRef("");
        pollStatus();
      }
      actions.removeFromLibrary(id);
      B.forgetEverywhere(lib.doc, id);
      saveFolders();
      drawSide();
      drawList();
    });
  if (b.classList.contains("tq-row-out")) {
    B.takeOut(lib.doc, view(), id);
    saveFolders();
    drawSide();
    return drawList();
  }
  if (b.classList.contains("tq-row-rename")) {
    const e = lib.entries.find((x) => x.id === id);
    inlineEdit(row, row.querySelector(".tq-row-name"), e?.name || "", (name) => {
      if (name) {
        actions.renameInLibrary(id, name);
        native.renameReference(id, name).catch(() => {});
      }
      drawList();
    });
  }
}

function loadRow(id) {
  actions.setCurrentRef(id);
  for (const r of panel().querySelectorAll(".tq-row[data-id]")) r.classList.toggle("tq-current", r.dataset.id === id);
  chained(() => native.loadReference(id).catch(() => {}).then(pollStatus));
}

// ---- pressing, dragging ----
let drag = null, gliding = false;
function onRowPress(e) {
  const row = e.target.closest(".tq-row");
  if (!row || e.button !== 0 || row.classList.contains("tq-busy")) return;
  if (row.classList.contains("tq-import-row")) return void showHeaderTip(row, "Your reference is analysing");
  const b = e.target.closest("button");
  if (b) return void b.addEventListener("click", () => onRowButton(row, b), { once: true });
  if (e.target.closest("input")) return;
  const start = { x: pointerDesignX(e.clientX), y: pointerDesignY(e.clientY) };
  const list = row.parentElement;
  list.setPointerCapture(e.pointerId);
  let started = false;
  const move = (ev) => {
    const x = pointerDesignX(ev.clientX), y = pointerDesignY(ev.clientY);
    if (!started) {
      if (!row.classList.contains("tq-own") || gliding || Math.hypot(x - start.x, y - start.y) < 5) return;
      started = true;
      drag = beginDrag(row, start);
    }
    dragMove(x, y);
  };
  const up = (ev) => {
    list.removeEventListener("pointermove", move);
    list.removeEventListener("pointerup", up);
    list.removeEventListener("pointercancel", up);
    if (!started) {
      if (ev.type === "pointerup") loadRow(row.dataset.id);
      return;
    }
    endDrag(ev.type === "pointercancel");
  };
  list.addEventListener("pointermove", move);
  list.addEventListener("pointerup", up);
  list.addEventListener("pointercancel", up);
}
function beginDrag(row, start) {
  const r = designRect(row), host = designRect(panel());
  const ghost = row.cloneNode(true);
  ghost.classList.add("tq-drag-ghost");
  ghost.removeAttribute("data-id");
  ghost.style.width = r.width + "px";
  panel().appendChild(ghost);
  row.classList.add("tq-drag-gap");
  const rows = [...row.parentElement.querySelectorAll(".tq-row[data-id]")];
  return { row, ghost, dx: start.x - r.left, dy: start.y - r.top, host, rows, index: rows.indexOf(row), target: null, place: null };
}
function dragMove(x, y) {
  const d = drag;
  d.ghost.style.left = x - d.dx - d.host.left + "px";
  d.ghost.style.top = y - d.dy - d.host.top + "px";
  d.target = null;
  for (const f of panel().querySelectorAll(".tq-folder")) {
    const r = designRect(f);
    const over = x >= r.left && x <= r.right && y >= r.top && y <= r.bottom && !["recent", "search", view()].includes(f.dataset.id);
    f.classList.toggle("tq-drop-target", over);
    if (over) d.target = f.dataset.id;
  }
  const list = panel().querySelector(".tq-match-list");
  const lr = designRect(list);
  const folder = lib.doc.folders.find((f) => f.id === view());
  d.place = null;
  if (!d.target && folder && d.rows.length > 1 && y >= lr.top - 20 && y <= lr.bottom + 20) {
    const centre = y - d.dy + designRect(d.row).height / 2;
    let place = d.index;
    d.rows.forEach((r, i) => {
      if (i === d.index) return;
      const rr = designRect(r), c = rr.top + rr.height / 2 - (parseFloat(r.style.getPropertyValue("--shift")) || 0);
      if (i > d.index && centre > c) place = Math.max(place, i);
      if (i < d.index && centre < c) place = Math.min(place, i);
    });
    const h = designRect(d.row).height;
    d.rows.forEach((r, i) => {
      const shift = i > d.index && i <= place ? -h : i < d.index && i >= place ? h : 0;
      r.style.setProperty("--shift", shift + "px");
      r.style.transform = shift ? `translateY(${shift}px)` : "";
    });
    d.place = place;
    if (y < lr.top + 30) list.scrollTop -= (lr.top + 30 - y) / 6;
    else if (y > lr.bottom - 30) list.scrollTop += (y - lr.bottom + 30) / 6;
  }
}
function endDrag(cancelled) {
  const d = drag;
  drag = null;
  const id = d.row.dataset.id;
  const v = view();
  const isFolder = lib.doc.folders.some((f) => f.id === v);
  gliding = true;
  const finish = () => {
    d.ghost.remove();
    gliding = false;
    drawSide();
    drawList();
  };
  if (!cancelled && d.target) {
    B.fileInto(lib.doc, d.target, id);
    if (isFolder) B.takeOut(lib.doc, v, id);
    saveFolders();
    d.ghost.classList.add("tq-ghost-into");
    return void setTimeout(finish, reduceMotion() ? 0 : 180);
  }
  if (!cancelled && d.place !== null && d.place !== d.index) {
    const folder = lib.doc.folders.find((f) => f.id === v);
    const shown = d.rows.map((r) => r.dataset.id);
    folder.items = B.reorder(folder.items, shown.filter((x) => folder.items.includes(x)), id,
      d.place - d.rows.filter((r, i) => i < d.place && !folder.items.includes(r.dataset.id)).length);
    saveFolders();
  }
  setTimeout(finish, reduceMotion() ? 0 : 130);
}

// ---- match arrows ----
export function stepMatch(forward) {
  const anchor = $("refs-btn");
  return chained(async () => {
    try {
      await fetchLibrary();
    } catch (e) {
      return report("presets: ", e);
    }
    const rows = B.arrowList(view(), lib.currentId, lib.entries, lib.doc, lib.search);
    if (!rows.length) return showHeaderTip(anchor, "Add a match first");
    const id = B.arrowTarget(rows, lib.currentId, forward);
    if (!id) return;
    actions.setCurrentRef(id);
    await native.loadReference(id).catch(() => {});
    pollStatus();
    if (store.flow.openPanel === "presets") drawList();
  });
}

// ---- scroll thumbs ----
export function scrollThumb(box) {
  let thumb = box.parentElement.querySelector(":scope > .tq-thumb");
  if (!thumb) {
    thumb = document.createElement("div");
    thumb.className = "tq-thumb";
    box.parentElement.appendChild(thumb);
  }
  const vis = box.clientHeight, content = box.scrollHeight;
  if (content <= vis + 1) return setShown(thumb, false);
  const h = Math.max(20, (vis * vis) / content);
  thumb.style.height = h + "px";
  thumb.style.top = box.offsetTop + (box.scrollTop / (content - vis)) * (vis - h) + "px";
  setShown(thumb, true);
  clearTimeout(thumb.__hide);
  thumb.__hide = setTimeout(() => setShown(thumb, false), 800);
}

export function buildPresets() {
  build();
}
