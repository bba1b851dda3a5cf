// Pure rules of the presets panel and the defaults editor: the folders document, the lists,
// the search, the match arrows and the defaults table's values. No DOM here.

import { clamp } from "./master-format.js";

export const GENRES = [["pop", "Pop"], ["hiphop", "Hip-Hop"], ["rnb", "R&B"], ["rock", "Rock"], ["electronic", "Electronic"], ["country", "Country"]];
const GENRE_IDS = new Set(GENRES.map(([id]) => id));

const uniqueTexts = (items) => {
  const seen = new Set();
  const out = [];
  for (const it of Array.isArray(items) ? items : []) {
    const t = String(it);
    if (!seen.has(t)) { seen.add(t); out.push(t); }
  }
  return out;
};

/** The folders document as the panel works on it: the six genre folders first, then the user's. */
export function normaliseFolders(text) {
  let doc = null;
  if (typeof text === "string" && text.trim()) {
    try { doc = JSON.parse(text); } catch { doc = null; }
  }
  const given = doc && Array.isArray(doc.folders) ? doc.folders.filter((f) => f && typeof f === "object") : [];
  const genres = GENRES.map(([id, name]) => {
    const from = given.find((f) => f.id === id);
    return { id, name, builtin: true, items: uniqueTexts(from?.items) };
  });
  const own = given
    .filter((f) => typeof f.id === "string" && !GENRE_IDS.has(f.id) && f.id !== "recent")
    .map((f) => ({ id: f.id, name: typeof f.name === "string" && f.name ? f.name : "Folder", builtin: false, items: uniqueTexts(f.items) }));
  return { version: 1, folders: [...genres, ...own] };
}

export const serialiseFolders = (doc) => JSON.stringify({ version: 1, folders: doc.folders });

export const ownEntries = (library) => library.filter((e) => !e.factory);

/** Rows of a view: "recent", "search" (with the words), or a folder id. */
export function listRows(view, library, doc, search = "") {
  if (view === "recent") return ownEntries(library);
  if (view === "search") {
    const words = search.toLowerCase().split(/\s+/).filter(Boolean);
    const hit = (e) => words.every((w) => String(e.name).toLowerCase().includes(w));
    return [...ownEntries(library).filter(hit), ...library.filter((e) => e.factory).filter(hit)];
  }
  const folder = doc.folders.find((f) => f.id === view);
  if (!folder) return [];
  const byId = new Map(library.map((e) => [e.id, e]));
  const factory = folder.builtin ? library.filter((e) => e.factory && e.genre === folder.id) : [];
  const filed = folder.items.map((id) => byId.get(id)).filter((e) => e && !e.factory);
  return [...factory, ...filed];
}

export function folderCount(folder, library) {
  const ids = new Set(library.map((e) => e.id));
  const factory = folder.builtin ? library.filter((e) => e.factory && e.genre === folder.id).length : 0;
  return factory + folder.items.filter((id) => ids.has(id)).length;
}

export function emptyText(view, library, search) {
  if (view === "search") return "No matches called \u201c" + search.trim() + "\u201d.";
  if (view === "recent") return "Nothing saved yet. Every reference you analyse lands here automatically.";
  return ownEntries(library).length ? "Drag matches here from Recent." : "Nothing in here yet.";
}

/** The row's tag: the user's own entries, and factory references made from a song (their id
    starts "factory-pt-"); the templates show under their genres without a tag. */
export function rowTag(entry) {
  if (!entry.factory) return "Yours";
  return String(entry.id).startsWith("factory-pt-") ? "Inspired by" : null;
}

/** A view that still exists, else Recent. */
export function validView(view, doc, search) {
  if (view === "recent") return view;
  if (view === "search") return search.trim() ? view : "recent";
  return doc.folders.some((f) => f.id === view) ? view : "recent";
}

export function fileInto(doc, folderId, id) {
  const f = doc.folders.find((x) => x.id === folderId);
  if (f && !f.items.includes(id)) f.items.push(id);
}
export function takeOut(doc, folderId, id) {
  const f = doc.folders.find((x) => x.id === folderId);
  if (f) f.items = f.items.filter((x) => x !== id);
}
export function forgetEverywhere(doc, id) {
  for (const f of doc.folders) f.items = f.items.filter((x) => x !== id);
}

/** A folder's items after a reorder: the shown order with the moved id at its place, then the
    items that were not shown (no longer in the library) in their old order. */
export function reorder(items, shownIds, movedId, newIndex) {
  const shown = shownIds.filter((id) => id !== movedId);
  shown.splice(clamp(newIndex, 0, shown.length), 0, movedId);
  const shownSet = new Set(shownIds);
  return [...shown, ...items.filter((id) => !shownSet.has(id))];
}

/** The list the match arrows walk: the selected view first, then Recent, then every folder. */
export function arrowList(view, current, library, doc, search) {
  const lists = [[view, listRows(view, library, doc, search)], ["recent", listRows("recent", library, doc)],
    ...doc.folders.map((f) => [f.id, listRows(f.id, library, doc)])];
  if (current) {
    const holding = lists.find(([, rows]) => rows.some((e) => e.id === current));
    if (holding) return holding[1];
  }
  return lists[0][1].length ? lists[0][1] : lists[1][1];
}

/** The id the arrow loads, or null for nothing to do. */
export function arrowTarget(rows, current, forward) {
  if (!rows.length) return null;
  const i = rows.findIndex((e) => e.id === current);
  if (i < 0) return forward ? rows[0].id : rows[rows.length - 1].id;
  if (rows.length === 1) return null;
  return rows[(i + (forward ? 1 : -1) + rows.length) % rows.length].id;
}

// ---- defaults editor ----
export const DEFAULT_GROUP_ORDER = [0, 1, 2, 6, 3, 5, 4];
// Group rows with an offset against a master value: [label, kind, master key, reset of the master]
export const OFFSET_ROWS = [["Amount", 5, "match"], ["EQ", 0, "eq"], ["Balance", 1, "balance"], ["Width", 2, "width"], ["Smoothing", 4, "smoothing"]];

export const groupShown = (master, offset) => clamp(master + offset, 0, 1);
export const groupOffsetFor = (value, master) => clamp(value - master, -1, 1);
