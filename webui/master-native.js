// Every native function of the master page, named once. Modules call the plug-in only through
// `native`; the plug-in's table registers exactly these names in this order, and its test
// reads them from this file.

import { getNativeFunction } from "./juce/index.js";

export const NATIVE_FUNCTIONS = [
  "debugLog",
  "getHostName",
  "getStatus",
  "getEqCurves",
  "chooseReferenceFile",
  "dropBegin",
  "dropChunk",
  "dropEnd",
  "startCapture",
  "stopCapture",
  "cancelCapture",
  "cancelImport",
  "clearReference",
  "beginTutorial",
  "tutorialVisible",
  "cancelTutorial",
  "unloadMatch",
  "configureSetup",
  "confirmSetup",
  "setComparison",
  "setLevelMatch",
  "startLearn",
  "forgetMatchSettings",
  "setSideEq",
  "relearnGroup",
  "cancelLearn",
  "setAudition",
  "assignReceiver",
  "setStemAmount",
  "setStemFilter",
  "setStemEqRange",
  "setStemTrim",
  "getUserDefaults",
  "setUserDefaults",
  "resetUserDefaults",
  "setAutoEqMode",
  "resetSettings",
  "setStemWidthAlgo",
  "setWidthAlgo",
  "getMeters",
  "setPreviewSelection",
  "setPreviewPlaying",
  "previewSeek",
  "confirmPreview",
  "cancelPreview",
  "getPreviewPeaks",
  "getCaptureMeter",
  "pingRecordMonitor",
  "applyCapture",
  "discardCapture",
  "getLibrary",
  "getPresetFolders",
  "setPresetFolders",
  "saveMatchAs",
  "getCurrentReferenceId",
  "loadReference",
  "deleteReference",
  "renameReference",
  "audioAccess",
  "checkForUpdate",
  "openUpdatePage",
  "copyToClipboard",
  "getUiState",
  "setUiState",
  "resizeWindow",
];

// Each function answers a promise, even when the bridge throws before it sends (the plug-in
// may be closing), so every caller handles failure in one way.
export const native = Object.freeze(Object.fromEntries(NATIVE_FUNCTIONS.map((name) => {
  const send = getNativeFunction(name);
  return [name, (...args) => {
    try {
      return Promise.resolve(send(...args));
    } catch (e) {
      return Promise.reject(e);
    }
  }];
})));
