// A controller's messages, live from the console's event stream: numbered, with the gaps
// the stream reports (or that its numbers show) marked. The browser resumes a lost
// stream from the last number it saw (Last-Event-ID).
"use strict";

(() => {
  const { el, controllerId, idPath, header, clock } = Console;
  header("messages");
  const id = controllerId();
  const status = document.getElementById("status");
  const body = document.querySelector("#messages tbody");
  const kMaxRows = 500;  // the page keeps the latest ones
  let last = null;

  function add(row) {
    body.prepend(row);
    while (body.rows.length > kMaxRows) body.deleteRow(-1);
  }

  function gap(from, to) {
    add(el("tr", { class: "gap" }, el("td", { colspan: 6 }, "messages " + from + " to " + to + " were lost")));
  }

  if (!id) {
    status.textContent = "No controller named: open it from the plant.";
    return;
  }
  document.title = id + " messages · Pelorus";
  const kRecheckMs = 60000;  // with no monitor, how often the page asks again
  let source = null;
  function openStream() {
  source = new EventSource("/api/controllers/" + idPath(id) + "/messages");
  source.addEventListener("status", (e) => {
    const s = JSON.parse(e.data);
    status.textContent = s.message;
    status.classList.toggle("warning", !s.monitor);
    // Without a monitor the stream has nothing to give: hold no connection meanwhile.
    if (!s.monitor) {
      source.close();
      setTimeout(openStream, kRecheckMs);
    }
  });
  source.addEventListener("gap", (e) => {
    const g = JSON.parse(e.data);
    gap(g.from, g.to);
  });
  source.addEventListener("message", (e) => {
    const m = JSON.parse(e.data);
    const seq = Number(e.lastEventId);
    if (last !== null && seq > last + 1) gap(last + 1, seq - 1);
    last = seq;
    add(el("tr", { "data-sequence": seq },
      el("td", { class: "number" }, seq),
      el("td", {}, m.time ? clock(m.time) : ""),
      el("td", { class: "number" }, m.number),
      el("td", {}, m.source || ""),
      el("td", {}, m.description || ""),
      el("td", {}, el("code", {}, m.value ? m.value.text : ""))));
  });
  source.onerror = () => {
    if (source.readyState === EventSource.CONNECTING) status.textContent = "The stream was lost; opening it again…";
    else status.textContent = "The stream was refused (too many open, or the console stopped).";
  };
  }
  openStream();
})();
