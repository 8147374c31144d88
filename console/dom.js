// The page's small helpers. Records are untrusted: everything taken from the server goes into the
// page as text (textContent), never as markup.

import { wordSpans } from "./query.js";

export const $ = (id) => document.getElementById(id);

// An element with its class and text; children appended in order.
export function el(tag, className, text, ...children) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = text;
  for (const child of children) node.append(child);
  return node;
}

export function button(label, className, onClick) {
  const node = el("button", className, label);
  node.type = "button";
  node.addEventListener("click", onClick);
  return node;
}

// The text with the query's words marked: text nodes and <mark> elements, nothing parsed as markup.
export function marked(text, words) {
  const nodes = [];
  let last = 0;
  for (const [start, end] of wordSpans(text, words)) {
    nodes.push(text.slice(last, start), el("mark", null, text.slice(start, end)));
    last = end;
  }
  nodes.push(text.slice(last));
  return nodes;
}

// How much of a long value shows until "show all" is asked for.
export const clampAt = 400;

// A value that may be long: its first characters, then "…" and a "show all" button that puts the
// whole of it in place; a short value as it is.
export function clamped(tag, className, text, words, limit = clampAt) {
  const node = el(tag, className);
  if (text.length <= limit) {
    node.append(...marked(text, words));
    return node;
  }
  const more = button("show all " + text.length.toLocaleString("en-US") + " characters", "show-all", (event) => {
    event.stopPropagation();
    node.replaceChildren(...marked(text, words));
    node.classList.remove("clamped");
  });
  node.classList.add("clamped");
  node.append(...marked(text.slice(0, limit), words), el("span", "ellipsis", "… "), more);
  return node;
}

// Copies a text, the button saying for a moment whether it could; then its label again.
export async function copyText(copy, text, copied = "Copied", failed = "Select and copy") {
  const label = copy.dataset.label || (copy.dataset.label = copy.textContent);
  try {
    await navigator.clipboard.writeText(text);
    copy.textContent = copied;
  } catch {
    copy.textContent = failed;
  }
  setTimeout(() => { copy.textContent = label; }, 1500);
}

export function showOnly(viewId) {
  for (const id of ["sign-in-view", "projects-view", "units-view", "search-view"]) $(id).hidden = id !== viewId;
}
