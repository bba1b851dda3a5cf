// The master page's script module: starts the frame and builds each view on it.
import { getNativeFunction, getSliderState } from "./juce/index.js";
import { normaliseSvgStrokes } from "./svg-strokes.js";
import { startShell, addRenderer, renderNotice, forgetDismissedNotices } from "./master-shell.js";
import { buildSettings } from "./master-global-knobs.js";
import { renderGroups, wireGroups } from "./master-groups.js";
import { buildGroupView, openGroupDetail, renderGroupDetail } from "./master-group-view.js";

export { getNativeFunction, getSliderState };

normaliseSvgStrokes(document);
const stage = document.getElementById("stage");
new MutationObserver(() => normaliseSvgStrokes(stage)).observe(stage, { childList: true, subtree: true });

let lastLearnState = 0;
startShell({
  build() {
    stage.classList.add("tq-knobs-body");
    buildSettings();
    buildGroupView();
    wireGroups(openGroupDetail);
    addRenderer("renderGroups", renderGroups);
    addRenderer("renderGroupDetail", renderGroupDetail);
    addRenderer("renderNotice", (status) => {
      const state = status.learn?.state ?? 0;
      if (state !== lastLearnState && state === 1) forgetDismissedNotices();
      lastLearnState = state;
      renderNotice(status.learn?.notice || "");
    });
  },
});
