// Curve math and wording of the group view: the drawn EQ correction, its scale, the regions it
// is described by, and the Catmull-Rom path. Pure functions.

import { BAND_HZ, BAND_Q, FINE_HZ, LTAS_HZ } from "./page-layout.js";

export { BAND_HZ, FINE_HZ };
/** The centres of a spectrum's bands: the fine spectrum's or the long-term spectrum's. */
export const bandCentres = (n) => (n === FINE_HZ.length ? FINE_HZ : LTAS_HZ);
export const freqT = (f) => Math.log(f / 20) / Math.log(1000);
export const GRID = [[50, "50"], [100, "100"], [200, "200"], [500, "500"], [1000, "1k"], [2000, "2k"], [5000, "5k"], [10000, "10k"]];
export const SCALES = [[9, 4], [12, 6], [18, 6], [24, 12], [30, 15]];

export function peaking(f, centre, gain) {
  const A = Math.pow(10, gain / 40), w = f / centre, re = 1 - w * w;
  return 20 * Math.log10(Math.sqrt(re * re + Math.pow((w * A) / BAND_Q, 2)) / Math.sqrt(re * re + Math.pow(w / (A * BAND_Q), 2)));
}
export const lowCutDb = (f, fc) => { const w = f / fc; return 10 * Math.log10(w ** 4 / (1 + w ** 4)); };
export const highCutDb = (f, fc) => { const w = f / fc; return 10 * Math.log10(1 / (1 + w ** 4)); };

// The correction at the fine points: bands and fine curve scaled by k, plus the cuts.
export function correctionCurve(panel, k, cuts) {
  const eq = Array.isArray(panel?.corrEqDb) ? panel.corrEqDb : [];
  const fine = Array.isArray(panel?.corrFineDb) && panel.corrFineDb.length === FINE_HZ.length ? panel.corrFineDb : null;
  return FINE_HZ.map((f, i) => {
    let v = 0;
    eq.forEach((g, b) => {
      const gain = g * k;
      if (Math.abs(gain) > 0.001 && b < BAND_HZ.length) v += peaking(f, BAND_HZ[b], gain);
    });
    if (fine) v += fine[i] * k;
    if (cuts) {
      if (cuts.low) v += lowCutDb(f, cuts.low);
      if (cuts.high) v += highCutDb(f, cuts.high);
    }
    return v;
  });
}

export function pickScale(peakDb) {
  if (!(peakDb > 0)) return SCALES[SCALES.length - 1];
  return SCALES.find(([r]) => r >= 1.1 * peakDb) || SCALES[SCALES.length - 1];
}
export function curvePeak(curve) {
  let m = 0;
  FINE_HZ.forEach((f, i) => { if (f >= 25 && f <= 18000) m = Math.max(m, Math.abs(curve[i])); });
  return m;
}

export const REGIONS = [
  { lo: 0, hi: 120, more: "More low end", less: "Less low end", boost: "adding low end", cut: "trimming the lows" },
  { lo: 120, hi: 500, more: "Fuller low mids", less: "Less mud", boost: "filling out the low mids", cut: "trimming the low mids" },
  { lo: 500, hi: 2000, more: "More mids", less: "Less mids", boost: "bringing the mids forward", cut: "pulling the mids back" },
  { lo: 2000, hi: 6000, more: "More presence", less: "Softer upper mids", boost: "adding presence", cut: "softening the upper mids" },
  { lo: 6000, hi: Infinity, more: "More air", less: "Tamer highs", boost: "adding air", cut: "taming the highs" },
];
// Regions whose mean band gain of the scaled correction is at least 0.6 dB in size, largest first.
export function eqRegions(gains) {
  const out = [];
  for (const r of REGIONS) {
    const v = [];
    BAND_HZ.forEach((f, b) => { if (f >= r.lo && f < r.hi && typeof gains[b] === "number") v.push(gains[b]); });
    if (!v.length) continue;
    const mean = v.reduce((a, b) => a + b, 0) / v.length;
    if (Math.abs(mean) >= 0.6) out.push({ r, mean });
  }
  return out.sort((a, b) => Math.abs(b.mean) - Math.abs(a.mean));
}

