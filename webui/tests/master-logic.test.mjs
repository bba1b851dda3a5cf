// Page logic of the master page that needs no plug-in: mappings, readouts, amounts, undo, meters.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as F from "../master-format.js";
import { UndoHistory, StepTracker, UNDO_DEPTH } from "../master-undo.js";
import { MeterModel, BarGlide } from "../master-meters.js";
import { PushThrottle } from "../master-throttle.js";

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) <= eps, `${a} != ${b}`);

test("cut knobs: dead zones, end points and round trips", () => {
  assert.equal(F.lowCutHz(0.02), 0);
  near(F.lowCutHz(0.0201), 20, 0.01);
  near(F.lowCutHz(1), 2000, 1e-6);
  assert.equal(F.highCutHz(0.98), 0);
  near(F.highCutHz(0), 500, 1e-6);
  assert.equal(F.lowCutKnob(0), 0);
  assert.equal(F.highCutKnob(0), 1);
  // A cut that is on reads back as the same whole hertz it is sent as, at the ends of its
  // range too.
  for (const hz of [20, 21, 80, 440, 2000]) assert.equal(Math.round(F.lowCutHz(F.lowCutKnob(hz))), hz);
  for (const hz of [500, 3000, 19999, 20000]) assert.equal(Math.round(F.highCutHz(F.highCutKnob(hz))), hz);
  assert.equal(Math.round(F.lowCutHz(F.lowCutKnob(5))), 20);
  near(F.lowCutKnob(5), F.lowCutKnob(20)); // clamped into range
});

test("readouts", () => {
  const cases = [
    [F.freqText, 0, "Off"], [F.freqText, 440.4, "440 Hz"], [F.freqText, 1000, "1 kHz"],
    [F.freqText, 2500, "2.5 kHz"], [F.freqText, 12400, "12 kHz"],
    [F.trimTileText, 0.04, "0 dB"], [F.trimTileText, 1.25, "+1.3 dB"], [F.trimTileText, -3, "\u22123.0 dB"],
    [F.trimHeadingText, 0, "0"], [F.trimHeadingText, -2.5, "\u22122.5"], [F.trimHeadingText, 12.3, "+12"],
    [F.percentText, 0.456, "46%"], [F.offsetText, 0.5, "+50%"], [F.offsetText, -0.85, "\u221285%"], [F.offsetText, 0.001, ""],
    [F.smoothingTitle, 1, "Smoothing: flat"], [F.smoothingTitle, 0, "Smoothing: 0.07 oct"],
    [F.memberText, 1, "1 receiver"], [F.memberText, 3, "3 receivers"],
    [F.escapeHtml, `<a href="x">'&'</a>`, "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;"],
  ];
  for (const [fn, v, want] of cases) assert.equal(fn(v), want, `${fn.name}(${v})`);
  // w(0.5) = 6 * log2(1000) / 28
  near(F.smoothingOctaves(0.5), (6 * Math.log2(1000)) / 28);
  assert.equal(F.knobToTrim(F.trimToKnob(-7.3)), -7.3);
  assert.equal(F.knobToTrim(0.5), 0);
});

test("width change wording", () => {
  assert.equal(F.widthChange(0, 0), null);
  assert.equal(F.widthChange(-80, -10), "much wider");
  assert.equal(F.widthChange(-20, 0), "over 4x as wide");
  assert.match(F.widthChange(-6, -3), /^\d+% wider$/);
  assert.match(F.widthChange(-3, -6), /^\d+% narrower$/);
});

test("match range keeps an octave between its ends", () => {
  assert.deepEqual(F.limitRange(1000, 1500, "from"), [750, 1500]);
  assert.deepEqual(F.limitRange(1000, 1500, "to"), [1000, 2000]);
  assert.deepEqual(F.limitRange(0, 100, "to"), [0, 200]);
  assert.deepEqual(F.limitRange(9000, 0, "from"), [5000, 0]);
});

