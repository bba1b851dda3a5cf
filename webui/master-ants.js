// The moving dotted outline of tiles and big buttons: a rounded rectangle drawn twice in one
// path of fixed length, whose dash offset travels one lap. The dots sit at the same places in
// both laps, so the dot crossing the path's start is always drawn whole.

const SVG = "http://www.w3.org/2000/svg";

// One path, two laps round a w x h rectangle with corner radius r, inset by `inset`.
export function antsPath(w, h, r, inset = 1.5) {
  const x0 = inset, y0 = inset, x1 = w - inset, y1 = h - inset;
  const k = Math.max(0, Math.min(r - inset, (x1 - x0) / 2, (y1 - y0) / 2));
  const f = (v) => v.toFixed(2);
  const lap =
    `H${f(x1 - k)}A${f(k)} ${f(k)} 0 0 1 ${f(x1)} ${f(y0 + k)}` +
    `V${f(y1 - k)}A${f(k)} ${f(k)} 0 0 1 ${f(x1 - k)} ${f(y1)}` +
    `H${f(x0 + k)}A${f(k)} ${f(k)} 0 0 1 ${f(x0)} ${f(y1 - k)}` +
    `V${f(y0 + k)}A${f(k)} ${f(k)} 0 0 1 ${f(x0 + k)} ${f(y0)}`;
  return `M${f(x0 + k)} ${f(y0)}${lap}${lap}`;
}

// Gives el the outline (shown by the style sheet while el is lit). length: the path's length
// in its own units (272; 80 on the small match button), so the dots keep one spacing.
export function attachAnts(el, length = 272) {
  const svg = document.createElementNS(SVG, "svg");
  svg.setAttribute("class", "tq-ants");
  svg.setAttribute("aria-hidden", "true");
  const path = document.createElementNS(SVG, "path");
  path.setAttribute("pathLength", String(length));
  svg.appendChild(path);
  el.prepend(svg);
  el.style.setProperty("--ants-lap", String(-length / 2));
  const draw = () => {
    const w = el.offsetWidth, h = el.offsetHeight;
    if (!w || !h) return;
    const r = parseFloat(getComputedStyle(el).borderTopLeftRadius) || 0;
    el.style.setProperty("--ants-r", r + "px");
    svg.setAttribute("viewBox", `0 0 ${w} ${h}`);
    path.setAttribute("d", antsPath(w, h, r));
  };
  new ResizeObserver(draw).observe(el);
  draw();
  return svg;
}
