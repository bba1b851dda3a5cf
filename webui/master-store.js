// The master page's one store. Views read it; it changes only through the named actions
// below, and each view redraws from the status render or from the action's caller. The
// plug-in's status object is kept as sent, apart from the patches the tracked setters make so
// a change shows before the next poll.

import { clamp, lowCutKnob, highCutKnob, trimToKnob } from "./master-format.js";

const groups7 = (make) => Array.from({ length: 7 }, make);

export const store = {
  status: null,
  settingsVersion: null,
  seeded: new Set(),
  offsets: groups7(() => [0, 0, 0, 0, 0, 0]),
  trims: groups7(() => 0),
  cuts: groups7(() => [0, 1]), // knob positions: low cut, high cut
  ranges: groups7(() => [0, 0]),
  groupAlgos: groups7(() => -1),
  widthAlgo: 3,
  sideEq: true,
  openGroup: null,
  presetFolder: "",
  userDefaults: null,
  edits: { sent: 0, answered: 0, seq: 0 }, // seq: the call number of the edit answered last
  handleDragGroup: null, // the group whose graph handle is held: its cuts and range stay the page's
  editedMatches: new Set(),
  // the flow controls: Learn, comparison, header panels, record box, settings sheet
  flow: {
    openPanel: null, // null, "presets", "add", "record" or "save"
    learnWasRunning: false,
    forcedBefore: false,
    hadMatch: null,
    levelMatchAsked: false,
    peaks: null,
    peaksKey: "",
    take: [], // [seconds, level]
    monitor: [],
    startedHere: false,
    takeHere: false,
    takeFailure: "", // why the take shown failed; kept until the box starts afresh
    settingsOpen: false,
    settingsPage: "settings-defaults",
  },
  // the presets panel's copy of the library
  library: { entries: [], doc: null, currentId: "", search: "", beforeSearch: "pop", scroll: {} },
  defaultsCopy: null,
};

const num = (v) => typeof v === "number" && Number.isFinite(v);