test("graph handles: edge zones, limits and the octave between range ends", () => {
  // A plot 300 px wide: 100 px per decade from 20 Hz.
  const [L, R] = [0, 300];
  const at = (hz) => F.handleX(hz, L, R);
  near(at(200), 100);
  const cases = [
    // [which, x, current, want]
    [F.rangeFromHandle, "from", 6, [500, 0], [0, 0]], // inside the edge zone: open
    [F.rangeFromHandle, "from", 7, [500, 0], [Math.round(F.handleHz(7, L, R)), 0]],
    [F.rangeFromHandle, "from", at(8000), [0, 0], [5000, 0]], // lower end tops out at 5 kHz
    [F.rangeFromHandle, "from", at(3000), [0, 4000], [2000, 4000]], // an octave below the upper end
    [F.rangeFromHandle, "to", 294, [100, 8000], [100, 0]],
    [F.rangeFromHandle, "to", at(50), [0, 8000], [0, 200]], // upper end bottoms out at 200 Hz
    [F.rangeFromHandle, "to", at(300), [400, 8000], [400, 800]],
    [F.cutsFromHandle, "low", 5, [100, 0], [0, 0]],
    [F.cutsFromHandle, "low", at(5000), [0, 0], [2000, 0]],
    [F.cutsFromHandle, "low", at(1500), [0, 2000], [1000, 2000]], // at most half the high cut
    [F.cutsFromHandle, "high", 296, [0, 9000], [0, 0]],
    [F.cutsFromHandle, "high", at(100), [0, 0], [0, 500]],
    [F.cutsFromHandle, "high", at(1000), [800, 0], [800, 1600]], // at least twice the low cut
  ];
  for (const [fn, which, x, current, want] of cases) assert.deepEqual(fn(which, x, L, R, current), want, `${which} at ${x}`);
});

test("handle pushes: at most one per 60 ms while dragging, one more on release", () => {
  let now = 0;
  const pending = [];
  const timers = { setTimeout: (fn, ms) => pending.push({ fn, at: now + ms }) && pending.length, clearTimeout: (id) => pending[id - 1] && (pending[id - 1].fn = null) };
  const sent = [];
  const t = new PushThrottle(60, () => sent.push(now), { now: () => now, timers });
  const advance = (ms) => {
    now += ms;
    for (const p of pending) if (p.fn && p.at <= now) { const fn = p.fn; p.fn = null; fn(); }
  };
  for (let i = 0; i < 20; i++) { t.poke(); advance(10); } // a move every 10 ms for 200 ms
  assert.deepEqual(sent, [0, 60, 120, 180]);
  t.poke();
  t.flush(); // release: the last value goes out at once, and no timer fires later
  advance(100);
  assert.deepEqual(sent, [0, 60, 120, 180, 200]);
});

test("stage fit centres and snaps the scale", () => {
  assert.deepEqual(F.stageFit(620, 428), { scale: 1, left: 0, top: 0, hairline: 1 });
  assert.equal(F.stageFit(621, 429).scale, 1);
  const f = F.stageFit(1240, 1000);
  assert.equal(f.scale, 2);
  assert.equal(f.top, (1000 - 856) / 2 / 2);
  near(F.stageFit(930, 642).hairline, 2 / 1.5);
});

test("knob drag covers the dial in 150 design px, 600 with Shift", () => {
  assert.equal(F.dragValue(0, 300, 150, false), 1);
  assert.equal(F.dragValue(0, 300, 225, false), 0.5);
  assert.equal(F.dragValue(0, 300, 0, true), 0.5);
  assert.equal(F.dragValue(0.2, 0, 100, false), 0);
});

test("group amounts follow the global knobs through held offsets", () => {
  const offsets = Array.from({ length: 7 }, () => [0, 0, 0, 0, 0, 0]);
  const globals = [0.3, 1, 1, null, 1, 1];
  offsets[5][0] = 0.5;
  near(F.follow(globals, offsets, 5, 0), 0.8);
  globals[0] = 1;
  assert.equal(F.follow(globals, offsets, 5, 0), 1);
  globals[0] = 0.3;
  near(F.follow(globals, offsets, 5, 0), 0.8); // the offset was held past the dial's end
  // Vocals width reset with a -0.85 user default and the global at 100 %.
  near(F.resetValue([0, 0, 1, 0, 0, 0], { groups: { 5: { amounts: [0, 0, -0.85, 0, 0, 0] } } }, 5, 2), 0.15);
  // Dynamics has no global knob: value itself, reset 0.
  offsets[1][3] = 0.4;
  assert.equal(F.follow(globals, offsets, 1, 3), 0.4);
  assert.equal(F.offsetFor(globals, 3, 0.7), 0.7);
  assert.equal(F.resetValue(globals, null, 1, 3), 0);
  // effective = amount x kind
  offsets[2][5] = -0.5;
  near(F.effective(globals, offsets, 2, 2), 0.5);
  assert.equal(F.isAdjusted(offsets, [0, 0, 0, 0, 0, 0, 0], null, 0), false);
  assert.equal(F.isAdjusted(offsets, [0, 0, 0, 0, 0, 0, 0], null, 5), true);
  assert.equal(F.isAdjusted(offsets.map(() => [0, 0, 0, 0, 0, 0]), [0, 0.05, 0, 0, 0, 0, 0], null, 1), true);
});