// Catmull-Rom through the points as cubic Bezier segments; null values break the line.
export function splinePath(points) {
  let d = "";
  let run = [];
  const flush = () => {
    if (run.length > 1) {
      d += `M${run[0][0].toFixed(1)} ${run[0][1].toFixed(1)}`;
      for (let i = 0; i < run.length - 1; i++) {
        const p0 = run[i - 1] || run[i], p1 = run[i], p2 = run[i + 1], p3 = run[i + 2] || p2;
        const c1 = [p1[0] + (p2[0] - p0[0]) / 6, p1[1] + (p2[1] - p0[1]) / 6];
        const c2 = [p2[0] - (p3[0] - p1[0]) / 6, p2[1] - (p3[1] - p1[1]) / 6];
        d += `C${c1[0].toFixed(1)} ${c1[1].toFixed(1)} ${c2[0].toFixed(1)} ${c2[1].toFixed(1)} ${p2[0].toFixed(1)} ${p2[1].toFixed(1)}`;
      }
    }
    run = [];
  };
  for (const p of points) {
    if (p === null) flush();
    else run.push(p);
  }
  flush();
  return d;
}

// A spectrum normalised to its mean over the bands above -70 dB; null where it has a gap.
export function normaliseSpectrum(values) {
  if (!Array.isArray(values)) return null;
  const live = values.filter((v) => typeof v === "number" && v > -70);
  if (live.length < 4) return null;
  const mean = live.reduce((a, b) => a + b, 0) / live.length;
  return values.map((v) => (typeof v === "number" && v > -70 ? v - mean : null));
}

const joinPhrases = (parts) =>
  parts.length <= 1 ? parts.join("") : parts.slice(0, -1).join(", ") + " and " + parts[parts.length - 1];
const capital = (s) => s.charAt(0).toUpperCase() + s.slice(1);

// x: {name, before, gain, eqGains, sideMid, widthDelta, spread, peak, amount}
export function longSummary(x) {
  if (x.before) return "Before is selected, so every correction is bypassed. Select After to hear the match.";
  const p = [];
  if (x.gain <= -0.2) p.push("turning " + x.name + " down " + Math.abs(x.gain).toFixed(1) + " dB");
  if (x.gain >= 0.2) p.push("lifting " + x.name + " " + x.gain.toFixed(1) + " dB");
  for (const { r, mean } of eqRegions(x.eqGains).slice(0, 2)) p.push(mean > 0 ? r.boost : r.cut);
  if (x.sideMid >= 0.3) p.push("widening it");
  if (x.sideMid <= -0.3) p.push("narrowing it");
  if (x.spread >= 0.5) p.push("evening out its level by " + x.spread.toFixed(1) + " dB");
  if (x.peak > 0.2) p.push("taming peaks by " + x.peak.toFixed(1) + " dB");
  if (!p.length)
    return x.amount < 0.01 ? "The amount is at zero, so " + x.name + " is untouched."
      : x.name + " already sits close to the reference. Nothing to do.";
  return capital(joinPhrases(p)) + ".";
}
export function shortSummary(x) {
  if (x.before) return "Before: every correction bypassed";
  const p = [];
  if (Math.abs(x.gain) >= 0.2) p.push((x.gain < 0 ? "down " : "up ") + Math.abs(x.gain).toFixed(1) + " dB");
  const first = eqRegions(x.eqGains)[0];
  if (first) p.push(first.mean > 0 ? first.r.boost : first.r.cut);
  if (x.widthDelta <= -0.3) p.push("narrower");
  if (x.widthDelta >= 0.3) p.push("wider");
  if (x.peak > 0.2 || x.spread > 0.5) p.push("evened out");
  return p.length ? p.join(" \u00b7 ") : "Already close to the reference";
}
export function dynamicsLine(peak, spread) {
  if (peak <= 0.2 && spread < 0.5) return "No change";
  if (spread > peak) return "Evened out " + spread.toFixed(1) + " dB";
  return "Peaks tamed " + peak.toFixed(1) + " dB";
}
export function levelLine(gain) {
  if (Math.abs(gain) < 0.05) return "No change";
  return Math.abs(gain).toFixed(1) + " dB " + (gain < 0 ? "quieter" : "louder");
}
export function dynamicsSentence(peak, spread, present) {
  const p = [];
  if (peak > 0.2) p.push("taming peaks by " + peak.toFixed(1) + " dB");
  if (spread > 0.5) p.push("evening it out by " + spread.toFixed(1) + " dB");
  if (p.length) return capital(p.join(" and ")) + ".";
  if (present) return "Dynamics is at zero, so nothing is applied.";
  return "Already as punchy and as steady as the reference's.";
}
