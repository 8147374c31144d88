// The records of a search, newest first: each one line (its time and its text, clamped), which
// expands to its members; long values are clamped with "show all" on demand. One record is open
// at a time, known by a key of its time and text so that the address can name it.

import { $, el, clamped, marked } from "./dom.js";
import { queryWords } from "./query.js";
import { formatMs, recordMs } from "./time.js";
import { search } from "./state.js";

// Dotted paths and values of a record's members, nested objects opened up.
export function flatten(value, prefix = "", out = []) {
  if (value && typeof value === "object" && !Array.isArray(value)) {
    for (const [key, inner] of Object.entries(value)) flatten(inner, prefix ? prefix + "." + key : key, out);
  } else {
    out.push([prefix, typeof value === "string" ? value : JSON.stringify(value)]);
  }
  return out;
}

// FNV-1a over the UTF-16 units of a text, as 8 hex digits: short, and the same for the same text.
function fnv(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, "0");
}

// The key of a record in the address: its time in milliseconds and a digest of its text.
export function recordKey(record) {
  return recordMs(record) + "-" + fnv(JSON.stringify(record));
}

// The record each item shows.
const records = new WeakMap();

let onOpened = () => {};
let utc = () => false;

export function setUpRecords(given) {
  onOpened = given.onOpened;
  utc = given.utc;
}

// The collapsed line holds this much of a record's text, of which the style shows two lines.
const lineShown = 10000;

function recordItem(record, words) {
  const line = JSON.stringify(record);
  const text = el("span", "record-text", null, ...marked(line.length > lineShown ? line.slice(0, lineShown) + "…" : line, words));
  const summary = el("div", "record-line", null, el("time", null, formatMs(recordMs(record), utc())), text);
  const item = el("li", "record", null, summary);
  item.tabIndex = 0;
  item.dataset.key = recordKey(record);
  item.addEventListener("click", (event) => {
    if (event.target.closest(".record-detail")) return;
    toggleRecord(item);
  });
  item.addEventListener("keydown", (event) => {
    if ((event.key === "Enter" || event.key === "o") && event.target === item) toggleRecord(item);
  });
  records.set(item, record);
  return item;
}

export function toggleRecord(item) {
  if (item.classList.contains("expanded")) closeRecord(item);
  else openRecord(item);
}

export function openRecord(item) {
  for (const other of document.querySelectorAll(".record.expanded")) closeRecord(other, false);
  const record = records.get(item);
  const words = queryWords(search.query);
  const rows = flatten(record).map(([path, value]) =>
    el("tr", null, null, el("th", null, path), el("td", null, null, clamped("span", "value", value, words))));
  const detail = el("div", "record-detail", null,
    clamped("div", "record-raw", JSON.stringify(record), words),
    el("table", "record-fields", null, el("tbody", null, null, ...rows)));
  item.append(detail);
  item.classList.add("expanded");
  search.open = item.dataset.key;
  onOpened();
}

export function closeRecord(item, tell = true) {
  const detail = item.querySelector(".record-detail");
  if (detail) detail.remove();
  item.classList.remove("expanded");
  if (tell && search.open === item.dataset.key) {
    search.open = "";
    onOpened();
  }
}

export function closeAll() {
  for (const item of document.querySelectorAll(".record.expanded")) closeRecord(item);
}

// Adds a page of records: at the end, or (live) at the top, newest first either way; the record
// the address names opens when it arrives.
export function showPage(page, atTop) {
  const words = queryWords(search.query);
  const fresh = page.logs.filter((record) => !search.shown.has(JSON.stringify(record)));
  for (const record of fresh) {
    search.shown.add(JSON.stringify(record));
    search.newestMs = Math.max(search.newestMs, recordMs(record));
  }
  const items = fresh.map((record) => recordItem(record, words));
  if (atTop) {
    for (const item of items) item.classList.add("arrived");
    $("records").prepend(...items);
  } else {
    $("records").append(...items);
    search.cursor = page.cursor;
    $("more").hidden = !page.cursor;
  }
  $("no-records").hidden = $("records").children.length > 0;
  if (search.open && !document.querySelector(".record.expanded")) {
    const wanted = items.find((item) => item.dataset.key === search.open);
    if (wanted) openRecord(wanted);
  }
}

// The record next to the focused one (j: older, k: newer), focused.
export function moveFocus(step) {
  const items = Array.from(document.querySelectorAll("#records .record"));
  if (!items.length) return;
  const at = items.indexOf(document.activeElement.closest ? document.activeElement.closest(".record") : null);
  const next = items[at < 0 ? 0 : Math.min(Math.max(at + step, 0), items.length - 1)];
  next.focus();
}
