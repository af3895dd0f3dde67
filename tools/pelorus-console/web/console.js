// What every page of the console shares: the JSON face, building elements, the header.
"use strict";

const Console = (() => {
  // GET /api/...: the parsed answer, or an Error carrying the console's error object.
  async function api(path) {
    const response = await fetch("/api/" + path, { cache: "no-store" });
    let doc = null;
    try {
      doc = await response.json();
    } catch (e) {
      throw new Error(path + ": HTTP " + response.status);
    }
    if (!response.ok) {
      const err = new Error(doc && doc.error ? doc.error.message : "HTTP " + response.status);
      err.code = doc && doc.error ? doc.error.code : String(response.status);
      err.hint = doc && doc.error ? doc.error.hint : null;
      throw err;
    }
    return doc;
  }

  // el("td", {class: "x"}, "text", child, ...): text is set as text, never as markup.
  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs || {}))
      if (value !== null && value !== undefined) node.setAttribute(name, value);
    for (const child of children)
      if (child !== null && child !== undefined)
        node.append(child instanceof Node ? child : document.createTextNode(String(child)));
    return node;
  }

  // The controller a page is about: ?c=HOST/NAME (SITE.Site/HOST/NAME below a site).
  function controllerId() {
    return new URLSearchParams(location.search).get("c") || "";
  }

  // The id as the API's path: each segment escaped, the separators kept.
  function idPath(id) {
    return id.split("/").map(encodeURIComponent).join("/");
  }

  function pageLink(page, id, text) {
    return el("a", { href: page + "?c=" + encodeURIComponent(id) }, text);
  }

  // The header: the plant, and the controller's pages when the page has one.
  function header(current) {
    const id = controllerId();
    const nav = el("nav", {}, el("a", { href: "/", class: current === "plant" ? "current" : null }, "Plant"));
    if (id) {
      for (const [page, text] of [["controller.html", "Objects"], ["robots.html", "Robots"], ["messages.html", "Messages"]]) {
        const link = pageLink(page, id, text);
        if (page.startsWith(current)) link.className = "current";
        nav.append(link);
      }
    }
    const bar = el("header", {}, el("span", { class: "brand" }, "Pelorus"), id ? el("span", { class: "subject" }, id) : null, nav);
    document.body.prepend(bar);
  }

  // The failure box of a page: the message and what to do; hidden when null.
  function showError(box, err) {
    box.replaceChildren();
    box.hidden = !err;
    if (!err) return;
    box.append(el("strong", {}, err.message));
    if (err.hint) box.append(el("div", { class: "hint" }, err.hint));
  }

  function clock(ms) {
    return new Date(ms).toLocaleTimeString([], { hour12: false });
  }

  return { api, el, controllerId, idPath, pageLink, header, showError, clock };
})();
