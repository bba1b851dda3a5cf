// A stand-in master plug-in for page tests: injected before the page's modules as the bridge
// backend, it keeps a small state machine (learn, preview, capture, library, defaults, tour,
// audio access), answers the page's functions from it and records every call.
// `fakeMaster` runs inside the page, so it uses nothing from outside its own body.

export function fakeMaster(options = {}) {
  const panel = (names, slots) => ({
    memberCount: names.length, hasReceiver: names.length > 0, memberNames: names, memberSlots: slots, learnedValid: false,
    amounts: [0, 0, 0, 0, 0, 0], trimDb: 0, hpHz: 0, lpHz: 0, eqFromHz: 0, eqToHz: 0,
    corrEqDb: Array.from({ length: 16 }, () => 0), corrGainDb: 0, corrDynamicsDb: 0, corrSpreadDb: 0,
    corrSideDb: [0, 0, 0], corrSynthDb: [-100, -100, -100], autoSideDb: [0, 0, 0], autoSynthDb: [-100, -100, -100],
    learnedWidth: [-20, -8, -6], busLtas: Array.from({ length: 28 }, (_, i) => -30 - i), eqScalePeakDb: 6, widthAlgo: -1,
  });
  const builtIn = () => ({
    version: 2,
    global: { match: 1, eq: 1, balance: 1, width: 1, smoothing: 0.5, widthAlgo: 3, eqAuto: true, eqAutoMode: 0 },
    groups: Array.from({ length: 7 }, (_, g) => ({ amounts: [0, 0, g === 5 ? -0.85 : 0, 0, 0, 0], hpHz: 0, lpHz: 0, trimDb: 0, widthAlgo: -1 })),
  });
  const status = {
    settingsVersion: 1, widthAlgo: 3, sideEq: true, profileValid: false, phase: 0, progress: 0, error: "", jobName: "",
    sourceName: "", separatorInstalled: true, tunedGroups: 0, tunedMatches: [], currentMatchId: "",
    knobDefaults: {}, capturePending: false, capturePendingName: "",
    helper: { alive: true, status: 1, recordState: 0, recordSeconds: 0, meterDb: -100 },
    preview: { state: 0, name: "", durationSec: 0, selStartSec: 0, selLenSec: 30, posSec: 0, playing: false },
    learn: { state: 0, message: "", notice: "", stageIndex: 0, stageCount: 0, stageProgress: 0, learned: false, stale: false, activeStem: -1, waitingStem: -1 },
    comparison: { before: false, levelMatch: true },
    audition: { stem: -1, mode: 0, mixAvailable: false },
    mixProfile: { valid: false },
    stems: Array.from({ length: 7 }, () => ({ valid: false })),
    panels: Array.from({ length: 7 }, () => panel([], [])),
  };
  status.panels[0] = panel(["Kick in"], [1]);
  status.panels[3] = panel(["Bass DI"], [2]);
  const library = [
    { id: "1700000000002", name: "Night Drive", date: "3 Dec 2026", factory: false, genre: "" },
    { id: "1700000000001", name: "Summer Song", date: "1 Dec 2026", factory: false, genre: "" },
    { id: "factory-pop-1", name: "Bright Pop", factory: true, genre: "pop" },
    { id: "factory-pt-rock-1", name: "Arena Rock", factory: true, genre: "rock" },
  ];
  const state = {
    folders: "", current: "", defaults: builtIn(), uiState: options.uiState ?? "", polls: 0, late: 0,
    // Named functions whose answers are held back, as a busy plug-in would hold them, until
    // the test releases them: a test sets the order of answers, not a time.
    holds: {}, tour: options.tour ?? "main", tourSeen: false,
    meter: { db: -30, seconds: 0, state: 0 }, access: { supported: true, available: true, alive: true, status: 1, meterDb: -20 },
  };
  const calls = [];
  const listeners = new Map();
  const sliders = new Map(["amountGlobal", "amountBalance", "amountEq", "eqSmoothing", "amountWidth"].map((n) => [n, { value: n === "eqSmoothing" ? 0.5 : 1 }]));
  const held = [];
  /** Lets every held answer of `name` go, and answers of it from now on go at once. */
  const release = (name) => {
    state.holds[name] = false;
    const going = held.filter((h) => h.name === name);
    held.splice(0, held.length, ...held.filter((h) => h.name !== name));
    going.forEach((h) => h.go());
  };
  window.__fake = { status, calls, state, library, builtIn, release };
  const load = (id) => {
    const e = library.find((x) => x.id === id);
    if (!e) return false;
    state.current = id;
    Object.assign(status, { profileValid: true, sourceName: e.name, currentMatchId: id });
    status.audition.mixAvailable = true;
    return true;
  };
  const answer = (name, args) => {
    switch (name) {
      case "getStatus": return JSON.parse(JSON.stringify(status));
      case "getMeters": return [];
      case "getEqCurves": return [];
      case "getUiState": return state.uiState;
      case "checkForUpdate": return { available: false };
      case "getLibrary": return JSON.parse(JSON.stringify(library));
      case "getPresetFolders": return state.folders;
      case "setPresetFolders": state.folders = args[0]; return true;
      case "getCurrentReferenceId": return state.current;
      case "loadReference": return load(args[0]);
      case "unloadMatch": state.current = ""; Object.assign(status, { profileValid: false, sourceName: "", currentMatchId: "" }); return true;
      case "deleteReference": { const i = library.findIndex((x) => x.id === args[0]); if (i >= 0) library.splice(i, 1); return true; }
      case "renameReference": { const e = library.find((x) => x.id === args[0]); if (e) e.name = args[1]; return true; }
      case "saveMatchAs": { const id = String(1700000000100 + calls.length); library.unshift({ id, name: args[0], date: "16 Dec 2026", factory: false, genre: "" }); load(id); return id; }
      case "startLearn": Object.assign(status.learn, { state: 1, message: "" }); return true;
      case "cancelLearn": Object.assign(status.learn, { state: 0 }); return true;
      case "setComparison": status.comparison.before = !!args[0]; return true;
      case "setLevelMatch": status.comparison.levelMatch = !!args[0]; return true;
      case "setAudition": Object.assign(status.audition, { stem: args[0], mode: args[1] }); return true;
      case "chooseReferenceFile": Object.assign(status.preview, { state: 1, name: "song.wav", durationSec: 0 }); return true;
      case "getPreviewPeaks": return status.preview.state === 2 ? Array.from({ length: 200 }, (_, i) => 0.2 + 0.3 * Math.abs(Math.sin(i / 9))) : [];
      case "setPreviewSelection": status.preview.selStartSec = args[0]; return true;
      case "setPreviewPlaying": status.preview.playing = !!args[0]; return true;
      case "previewSeek": status.preview.posSec = args[0]; return true;
      case "confirmPreview": Object.assign(status, { phase: 1, progress: 0.1, jobName: "song" }); status.preview = { state: 0, name: "", durationSec: 0, selStartSec: 0, selLenSec: 30, posSec: 0, playing: false }; return true;
      case "cancelPreview": status.preview.state = 0; return true;
      case "startCapture": state.meter = { db: -12, seconds: 0, state: 1 }; status.helper.recordState = 1; return true;
      case "stopCapture": state.meter = { db: -40, seconds: 0, state: 0 }; status.helper.recordState = 2; Object.assign(status, { capturePending: true, capturePendingName: "Computer audio" }); return true;
      case "cancelCapture": state.meter.state = 0; status.helper.recordState = 0; status.capturePending = false; return true;
      case "discardCapture": status.capturePending = false; return true;
      case "applyCapture": Object.assign(status, { capturePending: false, phase: 1, progress: 0.05, jobName: status.capturePendingName }); return true;
      case "getCaptureMeter": if (state.meter.state === 1) state.meter.seconds += 0.033; return { ...state.meter };
      case "pingRecordMonitor": return true;
      case "getUserDefaults": return JSON.parse(JSON.stringify(state.defaults));
      case "setUserDefaults": state.defaults = JSON.parse(JSON.stringify(args[0])); return true;
      case "resetUserDefaults": state.defaults = builtIn(); return builtIn();
      case "forgetMatchSettings": status.tunedMatches = status.tunedMatches.filter((x) => x !== args[0]); return true;
      case "beginTutorial": return state.tour === "main" && (state.tourSeen && !args[0]) ? "none" : state.tour;
      case "tutorialVisible": state.tourSeen = true; return true;
      case "cancelTutorial": return undefined;
      case "copyToClipboard": return true;
      case "audioAccess": return { ...state.access };
      default: return true;
    }
  };
  window.__JUCE__ = {
    initialisationData: {},
    backend: {
      ready: Promise.resolve(),
      addEventListener(type, fn) { (listeners.get(type) ?? listeners.set(type, []).get(type)).push(fn); },
      sliderState: (name) => sliders.get(name),
      sendSliderEvent(name, kind, value) { if (kind === "value") sliders.get(name).value = value; },
      async call(name, args) {
        if (!["getStatus", "getMeters", "getEqCurves", "getCaptureMeter", "pingRecordMonitor"].includes(name)) calls.push({ name, args });
        if (name === "getStatus") state.polls++;
        // Answered from the state when the call arrives; a hold only keeps the answer back.
        const result = answer(name, args);
        if (state.holds[name]) {
          await new Promise((go) => held.push({ name, go }));
          state.late++;
        }
        return result;
      },
    },
  };
}