test("undo history skips unchanged snapshots and caps its depth", () => {
  const h = new UndoHistory();
  h.push({ a: 1 });
  h.push({ a: 2 });
  h.push({ a: 2 }); // a press that changed nothing
  assert.deepEqual(h.step({ a: 2 }, true), { a: 1 });
  assert.deepEqual(h.redo, [{ a: 2 }]);
  assert.deepEqual(h.step({ a: 1 }, false), { a: 2 });
  assert.equal(h.step({ a: 2 }, false), null);
  h.push({ a: 3 });
  assert.equal(h.canRedo, false);
  for (let i = 0; i < UNDO_DEPTH + 20; i++) h.push({ i });
  assert.equal(h.undo.length, UNDO_DEPTH);
  assert.deepEqual(h.undo[0], { i: 20 });
});

test("steps: one per drag, pauses while held stay in one step", () => {
  let now = 0;
  const timers = [];
  const fake = {
    setTimeout: (fn, ms) => { const t = { fn, at: now + ms }; timers.push(t); return t; },
    clearTimeout: (t) => { const i = timers.indexOf(t); if (i >= 0) timers.splice(i, 1); },
  };
  const advance = (ms) => {
    now += ms;
    for (let t; (t = timers.find((x) => x.at <= now)); ) { timers.splice(timers.indexOf(t), 1); t.fn(); }
  };
  let value = 0;
  const h = new UndoHistory();
  const s = new StepTracker(h, () => ({ value }), { timers: fake });
  s.press(); value = 1; s.change(); advance(1000); value = 2; s.change(); s.release();
  assert.equal(h.undo.length, 1);
  s.press(); value = 3; s.change(); s.release();
  assert.deepEqual(h.undo, [{ value: 0 }, { value: 2 }]);
  // wheel ticks without a press: one step until 400 ms of quiet
  s.note(); value = 4; s.change(); advance(100); value = 5; s.change(); advance(500);
  s.note(); value = 6; s.change();
  assert.deepEqual(h.undo.map((x) => x.value), [0, 2, 3, 5]);
});

test("meters: shared ceiling, slots forgotten, glide and peak hold", () => {
  const m = new MeterModel();
  const panels = new Map([[0, { memberSlots: [1] }], [5, { memberSlots: [2, 3] }]]);
  let t = m.apply([{ slotIndex: 1, meterDb: -6 }, { slotIndex: 2, meterDb: -20 }, { slotIndex: 3 }], panels, 0);
  near(t.get(0), 0.85, 1e-9); // the loudest tile reaches 0.85
  near(t.get(5), (16 / 30) * 0.85, 1e-9);
  t = m.apply([{ slotIndex: 2, meterDb: -20 }], panels, 16);
  assert.equal(t.get(0), 0); // slot 1 gone
  assert.ok(m.ceilingDb < -6 && m.ceilingDb > -6.1); // falls 3 dB/s
  assert.ok(!m.slots.has(1));
  const g = new BarGlide();
  g.step(1, 0, 16);
  assert.ok(g.shown > 0.7 && g.shown < 1);
  for (let i = 1; i < 10; i++) g.step(1, i * 16, 16);
  assert.equal(g.shown, 1);
  g.step(0, 200, 16);
  assert.equal(g.peak, 1); // held
  g.step(0, 1300, 100);
  assert.ok(g.peak < 1);
});
