// Each robot's position variables, read every second and plotted over the last minutes.
// The page keeps the samples it read; nothing is kept by the console.
"use strict";

(() => {
  const { api, el, controllerId, idPath, header, showError, clock } = Console;
  header("robots");
  const id = controllerId();
  const status = document.getElementById("status");
  const errorBox = document.getElementById("error");
  const box = document.getElementById("robots");
  const kWindowMs = 5 * 60 * 1000;
  const kPeriodMs = 1000;
  const history = new Map();  // "R1/position" -> [{t, values}]

  // The numbers of a value as pelorusctl --json gives it (a number, or an array of them).
  function numbers(value) {
    if (!value) return [];
    const v = value.value;
    if (Array.isArray(v)) return v.map(Number);
    return typeof v === "number" ? [v] : [];
  }

  function remember(key, t, values) {
    const samples = history.get(key) || [];
    samples.push({ t, values });
    while (samples.length && samples[0].t < t - kWindowMs) samples.shift();
    history.set(key, samples);
    return samples;
  }

  function legend(count) {
    const items = [];
    for (let i = 0; i < count; ++i) items.push(el("span", { class: "key series-" + (i % 6) }, "axis " + (i + 1)));
    return el("div", { class: "legend" }, ...items);
  }

  function show(doc) {
    const sections = [];
    let shown = 0;
    for (const robot of doc.robots) {
      const section = el("section", { class: "robot", "data-robot": robot.name }, el("h2", {}, robot.name));
      if (robot.error) section.append(el("p", { class: "error-text" }, robot.error.message));
      for (const v of robot.variables || []) {
        const samples = remember(robot.name + "/" + v.name, doc.time, numbers(v.value));
        section.append(el("h3", {}, v.name, " ", el("code", { class: "value", "data-variable": v.name }, v.value.text)));
        // The span read so far, a minute at least, the last five minutes at most.
        const span = Math.min(kWindowMs, Math.max(60000, doc.time - samples[0].t));
        shown = Math.max(shown, span);
        section.append(Chart.draw(samples, span, doc.time));
        section.append(legend(numbers(v.value).length));
      }
      sections.push(section);
    }
    box.replaceChildren(...sections);
    if (!doc.robots.length) box.append(el("p", {}, "This controller has no robots."));
    const minutes = Math.round(shown / 60000);
    status.textContent = "Read " + clock(doc.time) + " every " + kPeriodMs / 1000 + " s · the last " +
      (minutes > 1 ? minutes + " minutes" : "minute") + " shown, five at most";
  }

  async function refresh() {
    try {
      show(await api("controllers/" + idPath(id) + "/robots"));
      showError(errorBox, null);
    } catch (err) {
      showError(errorBox, err);
    }
    setTimeout(refresh, kPeriodMs);
  }

  if (!id) {
    showError(errorBox, { message: "No controller named: open it from the plant." });
    return;
  }
  document.title = id + " robots · Pelorus";
  refresh();
})();
