// The master page's script module: starts the frame and builds each view on it.
import { getNativeFunction, getSliderState } from "./juce/index.js";
import { normaliseSvgStrokes } from "./svg-strokes.js";
import { startShell, addRenderer, addStatusFollower, renderNotice } from "./master-shell.js";
import { buildSettings } from "./master-global-knobs.js";
import { renderGroups, wireGroups } from "./master-groups.js";
import { buildGroupView, openGroupDetail, renderGroupDetail } from "./master-group-view.js";
import { buildLearn, renderLearn, renderCompare, followComparison } from "./master-learn.js";
import { buildHeaderPanels, renderHeader, followHeaderStatus } from "./master-header-panels.js";
import { buildPresets, renderEditedMarks } from "./master-presets.js";
import { buildSettingsSheet, openSettings } from "./master-settings.js";
import { noticeText } from "./master-flow-logic.js";
import { renderAudioAccess } from "./audio-access.js";
import { buildTour } from "./tutorial.js";

export { getNativeFunction, getSliderState };

normaliseSvgStrokes(document);
const stage = document.getElementById("stage");
new MutationObserver(() => normaliseSvgStrokes(stage)).observe(stage, { childList: true, subtree: true });

startShell({
  build() {
    stage.classList.add("tq-knobs-body");
    buildSettings();
    buildGroupView();
    wireGroups(openGroupDetail);
    addRenderer("renderGroups", renderGroups);
    addRenderer("renderGroupDetail", renderGroupDetail);
    buildLearn();
    buildPresets();
    buildHeaderPanels();
    buildSettingsSheet();
    addRenderer("renderLearn", renderLearn);
    addRenderer("renderNotice", (s) => renderNotice(noticeText(s)));
    addRenderer("renderCompare", renderCompare);
    addRenderer("renderHeader", renderHeader);
    addRenderer("renderEditedMarks", renderEditedMarks);
    addRenderer("renderAudioAccess", renderAudioAccess);
    addStatusFollower("followComparison", followComparison);
    addStatusFollower("followHeaderStatus", followHeaderStatus);
  },
  restore: { showPendingGroup: renderGroupDetail, openSettings },
  after: buildTour,
});
