// The plant: every controller the console's last examination found, refreshed at the
// pace the console examines.
"use strict";

(() => {
  const { api, el, pageLink, header, showError, clock } = Console;
  header("plant");
  const body = document.querySelector("#plant tbody");
  const status = document.getElementById("status");
  const errorBox = document.getElementById("error");
  const sites = document.getElementById("sites");

  // What the gateway's monitor says of the session: "-" where there is no monitor.
  function session(s) {
    if (!s) return "-";
    if (!s.connected) return "not connected";
    return "connected" + (s.identity ? " by " + s.identity : "") + (s.since ? " since " + clock(s.since) : "");
  }

  function counts(n) {
    if (!n) return "-";
    return "calls " + n.calls + " (" + n.failures + " failed) · messages " + n.messages +
      " · observers " + n.observers + " · objects " + n.live_objects;
  }

  function row(c) {
    const latency = c.latency_ms === null ? "-" : c.latency_ms.toFixed(1) + " ms";
    return el("tr", { "data-id": c.id, class: "state-" + c.state },
      el("td", {}, pageLink("controller.html", c.id, c.host + "/" + c.name)),
      el("td", {}, c.site || "-"),
      el("td", { class: "state" }, c.state),
      el("td", { class: "address" }, c.address || "-"),
      el("td", { class: "number" }, latency),
      el("td", { class: "session" }, session(c.session)),
      el("td", { class: "counts" }, counts(c.counts)),
      el("td", { class: "problem" }, c.problem || ""));
  }

  function show(plant) {
    body.replaceChildren(...plant.controllers.map(row));
    if (!plant.controllers.length)
      body.append(el("tr", {}, el("td", { colspan: 8, class: "empty" }, "No controller is bound.")));
    const failing = plant.controllers.filter((c) => c.state !== "answers" && c.state !== "unchecked").length;
    status.textContent = plant.controllers.length + " controllers, " + failing + " needing attention" +
      (plant.naming ? " · naming service " + plant.naming : "") +
      (plant.updated ? " · examined " + clock(plant.updated) : "");
    sites.replaceChildren(...plant.sites.filter((s) => !s.answers).map((s) => el("p", { class: "error" }, s.problem)));
    showError(errorBox, plant.error);
  }

  async function refresh() {
    let period = 2;
    try {
      const plant = await api("controllers");
      period = plant.period_seconds || period;
      show(plant);
    } catch (err) {
      showError(errorBox, err);
    }
    setTimeout(refresh, period * 1000);
  }
  refresh();
})();
