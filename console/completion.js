// Query help and completion: the syntax at a glance, and below the query the indexed fields' names
// and, after "name:", their most frequent values (Tab takes the first).

import { $, el } from "./dom.js";
import { completionsAt } from "./query.js";

// The fields completion offers: the indexed ones with their top values of the last summary.
let completionFields = [];

export function offerFields(fields) {
  completionFields = fields.map((field) => ({ fieldName: field.fieldName, values: field.top.map((entry) => entry.value) }));
}

function suggest() {
  const input = $("query");
  const list = $("suggestions");
  const text = input.value.slice(0, input.selectionStart);
  const { start, items } = document.activeElement === input ? completionsAt(text, completionFields) : { items: [] };
  list.replaceChildren(...items.map((item, i) => {
    const option = el("li", null, item);
    option.setAttribute("role", "option");
    option.setAttribute("aria-selected", i === 0 ? "true" : "false");
    option.addEventListener("mousedown", (event) => {
      event.preventDefault();
      complete(start, item);
    });
    return option;
  }));
  list.hidden = items.length === 0;
  list.dataset.start = String(start);
  input.setAttribute("aria-expanded", items.length ? "true" : "false");
}

function complete(start, item) {
  const input = $("query");
  const rest = input.value.slice(input.selectionStart);
  const head = input.value.slice(0, start) + item + (item.endsWith(":") ? "" : " ");
  input.value = head + rest;
  input.setSelectionRange(head.length, head.length);
  input.focus();
  suggest();
}

function onQueryKey(event) {
  const list = $("suggestions");
  if (list.hidden) return;
  if (event.key === "Tab" && !event.shiftKey) {
    event.preventDefault();
    complete(Number(list.dataset.start), list.firstChild.textContent);
  } else if (event.key === "Escape") {
    list.hidden = true;
  }
}

function toggleSyntax() {
  $("syntax").hidden = !$("syntax").hidden;
  $("syntax-toggle").setAttribute("aria-expanded", $("syntax").hidden ? "false" : "true");
}

export function setUpCompletion() {
  $("query").addEventListener("input", suggest);
  $("query").addEventListener("keydown", onQueryKey);
  $("query").addEventListener("blur", () => { $("suggestions").hidden = true; });
  $("syntax-toggle").addEventListener("click", toggleSyntax);
}
