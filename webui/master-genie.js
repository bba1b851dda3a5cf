// The genie: a menu or list grows out of the button that opened it, from a thin sliver through
// a stretched pose to full size, and folds back into it. A reversal mid-flight turns the running
// animation round at its current pose instead of jumping.

import { designRect } from "./master-shell.js";

const POSES = [
  { transform: "scale(0.07, 0.025) skewX(8deg)", opacity: 0, offset: 0 },
  { transform: "scale(0.16, 0.68) skewX(6deg)", opacity: 0.85, offset: 0.26 },
  { transform: "scale(0.78, 1.04) skewX(2deg)", opacity: 1, offset: 0.64 },
  { transform: "scale(1.02, 1.015) skewX(0deg)", opacity: 1, offset: 0.85 },
  { transform: "scale(1, 1) skewX(0deg)", opacity: 1, offset: 1 },
];
const IN_MS = 450;
const OUT_MS = 330;
const EASING = "cubic-bezier(.22,.7,.25,1)";

const running = new WeakMap(); // element -> its genie Animation

export const reducedMotion = () => matchMedia("(prefers-reduced-motion: reduce)").matches;

// Opens (open true) or closes el, which shows while it has the class tq-open. origin: the
// element whose centre the genie grows from (the opening button).
export function genie(el, open, origin) {
  if (!el) return;
  const anim = running.get(el);
  if (open) el.classList.add("tq-open");
  if (reducedMotion() || !el.animate) {
    anim?.cancel();
    running.delete(el);
    if (!open) el.classList.remove("tq-open");
    return;
  }
  if (anim && anim.playState === "running") {
    // Turn round from the current pose; the way out runs at its own, faster pace.
    anim.playbackRate = open ? 1 : -IN_MS / OUT_MS;
    return;
  }
  if (!open && !el.classList.contains("tq-open")) return;
  if (origin) {
    const o = designRect(origin), r = designRect(el);
    el.style.transformOrigin = `${(o.left + o.width / 2 - r.left).toFixed(1)}px ${(o.top + o.height / 2 - r.top).toFixed(1)}px`;
  }
  const a = el.animate(POSES, { duration: IN_MS, easing: EASING, fill: "both" });
  if (!open) {
    a.currentTime = IN_MS;
    a.playbackRate = -IN_MS / OUT_MS;
  }
  running.set(el, a);
  a.onfinish = () => {
    if (running.get(el) !== a) return;
    running.delete(el);
    if (a.playbackRate < 0) el.classList.remove("tq-open");
    a.cancel();
  };
}
