// Tile level meters: receiver readings to per-tile bar targets, and the per-frame glide. Pure
// state machines, so the timing can be tested without a page.

import { clamp } from "./master-format.js";

const FLOOR_DB = -48;
const SPAN_DB = 30;
const CEILING_MIN_DB = -30;
const CEILING_FALL_DB_PER_S = 3;

export class MeterModel {
  constructor() {
    this.slots = new Map(); // slotIndex -> { value, at }
    this.ceilingDb = CEILING_MIN_DB;
    this.lastAt = null;
  }

  // readings: [{slotIndex, meterDb}], now in ms. Returns Map group -> bar target 0..1.
  apply(readings, panels, now) {
    const seen = new Set();
    for (const r of readings || []) {
      const db = typeof r.meterDb === "number" ? r.meterDb : -100;
      const target = clamp((db - FLOOR_DB) / -FLOOR_DB, 0, 1);
      const s = this.slots.get(r.slotIndex);
      seen.add(r.slotIndex);
      if (!s || target >= s.value) {
        this.slots.set(r.slotIndex, { value: target, at: now });
      } else {
        const dt = Math.max(1, now - s.at);
        s.value = target + (s.value - target) * Math.exp(-dt / 1);
        s.at = now;
      }
    }
    for (const k of [...this.slots.keys()]) if (!seen.has(k)) this.slots.delete(k);

    const levels = new Map();
    let loudest = -Infinity;
    for (const [g, p] of panels) {
      let v = 0;
      for (const slot of p.memberSlots || []) v = Math.max(v, this.slots.get(slot)?.value ?? 0);
      const db = v > 0 ? FLOOR_DB + v * -FLOOR_DB : -100;
      levels.set(g, db);
      loudest = Math.max(loudest, db);
    }
    const dt = this.lastAt === null ? 0 : Math.max(0, now - this.lastAt) / 1000;
    this.lastAt = now;
    this.ceilingDb = Math.max(CEILING_MIN_DB, loudest, this.ceilingDb - CEILING_FALL_DB_PER_S * dt);

    const targets = new Map();
    for (const [g, db] of levels) {
      let t = clamp(((db - (this.ceilingDb - SPAN_DB)) / SPAN_DB) * 0.85, 0, 1);
      if (t < 0.005) t = 0;
      targets.set(g, t);
    }
    return targets;
  }
}

// One tile's shown bar and peak tick. step() returns whether anything still moves.
export class BarGlide {
  constructor() {
    this.shown = 0;
    this.peak = 0;
    this.peakAt = 0;
  }

  step(target, now, dtRaw) {
    const dt = clamp(dtRaw, 1, 100);
    const tau = target > this.shown ? 12 : 40;
    let v = target + (this.shown - target) * Math.exp(-dt / tau);
    if (Math.abs(v - target) <= 0.002) v = target;
    this.shown = v < 0.003 ? 0 : v;
    if (this.shown >= this.peak) {
      this.peak = this.shown;
      this.peakAt = now;
    } else if (now - this.peakAt > 1000) {
      this.peak = Math.max(this.shown, this.peak - dt / 600);
    }
    return this.shown !== target || this.peak > this.shown;
  }
}
