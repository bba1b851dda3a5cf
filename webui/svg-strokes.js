// Keeps the stroke width of inline drawings the same on screen whatever their view box:
// a drawing whose view box is larger than its box gets its strokes scaled up to match.
export function normaliseSvgStrokes(root = document) {
  for (const svg of root.querySelectorAll("svg[viewBox]")) {
    const box = svg.viewBox.baseVal;
    const width = svg.getAttribute("width") ? Number(svg.getAttribute("width")) : box.width;
    if (!box || !box.width || !width) continue;
    const factor = box.width / width;
    if (Math.abs(factor - 1) < 0.01) continue;
    for (const el of svg.querySelectorAll("[stroke-width]")) {
      if (el.dataset.tqStroke) continue;
      const w = Number(el.getAttribute("stroke-width"));
      if (!Number.isFinite(w)) continue;
      el.dataset.tqStroke = String(w);
      el.setAttribute("stroke-width", String(w * factor));
    }
  }
}
