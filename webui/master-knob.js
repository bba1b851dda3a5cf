// The one knob widget of the master page: a 270-degree ring drawn in SVG, answering drag
// (150 design px per dial, 600 with Shift), wheel and double-click.

import { dragValue, percentText, offsetText, clamp } from "./master-format.js";
import { pointerDesignY, setAttr, setText } from "./master-shell.js";

const SVG = "http://www.w3.org/2000/svg";
const START = 135; // degrees, clockwise from 3 o'clock
const SWEEP = 270;

function polar(cx, cy, r, deg) {
  const a = (deg * Math.PI) / 180;
  return [cx + r * Math.cos(a), cy + r * Math.sin(a)];
}
export function arcPath(cx, cy, r, from, to) {
  if (to - from < 0.0001) return "";
  const a0 = START + SWEEP * from, a1 = START + SWEEP * to;
  const [x0, y0] = polar(cx, cy, r, a0);
  const [x1, y1] = polar(cx, cy, r, a1);
  return `M${x0.toFixed(2)} ${y0.toFixed(2)}A${r} ${r} 0 ${a1 - a0 > 180 ? 1 : 0} 1 ${x1.toFixed(2)} ${y1.toFixed(2)}`;
}

// options: size, ring, label, title, readout(v) -> text, bipolar, glow, hoverReadout, isolate,
//   onInput(v), onDragStart(), onDragEnd(), resetValue() -> v, locked() -> bool, className
export function makeKnob(opts) {
  const size = opts.size;
  const ring = opts.ring ?? Math.max(1, size * 0.03);
  const el = document.createElement("div");
  el.className = "tq-knob" + (opts.className ? " " + opts.className : "") + (opts.bipolar ? " tq-knob-bipolar" : "");
  el.style.setProperty("--knob-size", size + "px");
  if (opts.title) el.title = opts.title;
  const c = size / 2, r = c - ring / 2 - (opts.glow ? 1 : 0.5);
  el.innerHTML = `<svg class="tq-knob-svg" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}">
    <circle class="tq-knob-body" cx="${c}" cy="${c}" r="${Math.max(1, r - ring * 1.5)}"/>
    <path class="tq-knob-track" stroke-width="${ring}" d="${arcPath(c, c, r, 0, 1)}"/>
    ${opts.glow ? `<path class="tq-knob-glow" stroke-width="${ring * 2}" filter="url(#tq-knob-blur)"/>` : ""}
    <path class="tq-knob-offset" stroke-width="${ring}"/>
    <path class="tq-knob-lit" stroke-width="${ring}"/>
    <line class="tq-knob-tick" stroke-width="${Math.max(1, ring)}"/>
    ${opts.bipolar ? `<line class="tq-knob-notch" x1="${c}" y1="${c - r - ring}" x2="${c}" y2="${c - r + ring}"/>` : ""}
  </svg><div class="tq-knob-readout"></div><div class="tq-knob-label"></div><div class="tq-knob-offset-text"></div>`;
  const svg = el.firstElementChild;
  const lit = svg.querySelector(".tq-knob-lit");
  const glow = svg.querySelector(".tq-knob-glow");
  const offArc = svg.querySelector(".tq-knob-offset");
  const tick = svg.querySelector(".tq-knob-tick");
  const readoutEl = el.querySelector(".tq-knob-readout");
  const labelEl = el.querySelector(".tq-knob-label");
  const offsetEl = el.querySelector(".tq-knob-offset-text");
  let value = 0, globalValue = null, offset = 0, hovering = false, dragging = null;

  const label = () => (typeof opts.label === "function" ? opts.label() : opts.label ?? "");
  function draw() {
    const v = clamp(value, 0, 1);
    let d;
    if (opts.bipolar) d = v >= 0.5 ? arcPath(c, c, r, 0.5, v) : arcPath(c, c, r, v, 0.5);
    else if (globalValue !== null && Math.abs(offset) > 0.005) d = arcPath(c, c, r, 0, Math.min(v, globalValue));
    else d = v > 0.002 ? arcPath(c, c, r, 0, v) : "";
    setAttr(lit, "d", d);
    if (glow) setAttr(glow, "d", d);
    const showOffset = globalValue !== null && Math.abs(offset) > 0.005;
    setAttr(offArc, "d", showOffset ? arcPath(c, c, r, Math.min(v, globalValue), Math.max(v, globalValue)) : "");
    el.classList.toggle("tq-knob-negative", showOffset && v < globalValue);
    el.classList.toggle("tq-knob-held", showOffset && (globalValue + offset > 1 || globalValue + offset < 0));
    if (showOffset) {
      const a = ((START + SWEEP * globalValue) * Math.PI) / 180;
      setAttr(tick, "x1", (c + (r - ring * 2) * Math.cos(a)).toFixed(2));
      setAttr(tick, "y1", (c + (r - ring * 2) * Math.sin(a)).toFixed(2));
      setAttr(tick, "x2", (c + (r + ring) * Math.cos(a)).toFixed(2));
      setAttr(tick, "y2", (c + (r + ring) * Math.sin(a)).toFixed(2));
    }
    setAttr(tick, "visibility", showOffset ? "visible" : "hidden");
    const text = opts.readout ? opts.readout(v) : percentText(v);
    setText(readoutEl, text);
    const swap = opts.hoverReadout && (hovering || dragging);
    setText(labelEl, swap ? text : label());
    el.classList.toggle("tq-knob-active", !!swap);
    setText(offsetEl, globalValue !== null ? offsetText(offset) : "");
  }

  const locked = () => (opts.locked ? opts.locked() : false);
  el.addEventListener("pointerdown", (e) => {
    if (opts.isolate) e.stopPropagation();
    if (e.button !== 0) return;
    if (locked()) {
      e.preventDefault();
      opts.onLockedPress?.(el);
      return;
    }
    el.setPointerCapture(e.pointerId);
    dragging = { y: pointerDesignY(e.clientY), v: value };
    opts.onDragStart?.();
    draw();
  });
  el.addEventListener("pointermove", (e) => {
    if (!dragging) return;
    const v = dragValue(dragging.v, dragging.y, pointerDesignY(e.clientY), e.shiftKey);
    if (v !== value) {
      value = v;
      opts.onInput(v);
      draw();
    }
  });
  const end = (e) => {
    if (opts.isolate && e) e.stopPropagation();
    if (!dragging) return;
    dragging = null;
    opts.onDragEnd?.();
    draw();
  };
  el.addEventListener("pointerup", end);
  el.addEventListener("pointercancel", end);
  el.addEventListener("click", (e) => opts.isolate && e.stopPropagation());
  el.addEventListener("dblclick", (e) => {
    if (opts.isolate) e.stopPropagation();
    if (locked()) return;
    opts.onDragStart?.();
    value = opts.resetValue();
    opts.onInput(value);
    opts.onDragEnd?.();
    draw();
  });
  el.addEventListener("wheel", (e) => {
    if (opts.isolate) e.stopPropagation();
    if (locked()) return;
    e.preventDefault();
    const step = (e.shiftKey ? 0.0025 : 0.01) * Math.sign(-e.deltaY || e.deltaX);
    const v = clamp(value + step, 0, 1);
    if (v === value) return;
    value = v;
    opts.onDragStart?.();
    opts.onInput(v);
    opts.onDragEnd?.();
    draw();
  }, { passive: false });
  el.addEventListener("pointerenter", () => { hovering = true; draw(); });
  el.addEventListener("pointerleave", () => { hovering = false; draw(); });

  return {
    el,
    get dragging() { return !!dragging; },
    // value 0..1; follow: {global, offset} for a knob that follows a global knob
    set(v, follow = null) {
      if (dragging) return;
      value = v;
      globalValue = follow ? clamp(follow.global, 0, 1) : null;
      offset = follow ? follow.offset : 0;
      draw();
    },
    setLocked(on) { el.classList.toggle("tq-knob-locked", on); },
    redraw: draw,
  };
}