export const actions = {
  // One status from the poll. Returns true when the plug-in replaced the settings. `current`
  // is false when the page sent an edit while the status was on its way: it may have been
  // made before the edit, so what the page edits keeps the page's values until a later poll.
  receiveStatus(status, current = true) {
    const before = store.status;
    store.status = status;
    let replaced = false;
    if (status.settingsVersion !== store.settingsVersion) {
      replaced = store.settingsVersion !== null;
      store.settingsVersion = status.settingsVersion;
      if (replaced) store.seeded.clear();
    }
    (status.panels || []).forEach((p, g) => {
      if (!p) return;
      if (!store.seeded.has(g) && Array.isArray(p.amounts)) {
        for (let k = 0; k < 6; k++) if (num(p.amounts[k])) store.offsets[g][k] = p.amounts[k];
        store.seeded.add(g);
      }
      if (!current) {
        p.widthAlgo = store.groupAlgos[g];
        return;
      }
      if (num(p.hpHz) && num(p.lpHz) && store.handleDragGroup !== g) store.cuts[g] = [lowCutKnob(p.hpHz), highCutKnob(p.lpHz)];
      if (num(p.trimDb)) store.trims[g] = p.trimDb;
      if (num(p.eqFromHz) && num(p.eqToHz) && store.handleDragGroup !== g)
        store.ranges[g] = [Math.max(0, p.eqFromHz), Math.max(0, p.eqToHz)];
      store.groupAlgos[g] = num(p.widthAlgo) ? p.widthAlgo : -1;
    });
    if (!current) {
      status.widthAlgo = store.widthAlgo;
      status.sideEq = store.sideEq;
      if (typeof before?.comparison?.levelMatch === "boolean" && status.comparison)
        status.comparison.levelMatch = before.comparison.levelMatch;
      return replaced;
    }
    store.widthAlgo = num(status.widthAlgo) ? status.widthAlgo : 3;
    if (typeof status.sideEq === "boolean") store.sideEq = status.sideEq;
    return replaced;
  },
  // The page's edits on their way to the plug-in: a status asked while one is unanswered, or
  // answered after one was sent, is not current.
  editSent() {
    store.edits.sent++;
  },
  editAnswered(callNumber = 0) {
    store.edits.answered++;
    store.edits.seq = Math.max(store.edits.seq, callNumber);
  },

  setAmount(group, kind, value) {
    store.offsets[group][kind] = kind === 3 ? clamp(value, 0, 1) : clamp(value, -1, 1);
  },
  setTrim(group, db) {
    store.trims[group] = clamp(db, -24, 24);
  },
  setCuts(group, low, high) {
    store.cuts[group] = [clamp(low, 0, 1), clamp(high, 0, 1)];
  },
  setRange(group, from, to) {
    store.ranges[group] = [from, to];
  },
  setHandleDrag(group) {
    store.handleDragGroup = group;
  },
  setGroupWidthAlgo(group, n) {
    store.groupAlgos[group] = n;
    const p = store.status?.panels?.[group];
    if (p) p.widthAlgo = n;
  },
  setWidthAlgo(n) {
    store.widthAlgo = n;
    if (store.status) store.status.widthAlgo = n;
  },
  setSideEq(on) {
    store.sideEq = on;
    if (store.status) store.status.sideEq = on;
  },
  setLevelMatch(on) {
    if (store.status) (store.status.comparison ??= {}).levelMatch = on;
  },
  markEdited() {
    const id = store.status?.currentMatchId;
    if (id) store.editedMatches.add(id);
  },
  mergeCurves(items) {
    if (!Array.isArray(items) || !store.status?.panels) return;
    items.forEach((it, g) => {
      const p = store.status.panels[g];
      if (!p || !it || !Array.isArray(it.eq)) return;
      p.corrEqDb = it.eq;
      if (Array.isArray(it.fine)) p.corrFineDb = it.fine;
      if (num(it.peak)) p.eqScalePeakDb = it.peak;
    });
  },
  setOpenGroup(g) {
    store.openGroup = g;
  },
  setPresetFolder(id) {
    store.presetFolder = id;
  },
  setUserDefaults(d) {
    store.userDefaults = d;
  },

  // ---- flow controls ----
  setOpenPanel(name) {
    store.flow.openPanel = name;
  },
  noteLearnRender(running) {
    store.flow.learnWasRunning = running;
  },
  setForcedBefore(on) {
    store.flow.forcedBefore = on;
  },
  noteMatch(loaded) {
    store.flow.hadMatch = loaded;
  },
  setLevelMatchAsked(on) {
    store.flow.levelMatchAsked = on;
  },
  setPreviewPeaks(key, peaks) {
    store.flow.peaksKey = key;
    store.flow.peaks = peaks;
  },
  resetRecordBox() {
    Object.assign(store.flow, { take: [], monitor: [], startedHere: false, takeHere: false, takeFailure: "" });
  },
  startTake() {
    Object.assign(store.flow, { take: [], startedHere: true, takeHere: true, takeFailure: "" });
  },
  takeFailed(text) {
    store.flow.takeFailure = text;
  },
  addTakeReading(seconds, level) {
    store.flow.take.push([seconds, level]);
  },
  takeEnded() {
    store.flow.startedHere = false;
  },
  addMonitorReading(level) {
    store.flow.monitor.push(level);
    if (store.flow.monitor.length > 240) store.flow.monitor.shift();
  },
  clearReadings() {
    store.flow.take = [];
    store.flow.monitor = [];
  },
  setSettings(open, page) {
    store.flow.settingsOpen = open;
    if (page) store.flow.settingsPage = page;
  },
  unmarkEdited(id) {
    store.editedMatches.delete(id);
  },

  // ---- presets panel ----
  setLibrary(entries, doc, currentId) {
    Object.assign(store.library, { entries, doc, currentId });
  },
  setFolders(doc) {
    store.library.doc = doc;
  },
  setCurrentRef(id) {
    store.library.currentId = id;
  },
  setSearch(text, before) {
    store.library.search = text;
    if (before !== undefined) store.library.beforeSearch = before;
  },
  removeFromLibrary(id) {
    store.library.entries = store.library.entries.filter((e) => e.id !== id);
  },
  renameInLibrary(id, name) {
    const e = store.library.entries.find((x) => x.id === id);
    if (e) e.name = name;
  },
  rememberScroll(view, top) {
    store.library.scroll[view] = top;
  },
  setDefaultsCopy(d) {
    store.defaultsCopy = d;
    store.userDefaults = d;
  },
};

export { trimToKnob };
