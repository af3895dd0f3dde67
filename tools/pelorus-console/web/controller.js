// A controller's object tree, every variable with its value and type; read again when
// asked (the Refresh button), since a tree costs the gateway a call per object.
"use strict";

(() => {
  const { api, el, controllerId, idPath, header, showError, clock } = Console;
  header("controller");
  const id = controllerId();
  const status = document.getElementById("status");
  const errorBox = document.getElementById("error");
  const treeBox = document.getElementById("tree");
  const button = document.getElementById("refresh");
  const open = new Set();  // the paths the user opened, kept open across refreshes

  function errorText(e) {
    return e.code + ": " + e.message;
  }

  function variable(node) {
    const value = node.value;
    return el("li", { class: "variable", "data-path": node.path },
      el("span", { class: "name" }, node.name),
      value ? el("span", { class: "type" }, value.type) : null,
      value ? el("code", { class: "value" }, value.text) : null,
      node.error ? el("span", { class: "error-text" }, errorText(node.error)) : null);
  }

  function branch(node) {
    if (node.kind === "variable") return variable(node);
    const label = node.name ? node.kind + " " + node.name : node.kind;
    const summary = el("summary", {}, label, node.error ? el("span", { class: "error-text" }, " " + errorText(node.error)) : null);
    const details = el("details", { "data-path": node.path || "" }, summary);
    if (open.has(node.path || "")) details.open = true;
    details.addEventListener("toggle", () => (details.open ? open.add(node.path || "") : open.delete(node.path || "")));
    if (node.children) details.append(el("ul", {}, ...node.children.map(branch)));
    return el("li", { class: "object" }, details);
  }

  async function refresh() {
    button.disabled = true;
    try {
      const doc = await api("controllers/" + idPath(id) + "/tree");
      const root = doc.tree;
      treeBox.replaceChildren(el("ul", { class: "tree" }, ...(root.children || []).map(branch)));
      status.textContent = (doc.session ? "Read " : "Reachable, not read ") + clock(Date.now()) +
        (doc.truncated ? " · the tree was too large to read whole; what is shown is a part" : "");
      showError(errorBox, doc.session ? null : doc.error);
      if (!doc.session) errorBox.classList.add("no-session");
    } catch (err) {
      treeBox.replaceChildren();
      status.textContent = "";
      showError(errorBox, err);
    }
    button.disabled = false;
  }

  if (!id) {
    showError(errorBox, { message: "No controller named: open it from the plant." });
    return;
  }
  document.title = id + " · Pelorus";
  button.addEventListener("click", refresh);
  refresh();
})();
