// A line chart in SVG: one polyline per series over a time axis, no library.
"use strict";

const Chart = (() => {
  const NS = "http://www.w3.org/2000/svg";
  const W = 640, H = 200, L = 48, R = 8, T = 8, B = 22;  // size and margins

  function svg(tag, attrs, text) {
    const node = document.createElementNS(NS, tag);
    for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // samples: [{t: ms, values: [numbers]}], oldest first; windowMs: the span shown up to now.
  function draw(samples, windowMs, now) {
    const chart = svg("svg", { viewBox: `0 0 ${W} ${H}`, class: "chart", role: "img" });
    const t0 = now - windowMs;
    let lo = Infinity, hi = -Infinity;
    for (const s of samples) for (const v of s.values) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
    if (lo === Infinity) { lo = 0; hi = 1; }
    if (hi - lo < 1e-9) { lo -= 1; hi += 1; }
    const x = (t) => L + ((t - t0) / windowMs) * (W - L - R);
    const y = (v) => T + (1 - (v - lo) / (hi - lo)) * (H - T - B);
    chart.append(svg("rect", { x: L, y: T, width: W - L - R, height: H - T - B, class: "plot" }));
    for (const v of [lo, (lo + hi) / 2, hi]) {
      chart.append(svg("line", { x1: L, x2: W - R, y1: y(v), y2: y(v), class: "grid" }));
      chart.append(svg("text", { x: L - 4, y: y(v) + 4, class: "label end" }, v.toFixed(1)));
    }
    const step = windowMs > 120000 ? 60000 : 10000;
    for (let back = 0; back <= windowMs; back += step) {
      const text = back === 0 ? "now" : step === 60000 ? "-" + back / 60000 + " min" : "-" + back / 1000 + " s";
      chart.append(svg("text", { x: x(now - back), y: H - 6, class: "label middle" }, text));
    }
    const series = samples.reduce((n, s) => Math.max(n, s.values.length), 0);
    for (let i = 0; i < series; ++i) {
      const points = samples.filter((s) => Number.isFinite(s.values[i]) && s.t >= t0)
        .map((s) => x(s.t).toFixed(1) + "," + y(s.values[i]).toFixed(1)).join(" ");
      if (!points) continue;
      chart.append(svg("polyline", { points, class: "series series-" + (i % 6) }));
      const last = points.slice(points.lastIndexOf(" ") + 1).split(",");  // where it is now
      chart.append(svg("circle", { cx: last[0], cy: last[1], r: 3, class: "now series-" + (i % 6) }));
    }
    return chart;
  }

  return { draw };
})();
