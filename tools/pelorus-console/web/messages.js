// A controller's messages, live from the console's event stream: numbered as the gateway's
// monitor numbers them, with the gaps the stream reports (or that its numbers show) marked
// and what happened to the gateway (gone, back, restarted) noted. The browser resumes a
// lost stream after the last number it saw (Last-Event-ID). ?count=N closes the stream
// after N messages; ?recent=N asks for the last N held first (50 by default).
"use strict";

(() => {
  const { el, controllerId, idPath, header, clock } = Console;
  header("messages");
  const id = controllerId();
  const params = new URLSearchParams(location.search);
  const count = Number(params.get("count") || 0);
  const recent = Number(params.get("recent") || 50);
  const status = document.getElementById("status");
  const body = document.querySelector("#messages tbody");
  const kMaxRows = 500;  // the page keeps the latest ones
  let last = null;
  let seen = 0;

  function add(row) {
    body.prepend(row);
    while (body.rows.length > kMaxRows) body.deleteRow(-1);
  }

  function note(cls, text) {
    add(el("tr", { class: cls }, el("td", { colspan: 7 }, text)));
  }

  function gap(first, lastLost, lost, reason) {
    note("gap", "[" + first + ".." + lastLost + "] gap: lost " + lost + ", from #" + first + " to #" + lastLost +
      (reason ? " (" + reason + ")" : ""));
  }

  if (!id) {
    status.textContent = "No controller named: open it from the plant.";
    return;
  }
  document.title = id + " messages · Pelorus";
  const kRecheckMs = 60000;  // with no monitor, how often the page asks again
  let source = null;

  function onMessage(e) {
    const m = JSON.parse(e.data);
    const seq = Number(e.lastEventId);
    if (last !== null && seq > last + 1) gap(last + 1, seq - 1, seq - last - 1, "not received");
    last = seq;
    add(el("tr", { "data-sequence": seq },
      el("td", { class: "number" }, seq),
      el("td", {}, m.dateTime ? m.dateTime.text.replace(/^date:/, "") : (m.received ? clock(m.received) : "")),
      el("td", { class: "number" }, m.number),
      el("td", {}, m.source || "-"),
      el("td", {}, m.destination || "-"),
      el("td", { class: "description" }, m.description || ""),
      el("td", {}, el("code", {}, m.value ? m.value.text : ""))));
    if (count && ++seen >= count) {
      source.close();
      status.textContent = "Stopped after " + seen + " message" + (seen === 1 ? "" : "s") + ".";
    }
  }

  const noticeText = {
    gone: (n) => "The gateway went away (" + n.why + "); waiting for it",
    back: () => "The gateway is back",
    resumed: (n) => "Continuing from #" + n.from + (n.why ? " (" + n.why + ")" : ""),
    restarted: (n) => "The gateway restarted; " + (n.lost ? n.lost + " messages of its previous run were lost" : "none lost") +
      "; its numbers begin again",
    dropped: () => "The gateway dropped the console's subscription; subscribing again",
  };

  function openStream() {
    source = new EventSource("/api/controllers/" + idPath(id) + "/messages?recent=" + recent);
    source.addEventListener("status", (e) => {
      const s = JSON.parse(e.data);
      status.textContent = s.message;
      status.classList.toggle("warning", !s.monitor || !s.connected);
      // Without a monitor the stream has nothing to give: hold no connection meanwhile.
      if (!s.monitor) {
        source.close();
        setTimeout(openStream, kRecheckMs);
      }
    });
    source.addEventListener("gap", (e) => {
      const g = JSON.parse(e.data);
      gap(g.first, g.last, g.lost, g.reason);
      last = g.last;
    });
    source.addEventListener("notice", (e) => {
      const n = JSON.parse(e.data);
      if (n.event === "restarted") last = null;
      note("notice", (noticeText[n.event] || (() => n.event))(n) + " · " + clock(n.time));
    });
    source.addEventListener("message", onMessage);
    source.onerror = () => {
      if (source.readyState === EventSource.CONNECTING) status.textContent = "The stream was lost; opening it again…";
      else status.textContent = "The stream was refused (too many open, or the console stopped).";
    };
  }
  openStream();
})();
